#pragma once

#include <windows.h>

// The identifiers the simulated machine answers to, written down here on
// their own rather than taken from the driver, so that a wrong identifier in
// the driver shows up as a filter that never answers.

namespace kv::sim {

inline constexpr GUID kCategoryAudio = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID kDevClassMedia = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Any other setup class (GUID_DEVCLASS_SYSTEM).
inline constexpr GUID kDevClassSystem = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

inline constexpr GUID kSetPrivateDriver = {
    0x6128A8C4, 0x6C26, 0x4373, {0xB6, 0x30, 0x06, 0x37, 0x59, 0xAA, 0x51, 0x41}};
inline constexpr GUID kSetPrivateAsio = {
    0xABB15D46, 0x39DF, 0x4178, {0x88, 0x2C, 0xDF, 0x8C, 0x33, 0xD1, 0x39, 0xD4}};
inline constexpr GUID kSetPrivateFilterInfo = {
    0x2CFAC7B9, 0xF4DC, 0x4EF4, {0xBB, 0x06, 0x23, 0x3C, 0xD5, 0xDD, 0x28, 0x76}};

// The private codec-I/O interface class and the non-PCM mode set.
inline constexpr GUID kCodecIoInterface = {
    0x405E0FE5, 0x7412, 0x42B0, {0xA2, 0x75, 0xCE, 0xC9, 0xFC, 0x57, 0xBA, 0xEC}};
inline constexpr GUID kSetPrivateNonPcm = {
    0x4FE4C73A, 0x0E7A, 0x4E77, {0x90, 0x88, 0x65, 0xC5, 0xC8, 0x7A, 0x78, 0x1F}};
inline constexpr ULONG kIdNonPcmMode = 33;

inline constexpr ULONG kIdFilterChannels = 0;
inline constexpr ULONG kIdFilterCaps = 1;
inline constexpr ULONG kIdAsioActive = 9;
inline constexpr ULONG kIdCapabilityRecord = 25;

inline constexpr DWORD kIoctlKsProperty = 0x2F0003;
inline constexpr ULONG kFlagGet = 1;
inline constexpr ULONG kFlagSet = 2;
inline constexpr DWORD kCapabilityRecordBytes = 536;

} // namespace kv::sim
