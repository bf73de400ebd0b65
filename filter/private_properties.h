#pragma once

#include <windows.h>
#include <winioctl.h>
#include <ks.h>

#include <cstdint>

// The private kernel-streaming property sets of the Korvan audio driver and
// the request header every property request carries.

namespace kv::filter {

// Capability record (id 25); ids 23 and 24 of this set belong to codec access.
inline constexpr GUID KSPROPSETID_PrivateDriver = {
    0x6128A8C4, 0x6C26, 0x4373, {0xB6, 0x30, 0x06, 0x37, 0x59, 0xAA, 0x51, 0x41}};
// The ASIO-active flag (id 9).
inline constexpr GUID KSPROPSETID_PrivateAsio = {
    0xABB15D46, 0x39DF, 0x4178, {0x88, 0x2C, 0xDF, 0x8C, 0x33, 0xD1, 0x39, 0xD4}};
// Filter information: channel count (id 0) and capability flags (id 1).
inline constexpr GUID KSPROPSETID_PrivateFilterInfo = {
    0x2CFAC7B9, 0xF4DC, 0x4EF4, {0xBB, 0x06, 0x23, 0x3C, 0xD5, 0xDD, 0x28, 0x76}};

inline constexpr ULONG kPropertyCapabilityRecord = 25;
inline constexpr ULONG kPropertyAsioActive = 9;
inline constexpr ULONG kPropertyFilterChannels = 0;
inline constexpr ULONG kPropertyFilterCaps = 1;

// The filter-information capability bit that marks a capture filter.
inline constexpr std::uint32_t kFilterCapsCapture = 0x40;

inline constexpr DWORD kIoctlKsProperty = IOCTL_KS_PROPERTY;
static_assert(kIoctlKsProperty == 0x2F0003, "the kernel-streaming property control code");
static_assert(sizeof(KSPROPERTY) == 24, "the kernel driver reads a 24-byte request header");

inline KSPROPERTY MakePropertyHeader(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY header = {};
    header.Set = set;
    header.Id = id;
    header.Flags = flags;
    return header;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in capitals; `out` holds 39 bytes.
constexpr std::size_t kGuidTextBytes = 39;
void FormatGuid(const GUID& guid, char (&out)[kGuidTextBytes]);

} // namespace kv::filter
