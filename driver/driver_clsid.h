#pragma once

#include <windows.h>

// The driver's class id. Hosts and their saved projects refer to it: never
// change it. It is also the interface id under which the object hands out
// IASIO.
// {D9A0971C-E6E8-4533-894E-E635BC47ACDE}
inline constexpr CLSID CLSID_KorvanASIO = {
    0xd9a0971c, 0xe6e8, 0x4533, {0x89, 0x4e, 0xe6, 0x35, 0xbc, 0x47, 0xac, 0xde}};

constexpr char kDriverName[] = "Korvan ASIO";
constexpr wchar_t kDriverNameW[] = L"Korvan ASIO";
