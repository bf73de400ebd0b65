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
// Periods of output added on top of the host's buffer, for machines whose
// streaming thread wakes late: 0 (absent, or anything else) or 1.
constexpr char kValueSafetyOffset[] = "SafetyOffset";
constexpr DWORD kSafetyOffsetNone = 0;
constexpr DWORD kSafetyOffsetOnePeriod = 1;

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

// The stored "SafetyOffset" as the driver takes it, and what was stored, so
// that a value it does not take can be said.
struct SafetyOffsetChoice {
    DWORD periods = kSafetyOffsetNone; // what applies: 0 or 1
    bool present = false;              // a value of that name is there, of any type
    bool dword = false;                // it is a REG_DWORD of four bytes
    DWORD stored = 0;                  // its value, when `dword`

    // A value is there, and it is not what applies.
    bool Ignored() const { return present && (!dword || stored != periods); }
};
SafetyOffsetChoice ReadSafetyOffset();
