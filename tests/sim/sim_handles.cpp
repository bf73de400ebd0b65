#include "tests/sim/sim_handles.h"

#include <algorithm>
#include <cctype>

namespace kv::sim {

std::uintptr_t SimHandles::Next() {
    m_next += 4;
    return m_next;
}

namespace detail {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace detail
} // namespace kv::sim
