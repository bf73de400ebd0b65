#include "tools/kvhost/ramp.h"

namespace {

// The inverse of an odd number modulo 2^32 (Newton's iteration doubles the
// correct low bits each round: 3, 6, 12, 24, 48); its low bits are the
// inverse modulo every smaller power of two too.
std::uint32_t OddInverse(std::uint32_t odd) {
    std::uint32_t inverse = odd;
    for (int i = 0; i < 4; ++i) {
        inverse *= 2u - odd * inverse;
    }
    return inverse;
}

} // namespace

std::uint32_t RampStart(int channel, const SampleFormat& format) {
    // Multiples of an odd constant are distinct modulo 2^bits and spread far
    // apart.
    const std::uint32_t spread = 0x9E3779B9u * static_cast<std::uint32_t>(channel + 1);
    const std::uint32_t start = spread & format.Mask();
    return start != 0 ? start : 1;
}

std::uint32_t RampStep(int channel) {
    return 2u * static_cast<std::uint32_t>(channel) + 1u;
}

std::uint32_t RampValue(int channel, std::uint64_t frame, const SampleFormat& format) {
    return (RampStart(channel, format) + static_cast<std::uint32_t>(frame) * RampStep(channel)) &
           format.Mask();
}

std::uint32_t RampFrameOf(int channel, std::uint32_t value, const SampleFormat& format) {
    return ((value - RampStart(channel, format)) * OddInverse(RampStep(channel))) & format.Mask();
}

SampleFormat RampFormat(const SampleFormat& storage, int bits) {
    SampleFormat ramp = storage;
    if (bits > 0 && bits < storage.bits) {
        ramp.bits = bits;
    }
    return ramp;
}

void FillRamp(const SampleFormat& format, void* buffer, int channel, std::uint64_t first,
              std::size_t frames, int rampBits) {
    const SampleFormat ramp = RampFormat(format, rampBits);
    const int shift = format.bits - ramp.bits;
    for (std::size_t i = 0; i < frames; ++i) {
        WriteSample(format, buffer, i, RampValue(channel, first + i, ramp) << shift);
    }
}
