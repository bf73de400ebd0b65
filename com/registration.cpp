/*
 * Registers and unregisters the driver in two places: the COM class under HKEY_CLASSES_ROOT and
 * the ASIO entry under HKEY_LOCAL_MACHINE. Registration keeps the COM keys if they already name
 * the same DLL, otherwise rebuilds them, and then replaces the ASIO entry. Keys are made before
 * their values, because the value writer only opens existing keys. Removal takes two passes:
 * CollectKeyTree lists a tree with its keys held open, and DeleteCollected then closes and deletes
 * them in list order.
 */
#include "com/registration.h"

#include "platform/com_ptr.h"

#include <cstdio>
#include <cstring>

namespace {

// CollectedKey::name in the header has this size written out as 360; the two change together, so
// that a collected name fits.
constexpr DWORD kPathBytes = 360;

// A CLSID in text is 38 characters with its braces, so 39 of the 100 bytes are used.
long ClsidText(REFCLSID clsid, char (&text)[100]) {
    kv::CoTaskMemPtr<wchar_t> wide;
    if (FAILED(StringFromCLSID(clsid, wide.Receive())) || !wide.Get()) {
        return kRegistrationNoClsidText;
    }
    // Length -1 converts through the terminating zero, so `text` comes out terminated.
    if (WideCharToMultiByte(CP_ACP, 0, wide.Get(), -1, text, sizeof(text), nullptr, nullptr) == 0) {
        return kRegistrationNoAnsiClsid;
    }
    return kRegistrationDone;
}

bool KeyExists(HKEY root, const char* path) {
    kv::RegKey key;
    return RegOpenKeyA(root, path, key.Receive()) == ERROR_SUCCESS;
}

// Writes a string with its terminating zero. False when the key did not open
// or the value was not written.
bool SetString(HKEY root, const char* path, const char* valueName, const char* data) {
    kv::RegKey key;
    if (RegOpenKeyA(root, path, key.Receive()) != ERROR_SUCCESS) {
        return false;
    }
    // A null valueName writes the key's default value, where COM looks for the server path.
    return RegSetValueExA(key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                          static_cast<DWORD>(std::strlen(data) + 1)) == ERROR_SUCCESS;
}

// The InprocServer32 path registered now, lower-cased; false when unreadable.
bool ReadServerPath(const char* clsidPath, char (&path)[kPathBytes + 1]) {
    char keyPath[kPathBytes + 32];
    std::snprintf(keyPath, sizeof(keyPath), "%s\\%s", clsidPath, "InprocServer32");
    kv::RegKey key;
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, keyPath, key.Receive()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = REG_NONE;
    // One byte less than the buffer holds: a value of all 360 bytes still leaves path[360] for the
    // terminator.
    DWORD size = kPathBytes;
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path),
                         &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // The stored string need not carry its own terminator.
    path[size < kPathBytes ? size : kPathBytes] = '\0';
    CharLowerA(path);
    return true;
}

// RegDeleteKeyA refuses a key that still has subkeys, so the list must come children first. Each
// `parent` is a raw handle owned by a later entry or by the caller, still open when the child is
// deleted. For a class, InprocServer32 goes first, through the handle in the class key's entry,
// then the class key itself through clsidRoot.
void DeleteCollected(std::vector<CollectedKey>& list) {
    for (CollectedKey& entry : list) {
        entry.key.Reset();
        RegDeleteKeyA(entry.parent, entry.name);
    }
}

void DeleteClsidTree(const char* clsidText) {
    // Declared before the list because the last entry's `parent` is this handle.
    kv::RegKey clsidRoot;
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, "CLSID", clsidRoot.Receive()) != ERROR_SUCCESS) {
        return;
    }
    std::vector<CollectedKey> list;
    CollectKeyTree(clsidRoot.Get(), clsidText, list);
    DeleteCollected(list);
}

} // namespace

long CreateRegistryKey(HKEY root, const char* parent, const char* child) {
    char path[2 * kPathBytes];
    std::snprintf(path, sizeof(path), "%s\\%s", parent, child);
    if (KeyExists(root, path)) {
        return 0;
    }
    kv::RegKey parentKey;
    if (RegOpenKeyA(root, parent, parentKey.Receive()) != ERROR_SUCCESS) {
        return -1;
    }
    kv::RegKey created;
    return RegCreateKeyA(parentKey.Get(), child, created.Receive()) == ERROR_SUCCESS ? 0 : -1;
}

void CollectKeyTree(HKEY parent, const char* name, std::vector<CollectedKey>& list) {
    kv::RegKey key;
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, key.Receive()) != ERROR_SUCCESS) {
        return;
    }
    char subkey[kPathBytes];
    // Nothing is deleted during the walk: that would shift the remaining subkeys down an index,
    // and some would be skipped.
    for (DWORD index = 0; RegEnumKeyA(key.Get(), index, subkey, sizeof(subkey)) == ERROR_SUCCESS;
         ++index) {
        CollectKeyTree(key.Get(), subkey, list);
    }
    // Moving the key into the entry keeps open the handle that the subkeys' entries already hold
    // as their `parent`.
    CollectedKey entry{parent, std::move(key), {}};
    std::snprintf(entry.name, sizeof(entry.name), "%s", name);
    list.push_back(std::move(entry));
}

