#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// What every part of the simulated machine shares: one numbering of the
// handles, device lists and keys it hands out, so that no two parts ever
// hand out the same value and a handle passed to the wrong part's release
// counts as foreign, and the count of such releases.

namespace kv::sim {

using Bytes = std::vector<std::uint8_t>;

class SimHandles {
public:
    // A value no part has handed out before.
    std::uintptr_t Next();
    // A release of something never handed out, or released twice.
    void NoteForeignRelease() { ++m_foreignReleases; }
    int ForeignReleases() const { return m_foreignReleases; }

private:
    std::uintptr_t m_next = 0x5100;
    int m_foreignReleases = 0;
};

namespace detail {

std::string Lower(std::string text);
std::string Upper(std::string text);
// Fails as the Win32 calls do: the thread's last error, and FALSE.
BOOL Fail(DWORD error);
template <typename T> std::uintptr_t Token(T handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

} // namespace detail
} // namespace kv::sim
