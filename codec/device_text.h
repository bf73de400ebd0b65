#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstddef>

#include "platform/device_handles.h"
#include "platform/device_system.h"

// Texts the device registry and the instance IDs hand out, read whole and
// always terminated: a hardware ID list longer than any fixed buffer is
// common on HD Audio functions.

namespace kv::codec {

enum class PropertyRead {
    Ok,     // `text` holds the value, terminated (the first string of a list)
    Absent, // the device has no such property (ERROR_INVALID_DATA)
    Failed, // any other error, or a size that never settles
};

PropertyRead ReadDevicePropertyA(kv::IDeviceSystem& devices, HDEVINFO set, SP_DEVINFO_DATA& device,
                                 DWORD property, kv::LocalBuffer& text);
PropertyRead ReadDevicePropertyW(kv::IDeviceSystem& devices, HDEVINFO set, SP_DEVINFO_DATA& device,
                                 DWORD property, kv::LocalBuffer& text);

// The text, cut to fit `size` bytes (characters), always terminated.
void CopyTerminated(char* out, std::size_t size, const char* text);
void CopyTerminated(wchar_t* out, std::size_t size, const wchar_t* text);

// Conversions between the ANSI and the wide forms, cut to fit and
// terminated; an unconvertible text comes out empty.
void ToWide(wchar_t* out, std::size_t size, const char* text);
void ToAnsi(char* out, std::size_t size, const wchar_t* text);

// Whether `text`, upper-cased, holds `marker` (itself upper case).
bool HoldsUpperCased(const wchar_t* text, const wchar_t* marker);

} // namespace kv::codec
