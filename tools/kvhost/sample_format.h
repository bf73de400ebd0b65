#pragma once

#include "driver/asio.h"

#include <cstddef>
#include <cstdint>

// The integer sample types a host meets on this driver, as width and storage:
// little-endian, packed, one buffer per channel.
struct SampleFormat {
    ASIOSampleType type = ASIOSTLastEntry;
    int bits = 0;  // significant bits, the ramp's modulus
    int bytes = 0; // storage per sample in a host buffer

    bool Valid() const { return bytes > 0; }
    // The value range of the type, for wrapping ramps and scaling tones.
    std::uint32_t Mask() const {
        return bits >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1u;
    }
};

// Only the PCM integer types; anything else (DSD, float) is reported invalid
// so that the commands refuse it rather than write garbage into the buffers.
SampleFormat SampleFormatOf(ASIOSampleType type);
const char* SampleTypeName(ASIOSampleType type);

// `value` holds the sample's bits in its low `format.bits` bits (two's
// complement for signed audio); higher bits are ignored on write and zero on
// read, so that comparisons need no sign handling.
void WriteSample(const SampleFormat& format, void* buffer, std::size_t index, std::uint32_t value);
std::uint32_t ReadSample(const SampleFormat& format, const void* buffer, std::size_t index);
