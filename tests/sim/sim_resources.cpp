#include "tests/sim/sim_resources.h"

namespace kv::sim {
using namespace detail;

void SimResources::SetExecutableResource(WORD id, const std::string& type, Bytes bytes) {
    m_resources.push_back(Resource{id, Upper(type), std::move(bytes)});
}

HRSRC SimResources::FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    // Only the executable's own resources exist here.
    if (module != nullptr || !IS_INTRESOURCE(name) || !type || IS_INTRESOURCE(type)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    for (std::size_t i = 0; i < m_resources.size(); ++i) {
        if (m_resources[i].id == id && m_resources[i].type == Upper(type)) {
            return reinterpret_cast<HRSRC>(0x7000 + i * 8);
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HGLOBAL SimResources::LoadResource(HMODULE module, HRSRC resource) {
    const std::size_t index = (Token(resource) - 0x7000) / 8;
    if (module != nullptr || Token(resource) < 0x7000 || index >= m_resources.size()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(0x9000 + index * 8);
}

LPVOID SimResources::LockResource(HGLOBAL data) {
    const std::size_t index = (Token(data) - 0x9000) / 8;
    if (Token(data) < 0x9000 || index >= m_resources.size()) {
        return nullptr;
    }
    return m_resources[index].bytes.data();
}

DWORD SimResources::SizeofResource(HMODULE module, HRSRC resource) {
    const std::size_t index = (Token(resource) - 0x7000) / 8;
    if (module != nullptr || Token(resource) < 0x7000 || index >= m_resources.size()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(m_resources[index].bytes.size());
}

} // namespace kv::sim