long DeleteRegistryTree(HKEY root, const char* parent, const char* child) {
    kv::RegKey parentKey;
    if (RegOpenKeyA(root, parent, parentKey.Receive()) != ERROR_SUCCESS) {
        return -1;
    }
    std::vector<CollectedKey> list;
    CollectKeyTree(parentKey.Get(), child, list);
    // The list holds handles under the parent: they go before the parent does.
    const bool any = !list.empty();
    DeleteCollected(list);
    return any ? 0 : -1;
}

long RegisterDriver(REFCLSID clsid, const char* dllPath, const char* registryName,
                    const char* description, const char* threadingModel) {
    char lowerPath[kPathBytes] = {};
    std::snprintf(lowerPath, sizeof(lowerPath), "%s", dllPath);
    CharLowerA(lowerPath);

    char clsidText[100] = {};
    if (const long result = ClsidText(clsid, clsidText); result != kRegistrationDone) {
        return result;
    }

    // `&=` does not short-circuit: after a failure the later steps still run, and the result is
    // kRegistrationIncomplete.
    bool complete = true;
    char clsidPath[kPathBytes];
    std::snprintf(clsidPath, sizeof(clsidPath), "%s\\%s", "CLSID", clsidText);

    // A matching path skips all the COM writes, description and threading model included.
    bool comRegistered = false;
    if (KeyExists(HKEY_CLASSES_ROOT, clsidPath)) {
        char stored[kPathBytes + 1] = {};
        if (ReadServerPath(clsidPath, stored) && std::strcmp(stored, lowerPath) == 0) {
            comRegistered = true;
        } else {
            // The path differs or can't be read: the old class tree is deleted before the new
            // values are written.
            DeleteClsidTree(clsidText);
        }
    }
    if (!comRegistered) {
        char serverPath[kPathBytes + 32];
        std::snprintf(serverPath, sizeof(serverPath), "%s\\%s\\%s", "CLSID", clsidText,
                      "InprocServer32");
        complete &= CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID", clsidText) == 0;
        complete &= SetString(HKEY_CLASSES_ROOT, clsidPath, nullptr, description);
        complete &= CreateRegistryKey(HKEY_CLASSES_ROOT, clsidPath, "InprocServer32") == 0;
        complete &= SetString(HKEY_CLASSES_ROOT, serverPath, nullptr, lowerPath);
        complete &= SetString(HKEY_CLASSES_ROOT, serverPath, "ThreadingModel", threadingModel);
    }

    constexpr char kAsioRoot[] = "SOFTWARE\\ASIO";
    char entryPath[kPathBytes];
    std::snprintf(entryPath, sizeof(entryPath), "%s\\%s", kAsioRoot, registryName);
    if (!KeyExists(HKEY_LOCAL_MACHINE, kAsioRoot)) {
        complete &= CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO") == 0;
    } else if (KeyExists(HKEY_LOCAL_MACHINE, entryPath)) {
        // Unlike the class, the ASIO entry is rebuilt on every call, whether or not anything
        // changed.
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioRoot, registryName);
    }
    complete &= CreateRegistryKey(HKEY_LOCAL_MACHINE, kAsioRoot, registryName) == 0;
    complete &= SetString(HKEY_LOCAL_MACHINE, entryPath, "CLSID", clsidText);
    complete &= SetString(HKEY_LOCAL_MACHINE, entryPath, "Description", description);

    return complete ? kRegistrationDone : kRegistrationIncomplete;
}

long UnregisterDriver(REFCLSID clsid, const char* dllPath, const char* registryName) {
    char lowerPath[kPathBytes] = {};
    std::snprintf(lowerPath, sizeof(lowerPath), "%s", dllPath);
    CharLowerA(lowerPath);

    char clsidText[100] = {};
    if (const long result = ClsidText(clsid, clsidText); result != kRegistrationDone) {
        return result;
    }
    char clsidPath[kPathBytes];
    std::snprintf(clsidPath, sizeof(clsidPath), "%s\\%s", "CLSID", clsidText);
    // Missing keys are no error, so unregistering a second time also returns kRegistrationDone.
    if (KeyExists(HKEY_CLASSES_ROOT, clsidPath)) {
        DeleteClsidTree(clsidText);
    }

    constexpr char kAsioRoot[] = "SOFTWARE\\ASIO";
    char entryPath[kPathBytes];
    std::snprintf(entryPath, sizeof(entryPath), "%s\\%s", kAsioRoot, registryName);
    if (KeyExists(HKEY_LOCAL_MACHINE, kAsioRoot) && KeyExists(HKEY_LOCAL_MACHINE, entryPath)) {
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, kAsioRoot, registryName);
    }
    return kRegistrationDone;
}
