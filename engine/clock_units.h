#pragma once

#include "engine/engine_types.h"

#include <cstdint>

namespace kv::engine {

// A device clock's position (IAudioClock::GetPosition, in units of its
// GetFrequency) in frames at `rate`. The plain product overflows 64 bits
// after weeks on a clock that counts 100-ns units at a high rate, and then
// every period looks late: the division comes first, the remainder after.
inline Frames PositionFrames(std::uint64_t position, std::uint64_t frequency, std::uint64_t rate) {
    if (frequency == 0) {
        return 0;
    }
    return static_cast<Frames>(position / frequency * rate +
                               position % frequency * rate / frequency);
}

} // namespace kv::engine
