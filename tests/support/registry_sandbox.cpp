/*
 * Gives a test process its own registry by pointing predefined roots at keys below a per-process
 * base in the real HKCU. The constructor clears the base and then redirects the chosen roots; the
 * destructor undoes the redirections and deletes the base. In between, the helper functions and
 * other code in the process reach the private keys through the usual root handles.
 */
#include "tests/support/registry_sandbox.h"

#include "platform/reg_key.h"

#include <cstdio>

namespace kv::test {
namespace {

HKEY OpenBase(const std::string& path) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    return key;
}

void Redirect(HKEY root, const std::string& path) {
    HKEY key = OpenBase(path);
    // The system keeps its own reference to the replacement key, so the handle can be closed right
    // after.
    RegOverridePredefKey(root, key);
    RegCloseKey(key);
}

} // namespace

RegistrySandbox::RegistrySandbox(unsigned roots) : m_roots(roots) {
    char base[96];
    std::snprintf(base, sizeof(base), "Software\\KorvanTests\\%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    m_base = base;
    // Process ids are reused, so keys left by an earlier run that ended without its destructor may
    // still be here.
    RegDeleteTreeA(HKEY_CURRENT_USER, m_base.c_str());
    // Redirect HKCU last: the other roots' keys live under the real HKCU.
    if (roots & LocalMachine) {
        Redirect(HKEY_LOCAL_MACHINE, m_base + "\\HKLM");
    }
    if (roots & ClassesRoot) {
        Redirect(HKEY_CLASSES_ROOT, m_base + "\\HKCR");
    }
    if (roots & CurrentUser) {
        Redirect(HKEY_CURRENT_USER, m_base + "\\HKCU");
    }
}

RegistrySandbox::~RegistrySandbox() {
    // A null key restores the real root. HKCU has to be back before the delete below, or m_base
    // would be looked up inside the sandbox and the real keys would stay.
    if (m_roots & CurrentUser) {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    }
    if (m_roots & ClassesRoot) {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    }
    if (m_roots & LocalMachine) {
        RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, m_base.c_str());
}

bool KeyExists(HKEY root, const char* path) {
    RegKey key;
    return RegOpenKeyExA(root, path, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

bool ReadString(HKEY root, const char* path, const char* value, std::string& out) {
    char buffer[1024] = {};
    // A missing value, one of a type other than REG_SZ, or one too long for the buffer returns
    // false and leaves out as it was.
    DWORD size = sizeof(buffer) - 1;
    if (RegGetValueA(root, path, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return false;
    }
    out = buffer;
    return true;
}

// Creates the key if needed and stores the bytes under whatever type is given, without checking
// that they match; size is in bytes.
bool WriteRaw(HKEY root, const char* path, const char* value, DWORD type, const void* data,
              DWORD size) {
    RegKey key;
    if (RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Receive(),
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    return RegSetValueExA(key.Get(), value, 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
}

bool CreateKey(HKEY root, const char* path) {
    RegKey key;
    return RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Receive(),
                           nullptr) == ERROR_SUCCESS;
}

} // namespace kv::test
