#include "tests/sim/sim_registry.h"

#include <cstring>

namespace kv::sim {
using namespace detail;
namespace {

std::string KeyName(const std::string& path) {
    std::string key = Lower(path);
    while (!key.empty() && key.back() == '\\') {
        key.pop_back();
    }
    return key;
}

} // namespace

RegistryValue RegString(const std::string& text) {
    RegistryValue value;
    value.bytes.assign(text.begin(), text.end());
    value.bytes.push_back(0);
    return value;
}

RegistryValue RegUnterminated(const std::string& text) {
    RegistryValue value;
    value.bytes.assign(text.begin(), text.end());
    return value;
}

void SimRegistry::AddKey(const std::string& path) {
    m_registry[KeyName(path)];
}

void SimRegistry::SetValue(const std::string& path, const std::string& name, RegistryValue value) {
    m_registry[KeyName(path)].values[Lower(name)] = std::move(value);
}

LSTATUS SimRegistry::RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD, REGSAM access, PHKEY key) {
    if (!key || !subKey) {
        return ERROR_INVALID_PARAMETER;
    }
    constexpr REGSAM kWriting = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                MAXIMUM_ALLOWED;
    if (access & kWriting) {
        ++m_writeAccessOpens;
    }
    if (root != HKEY_LOCAL_MACHINE) {
        return ERROR_FILE_NOT_FOUND;
    }
    const std::string name = KeyName(subKey);
    if (m_registry.find(name) == m_registry.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const std::uintptr_t token = m_handles.Next();
    m_keys[token] = name;
    *key = reinterpret_cast<HKEY>(token);
    return ERROR_SUCCESS;
}

LSTATUS SimRegistry::RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type,
                                      LPBYTE data, LPDWORD dataSize) {
    const auto open = m_keys.find(Token(key));
    if (open == m_keys.end()) {
        return ERROR_INVALID_HANDLE;
    }
    if (data && !dataSize) {
        return ERROR_INVALID_PARAMETER;
    }
    const KeyContents& contents = m_registry[open->second];
    const auto value = contents.values.find(Lower(valueName ? valueName : ""));
    if (value == contents.values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const Bytes& bytes = value->second.bytes;
    if (type) {
        *type = value->second.type;
    }
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (!data) {
        if (dataSize) {
            *dataSize = size;
        }
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    if (size != 0) {
        std::memcpy(data, bytes.data(), size);
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

LSTATUS SimRegistry::RegCloseKey(HKEY key) {
    if (m_keys.erase(Token(key)) == 0) {
        m_handles.NoteForeignRelease();
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

} // namespace kv::sim
