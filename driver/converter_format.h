#pragma once

#include <cstdint>

// The HD Audio converter format word a codec reports for a converter node:
// BASE (bit 14), MULT (13..11), DIV (10..8) and BITS (6..4); the stream type
// and channel fields play no part in what the driver compares.
namespace kv::codec {

struct ConverterFormat {
    std::uint32_t rate;
    // 0 for the reserved sample-size codes.
    std::uint32_t bits;
};

constexpr ConverterFormat DecodeConverterFormat(std::uint16_t word) {
    const std::uint32_t base = (word & 0x4000u) ? 44100u : 48000u;
    const std::uint32_t mult = ((word >> 11) & 0x7u) + 1u;
    const std::uint32_t div = ((word >> 8) & 0x7u) + 1u;
    constexpr std::uint32_t kSampleBits[8] = {8, 16, 20, 24, 32, 0, 0, 0};
    return {base * mult / div, kSampleBits[(word >> 4) & 0x7u]};
}

} // namespace kv::codec
