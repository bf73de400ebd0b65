#pragma once

#include <windows.h>

namespace kv::vad {

// The performance counter, which both the device's clocks and the tests
// that time them read.
inline LONGLONG QpcNow() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

inline LONGLONG QpcFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// A counter reading in 100-ns units, as WASAPI reports QPC positions; split
// so that the product never overflows. Nothing before the counter's start.
inline UINT64 QpcToHns(LONGLONG counter, LONGLONG frequency) {
    if (counter <= 0 || frequency <= 0) {
        return 0;
    }
    return static_cast<UINT64>(counter / frequency * 10000000 +
                               counter % frequency * 10000000 / frequency);
}

} // namespace kv::vad
