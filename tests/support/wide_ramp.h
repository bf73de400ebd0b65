#pragma once

#include "tools/kvhost/sample_format.h"

#include <cstddef>
#include <cstdint>

namespace kv::test {

// A counting ramp with a large odd step, so that every bit of a sample, the
// sign bit included, changes from frame to frame; distinct per channel and
// never zero in two channels at once, so that leading silence, a lost frame
// and a swapped channel all show. The virtual device's capture ramp with
// base and step kWideRampStep is this one.
constexpr std::uint32_t kWideRampStep = 0x00F1E2D3u;

// Frame `frame` of `channel`, as a 32-bit word; a narrower sample holds its
// low bits.
constexpr std::uint32_t WideRampValue(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<std::uint32_t>(frame + 1) * kWideRampStep + channel;
}

// Writes frames first .. first + frames - 1 of `channel` into a host buffer
// of `format`.
inline void FillWideRamp(const SampleFormat& format, void* buffer, int channel, std::uint64_t first,
                         std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        WriteSample(format, buffer, i,
                    WideRampValue(first + i, static_cast<std::uint32_t>(channel)));
    }
}

} // namespace kv::test
