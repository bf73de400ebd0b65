#pragma once

#include <windows.h>

#include <vector>

#include "platform/reg_key.h"

// Results of RegisterDriver and UnregisterDriver.
enum : long {
    kRegistrationDone = 0,
    kRegistrationNoClsidText = -103,
    kRegistrationNoAnsiClsid = -104,
    // A key or value could not be written (no right to write HKLM, say).
    kRegistrationIncomplete = -105,
};

// Makes the driver visible to hosts: the COM class under HKCR\CLSID and the
// driver entry under HKLM\SOFTWARE\ASIO. Strings are narrow.
long RegisterDriver(REFCLSID clsid, const char* dllPath, const char* registryName,
                    const char* description, const char* threadingModel);
long UnregisterDriver(REFCLSID clsid, const char* dllPath, const char* registryName);

// Makes sure parent\child exists; does not create a missing parent. 0 or -1.
long CreateRegistryKey(HKEY root, const char* parent, const char* child);
// Deletes parent\child with all its subkeys. 0 when at least one key went.
long DeleteRegistryTree(HKEY root, const char* parent, const char* child);

struct CollectedKey {
    HKEY parent;
    kv::RegKey key;
    char name[360];
};
// Lists `name` under `parent` and all its subkeys, each after its subkeys.
void CollectKeyTree(HKEY parent, const char* name, std::vector<CollectedKey>& list);
