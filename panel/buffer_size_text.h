#pragma once

#include <cstdint>

// The numbers the control panel shows for a buffer duration, apart from the
// dialog so that they can be checked over rates and slider positions.
//
// Every product is taken in 64 bits: a rate read back from the registry can
// be anything, and milliseconds times such a rate, or samples times 64,
// overflows 32 bits.
namespace kv::panel {

constexpr std::uint32_t kSliderMinMs = 2;
constexpr std::uint32_t kSliderMaxMs = 20;
// The highest rate a host can set: DSD128.
constexpr std::uint32_t kHighestRate = 5644800;
// 1-bit DSD samples per PCM sample frame of the same duration.
constexpr std::uint64_t kDsdSamplesPerFrame = 64;

// The output takes 16-bit formats and no 24-bit ones.
constexpr bool IsSixteenBitMode(int output16Bit, int output24Bit) {
    return output24Bit == 0 && output16Bit != 0;
}

// Whole samples in `ms` at `rate`, rounded down.
constexpr std::uint64_t SamplesIn(std::uint32_t ms, std::uint32_t rate) {
    return static_cast<std::uint64_t>(ms) * rate / 1000;
}

// A 24-bit sample in a 16-bit device's terms: two thirds, rounded down.
constexpr std::uint64_t TwoThirds(std::uint64_t samples) {
    return 2 * samples / 3;
}

// The three number fields of one duration.
struct BufferSizeText {
    std::uint64_t samples; // at the host's rate; also what the host is told
    std::uint64_t shown;   // the samples field, and the saved "BufferSize"
    std::uint64_t dsdSamples;
};

// `streamFrames`, when not 0, is the buffer size of streams made for this
// duration at this rate: the device aligned it, and it is what the host gets,
// so it stands in for the arithmetic.
constexpr BufferSizeText ComputeBufferSizeText(std::uint32_t ms, std::uint32_t rate,
                                               bool sixteenBitMode,
                                               std::uint64_t streamFrames = 0) {
    const std::uint64_t samples = streamFrames != 0 ? streamFrames : SamplesIn(ms, rate);
    return BufferSizeText{samples, sixteenBitMode ? TwoThirds(samples) : samples,
                          samples * kDsdSamplesPerFrame};
}

// The labels under the two ends of the slider. They follow the 24-bit flag
// alone, so an output with neither flag shows two thirds here but full
// counts in the number fields.
struct SliderEndText {
    std::uint64_t left;
    std::uint64_t right;
};

constexpr SliderEndText ComputeSliderEndText(std::uint32_t rate, int output24Bit) {
    const std::uint64_t left = SamplesIn(kSliderMinMs, rate);
    const std::uint64_t right = SamplesIn(kSliderMaxMs, rate);
    if (output24Bit != 0) {
        return SliderEndText{left, right};
    }
    return SliderEndText{TwoThirds(left), TwoThirds(right)};
}

// A stored duration the slider can show. The dialog writes only 2 to 20, so
// anything else was put there by hand.
constexpr std::uint32_t ClampPreferredMs(std::uint32_t stored) {
    return stored < kSliderMinMs ? kSliderMinMs : (stored > kSliderMaxMs ? kSliderMaxMs : stored);
}

// A stored rate the driver could have written: none is 0 or above DSD128.
constexpr bool IsPlausibleRate(std::uint32_t stored) {
    return stored != 0 && stored <= kHighestRate;
}

// A count for a 32-bit registry value or host message, saturated rather than
// wrapped.
constexpr std::uint32_t Saturate32(std::uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}
constexpr std::int32_t SaturateInt32(std::uint64_t value) {
    return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(value);
}

} // namespace kv::panel
