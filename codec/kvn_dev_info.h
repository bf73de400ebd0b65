#pragma once

#include <windows.h>

#include <cstdint>

// One codec reached through one driver interface.
struct KvnDevInfoEntry {
    std::uint32_t dwFlags;
    std::uint16_t wVID;
    std::uint16_t wDID;
    std::uint16_t wSubVID;
    std::uint16_t wSubDID;
    std::uint8_t CodecAdr;
    char cInterfaceName[MAX_PATH];
};

namespace kv::codec {

inline constexpr std::size_t kMaxCodecs = 15;

// dwFlags bits.
inline constexpr std::uint32_t bKvnDrv = 1u << 1;    // reached through a driver
inline constexpr std::uint32_t bHDADrv = 1u << 2;    // the system's HD Audio class driver
inline constexpr std::uint32_t bKvnUSBDrv = 1u << 5; // the maker's USB audio driver
inline constexpr std::uint32_t bBridged = 1u << 23;  // answers through another codec
// The driver-kind bits; none of them set means the maker's HD Audio driver.
inline constexpr std::uint32_t kDriverKindBits = 0x3C;

inline bool Has(const KvnDevInfoEntry& entry, std::uint32_t bit) {
    return (entry.dwFlags & bit) != 0;
}
inline bool ServedByKvnDriver(const KvnDevInfoEntry& entry) {
    return Has(entry, bKvnDrv) && (entry.dwFlags & kDriverKindBits) == 0;
}

} // namespace kv::codec
