#pragma once

#include <cstddef>
#include <cstdint>

// The kernel driver's 536-byte capability record. Only two bits mean anything
// to the driver; every other byte is the kernel driver's own business.

namespace kv::filter {

constexpr std::size_t kCapabilityRecordBytes = 536;

constexpr std::size_t kCapsOffloadFlagsOffset = 184;
constexpr std::uint32_t kCapsOffloadBit = 0x200;
constexpr std::size_t kCapsDsdFlagsOffset = 396;
constexpr std::uint32_t kCapsDsdBit = 0x8000000;

// The flag words are little-endian whatever the host's byte order.
inline std::uint32_t CapsWord(const std::uint8_t* record, std::size_t offset) {
    const std::uint8_t* bytes = record + offset;
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// 1 when the record announces DSD playback, else 0.
inline int CapsDsdSupport(const std::uint8_t (&record)[kCapabilityRecordBytes]) {
    return (CapsWord(record, kCapsDsdFlagsOffset) & kCapsDsdBit) ? 1 : 0;
}

// 1 when the record announces offload, else 0.
inline int CapsOffloadSupport(const std::uint8_t (&record)[kCapabilityRecordBytes]) {
    return (CapsWord(record, kCapsOffloadFlagsOffset) & kCapsOffloadBit) ? 1 : 0;
}

} // namespace kv::filter
