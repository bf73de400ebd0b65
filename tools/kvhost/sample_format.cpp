/*
 * Maps a sample type to its width and storage size, which the reader and writer use to locate and
 * move one sample, byte by byte.
 */
#include "tools/kvhost/sample_format.h"

SampleFormat SampleFormatOf(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return {type, 16, 2};
    case ASIOSTInt24LSB:
        return {type, 24, 3};
    case ASIOSTInt32LSB:
        return {type, 32, 4};
    default:
        // Zero bytes makes Valid() false, and a read or write loops zero times.
        return {type, 0, 0};
    }
}

const char* SampleTypeName(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return "ASIOSTInt16LSB";
    case ASIOSTInt24LSB:
        return "ASIOSTInt24LSB";
    case ASIOSTInt32LSB:
        return "ASIOSTInt32LSB";
    case ASIOSTDSDInt8MSB1:
        return "ASIOSTDSDInt8MSB1";
    default:
        return "unknown sample type";
    }
}

void WriteSample(const SampleFormat& format, void* buffer, std::size_t index, std::uint32_t value) {
    auto* out =
        static_cast<unsigned char*>(buffer) + index * static_cast<std::size_t>(format.bytes);
    for (int b = 0; b < format.bytes; ++b) {
        // Low byte first: 24-bit 0x123456 at index 2 goes to bytes 6 to 8 as 56 34 12.
        out[b] = static_cast<unsigned char>(value >> (8 * b));
    }
}

std::uint32_t ReadSample(const SampleFormat& format, const void* buffer, std::size_t index) {
    const auto* in =
        static_cast<const unsigned char*>(buffer) + index * static_cast<std::size_t>(format.bytes);
    std::uint32_t value = 0;
    for (int b = 0; b < format.bytes; ++b) {
        // Widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow int.
        value |= static_cast<std::uint32_t>(in[b]) << (8 * b);
    }
    return value;
}
