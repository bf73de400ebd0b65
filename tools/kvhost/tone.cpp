#include "tools/kvhost/tone.h"

#include <cmath>

std::uint32_t Tone::Value(std::uint64_t frame, const SampleFormat& format) const {
    constexpr double kTwoPi = 6.283185307179586;
    // The cycle position from an exact remainder: frequency * frame alone
    // would lose the fraction after some hours.
    const double cycles =
        std::fmod(frequency * static_cast<double>(frame % 0x100000000ull), sampleRate) / sampleRate;
    const double fullScale = std::ldexp(1.0, format.bits - 1) - 1.0;
    const auto sample =
        static_cast<std::int64_t>(std::llround(std::sin(kTwoPi * cycles) * level * fullScale));
    return static_cast<std::uint32_t>(sample) & format.Mask();
}

void FillTone(const Tone& tone, const SampleFormat& format, void* buffer, std::uint64_t first,
              std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        WriteSample(format, buffer, i, tone.Value(first + i, format));
    }
}
