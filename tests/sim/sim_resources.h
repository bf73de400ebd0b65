#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/sim/sim_handles.h"

// Resources of the process's executable; no other module has any.

namespace kv::sim {

class SimResources {
public:
    void SetExecutableResource(WORD id, const std::string& type, Bytes bytes);

    HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
    HGLOBAL LoadResource(HMODULE module, HRSRC resource);
    LPVOID LockResource(HGLOBAL data);
    DWORD SizeofResource(HMODULE module, HRSRC resource);

private:
    struct Resource {
        WORD id;
        std::string type; // upper case
        Bytes bytes;
    };

    std::vector<Resource> m_resources;
};

} // namespace kv::sim
