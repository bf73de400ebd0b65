/*
 * Reads device registry properties whose size is not known beforehand, and cuts, converts and
 * searches device texts. Both property readers wrap their SetupDi call in a lambda and hand it to
 * one shared loop, which asks for the size, allocates, reads, and goes round again if the value
 * grew meanwhile. The copy and conversion helpers write into a caller's fixed buffer and leave a
 * buffer of size 0 untouched. The two conversions cut at different points: before converting to
 * wide, after converting to ANSI.
 */
#include "codec/device_text.h"

#include "log/debug_log.h"

#include <cwchar>
#include <cstring>
#include <vector>

namespace kv::codec {
namespace {

// A size that still grows after this many rounds is not a value but a fault.
constexpr int kReadRounds = 4;
// No device text comes near this; a larger answer is not believed.
constexpr DWORD kLargestText = 64 * 1024;
// Room for the terminators of a list (two wide characters), whatever the
// value brought itself.
constexpr DWORD kTerminatorBytes = 2 * sizeof(wchar_t);

template <typename Read>
PropertyRead ReadGrowing(const char* name, DWORD property, kv::LocalBuffer& text, Read read) {
    text.Reset();
    DWORD required = 0;
    if (read(nullptr, 0, &required)) {
        // An empty value.
        return text.Allocate(kTerminatorBytes) ? PropertyRead::Ok : PropertyRead::Failed;
    }
    for (int round = 0; round < kReadRounds; ++round) {
        // The error belongs to the last failed read, either the size probe or the previous
        // round's, so no other call may come between that read and this line.
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_DATA) {
            return PropertyRead::Absent;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER || required == 0 || required > kLargestText) {
            CDebugLog::Print("%s property %lu unreadable error=%lu size=%lu", name,
                             static_cast<unsigned long>(property),
                             static_cast<unsigned long>(error),
                             static_cast<unsigned long>(required));
            return PropertyRead::Failed;
        }
        if (!text.Allocate(required + kTerminatorBytes)) {
            return PropertyRead::Failed;
        }
        // The call overwrites `required`, so the size offered is kept apart. If a value grows from
        // 200 to 260 bytes after the probe, this read fails with 260 and the next round allocates
        // 264, the last four being the terminator room that the read is not told about.
        const DWORD size = required;
        if (read(text.As<BYTE>(), size, &required)) {
            return PropertyRead::Ok;
        }
    }
    CDebugLog::Print("%s property %lu size never settled (%lu)", name,
                     static_cast<unsigned long>(property), static_cast<unsigned long>(required));
    text.Reset();
    return PropertyRead::Failed;
}

} // namespace

PropertyRead ReadDevicePropertyA(kv::IDeviceSystem& devices, HDEVINFO set, SP_DEVINFO_DATA& device,
                                 DWORD property, kv::LocalBuffer& text) {
    return ReadGrowing("SetupDiGetDeviceRegistryPropertyA", property, text,
                       [&](BYTE* buffer, DWORD size, DWORD* required) {
                           return devices.SetupDiGetDeviceRegistryPropertyA(set, &device, property,
                                                                            nullptr, buffer, size,
                                                                            required) != FALSE;
                       });
}

PropertyRead ReadDevicePropertyW(kv::IDeviceSystem& devices, HDEVINFO set, SP_DEVINFO_DATA& device,
                                 DWORD property, kv::LocalBuffer& text) {
    return ReadGrowing("SetupDiGetDeviceRegistryPropertyW", property, text,
                       [&](BYTE* buffer, DWORD size, DWORD* required) {
                           return devices.SetupDiGetDeviceRegistryPropertyW(set, &device, property,
                                                                            nullptr, buffer, size,
                                                                            required) != FALSE;
                       });
}

void CopyTerminated(char* out, std::size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    // With size 4 and "abcdef" the length is 3, which leaves room for the terminator; a null text
    // counts as empty.
    const std::size_t length = text ? strnlen(text, size - 1) : 0;
    if (length != 0) {
        std::memcpy(out, text, length);
    }
    out[length] = '\0';
}

void CopyTerminated(wchar_t* out, std::size_t size, const wchar_t* text) {
    if (size == 0) {
        return;
    }
    std::size_t length = 0;
    // The bound is tested before the character is read, so at most size - 1 characters of the
    // source are touched.
    while (text && length + 1 < size && text[length] != L'\0') {
        ++length;
    }
    if (length != 0) {
        std::wmemcpy(out, text, length);
    }
    out[length] = L'\0';
}

void ToWide(wchar_t* out, std::size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    out[0] = L'\0';
    if (!text || !*text) {
        return;
    }
    // Cut the source first: a conversion into a buffer too small fails whole.
    std::vector<char> cut(size, '\0');
    // The size - 1 bytes kept give at most as many wide characters, so the result and its
    // terminator fit `out`.
    CopyTerminated(cut.data(), size, text);
    if (MultiByteToWideChar(CP_ACP, 0, cut.data(), -1, out, static_cast<int>(size)) == 0) {
        out[0] = L'\0';
    }
    out[size - 1] = L'\0';
}

void ToAnsi(char* out, std::size_t size, const wchar_t* text) {
    if (size == 0) {
        return;
    }
    out[0] = '\0';
    if (!text || !*text) {
        return;
    }
    // A wide character may take two bytes: convert whole, then cut.
    const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The source length of -1 makes the count include the terminator, so a result of 0 means
    // failure and not an empty text.
    if (needed <= 0) {
        return;
    }
    std::vector<char> whole(static_cast<std::size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, whole.data(), needed, nullptr, nullptr) == 0) {
        return;
    }
    CopyTerminated(out, size, whole.data());
}

bool HoldsUpperCased(const wchar_t* text, const wchar_t* marker) {
    if (!text || !marker) {
        return false;
    }
    // The copy leaves the caller's text as it was and takes the terminator along, because wcsstr
    // needs one; the upper-casing below leaves it out of its count.
    std::vector<wchar_t> upper(text, text + std::wcslen(text) + 1);
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size() - 1));
    return std::wcsstr(upper.data(), marker) != nullptr;
}

} // namespace kv::codec
