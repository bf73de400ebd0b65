#pragma once

#include <windows.h>

// Per-user settings: REG_DWORD values under one key of HKEY_CURRENT_USER.
// Every access opens and closes the key, so a value written by one process
// is seen by the next read in any other.
constexpr char kSettingsKey[] = "SOFTWARE\\Korvan\\Korvan ASIO";

constexpr char kValuePreferredSize[] = "PreferredSize";
constexpr char kValueSetSampleRate[] = "setSampleRate";
constexpr char kValueBufferSize[] = "BufferSize";
constexpr char kValueSampleRate[] = "m_nSampleRate";
constexpr char kValueLegacyBufferSize[] = "m_bufferSize";
// 0 or absent: log off; 1: log to c:\temp\<host>.log; 2: log to the debugger.
constexpr char kValueDebugLog[] = "DebugLog";
// When the driver runs the endpoints shared with other programs: 0 never,
// 1 (absent, or anything else) only when exclusive mode is refused, 2 always.
constexpr char kValueSharedMode[] = "SharedMode";
constexpr DWORD kSharedModeNever = 0;
constexpr DWORD kSharedModeWhenRefused = 1;
constexpr DWORD kSharedModeAlways = 2;

constexpr DWORD kDefaultPreferredMs = 11;
constexpr DWORD kDefaultSampleRate = 48000;

// Reads a REG_DWORD of exactly four bytes. Returns 0 when read, -1 otherwise;
// on failure (missing key or value, another type or size) `value` is unchanged.
int GetRegistryDword(HKEY root, const char* subkey, const char* valueName, DWORD& value);

// Writes a REG_DWORD, creating the key when it is absent. Returns 0 or -1.
int SetRegistryDword(HKEY root, const char* subkey, const char* valueName, DWORD value);

// Takes the legacy buffer size out of the settings key: returns true and sets
// `value` when a REG_DWORD "m_bufferSize" was there. The value is deleted
// whatever its type, so it is read at most once per machine and user.
bool TakeLegacyBufferSize(DWORD& value);
