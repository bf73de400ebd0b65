#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "tests/sim/sim_handles.h"

// The machine's registry under HKEY_LOCAL_MACHINE, read-only to the driver:
// the keys it may open and their values.

namespace kv::sim {

// A registry value as stored: the bytes exactly, terminator or not.
struct RegistryValue {
    DWORD type = REG_SZ;
    Bytes bytes;
};
// A REG_SZ with its terminator.
RegistryValue RegString(const std::string& text);
// A REG_SZ stored without a terminator.
RegistryValue RegUnterminated(const std::string& text);

class SimRegistry {
public:
    explicit SimRegistry(SimHandles& handles) : m_handles(handles) {}
    SimRegistry(const SimRegistry&) = delete;
    SimRegistry& operator=(const SimRegistry&) = delete;

    // Paths below HKEY_LOCAL_MACHINE, names of values: both without regard
    // to case.
    void AddKey(const std::string& path);
    void SetValue(const std::string& path, const std::string& name, RegistryValue value);
    int OpenKeys() const { return static_cast<int>(m_keys.size()); }
    // Opens that asked for more than reading.
    int WriteAccessOpens() const { return m_writeAccessOpens; }

    LSTATUS RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD options, REGSAM access, PHKEY key);
    LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                             LPBYTE data, LPDWORD dataSize);
    LSTATUS RegCloseKey(HKEY key);

private:
    struct KeyContents {
        std::map<std::string, RegistryValue> values; // by lower-case name
    };

    SimHandles& m_handles;
    std::map<std::string, KeyContents> m_registry; // by lower-case HKLM path
    std::map<std::uintptr_t, std::string> m_keys;
    int m_writeAccessOpens = 0;
};

} // namespace kv::sim
