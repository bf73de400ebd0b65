#pragma once

#include "tests/virtual_device/timing_config.h"
#include "tests/virtual_device/vad_types.h"

#include <windows.h>

#include <random>
#include <set>

namespace kv::vad {

// When the event of each period boundary is set: at its boundary, after a
// random jitter, 1.5 periods late, or not at all because the next boundary's
// stands for it. Times are performance-counter values; on a hand-stepped clock
// there is no time, so every event is due at once and a late one is set with
// the next boundary's. Not locked: the stream holding it is.
class EventSchedule {
public:
    EventSchedule(const TimingConfig& timing, Flow flow, LONGLONG periodCounts,
                  LONGLONG countsPerSecond);

    // Boundary `index` (render: the slot that starts playing) ran at counter
    // `at`, or on a stepped clock when `timed` is false.
    void Boundary(UINT64 index, LONGLONG at, bool timed);
    // Takes the events due by `now`; true when there was one.
    bool TakeDue(LONGLONG now);
    // The counter at which the next event is due, or LLONG_MAX.
    LONGLONG NextDue() const;
    void Clear();
    UINT64 LateInjected() const { return m_injected; }

private:
    LateKind NextLateKind();

    const TimingConfig m_timing;
    const Flow m_flow;
    const LONGLONG m_period;
    const LONGLONG m_jitterCounts;
    std::minstd_rand m_random;
    std::multiset<LONGLONG> m_due;
    bool m_foldNext = false;
    bool m_held = false;
    UINT64 m_injected = 0;
};

} // namespace kv::vad
