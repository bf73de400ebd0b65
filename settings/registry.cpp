#include "settings/registry.h"

#include "platform/reg_key.h"

int GetRegistryDword(HKEY root, const char* subkey, const char* valueName, DWORD& value) {
    if (!subkey) {
        return -1;
    }
    kv::RegKey key;
    if (RegOpenKeyA(root, subkey, key.Receive()) != ERROR_SUCCESS) {
        return -1;
    }
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    const LONG result = RegQueryValueExA(key.Get(), valueName, nullptr, &type,
                                         reinterpret_cast<BYTE*>(&data), &size);
    // A REG_SZ "5" or a two-byte binary would otherwise arrive as raw bytes.
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) {
        return -1;
    }
    // Copied after all checks have passed, so the caller can preload a default that survives a
    // failure.
    value = data;
    return 0;
}

namespace {

int WriteDword(HKEY key, const char* valueName, DWORD value) {
    const LONG result = RegSetValueExA(key, valueName, 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&value), sizeof(value));
    return result == ERROR_SUCCESS ? 0 : -1;
}

} // namespace

int SetRegistryDword(HKEY root, const char* subkey, const char* valueName, DWORD value) {
    if (!subkey) {
        return -1;
    }
    kv::RegKey key;
    // An existing key is opened as it is; creation is tried when the open fails, not when the
    // write does.
    if (RegOpenKeyA(root, subkey, key.Receive()) == ERROR_SUCCESS) {
        return WriteDword(key.Get(), valueName, value);
    }
    if (RegCreateKeyExA(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, key.Receive(), nullptr) !=
        ERROR_SUCCESS) {
        return -1;
    }
    return WriteDword(key.Get(), valueName, value);
}

bool TakeLegacyBufferSize(DWORD& value) {
    kv::RegKey key;
    // Write access is needed for the delete below. A missing key is not created here.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ | KEY_WRITE, key.Receive()) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD data = 0;
    DWORD size = sizeof(data);
    // The type filter makes a value of another type count as not found, and `value` then stays
    // untouched.
    const bool found = RegGetValueA(key.Get(), nullptr, kValueLegacyBufferSize, RRF_RT_REG_DWORD,
                                    nullptr, &data, &size) == ERROR_SUCCESS;
    if (found) {
        value = data;
    }
    RegDeleteValueA(key.Get(), kValueLegacyBufferSize);
    return found;
}

SafetyOffsetChoice ReadSafetyOffset() {
    SafetyOffsetChoice choice;
    DWORD value = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, value) == 0) {
        choice.present = true;
        choice.dword = true;
        choice.stored = value;
        if (value == kSafetyOffsetOnePeriod) {
            choice.periods = kSafetyOffsetOnePeriod;
        }
        return choice;
    }
    // A string or a binary of that name is somebody's attempt at the
    // setting too: it is not taken, and the caller says so.
    choice.present = RegGetValueA(HKEY_CURRENT_USER, kSettingsKey, kValueSafetyOffset, RRF_RT_ANY,
                                  nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    return choice;
}
