#pragma once

#include <windows.h>

#include <utility>

namespace kv {

// Owns an open registry key. Every settings and registration access opens,
// uses and closes its key, so the wrapper only needs to guarantee the close.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept : m_key(other.Release()) {}
    RegKey& operator=(RegKey&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~RegKey() { Reset(); }

    HKEY Get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }
    HKEY* Receive() {
        Reset();
        return &m_key;
    }
    void Reset(HKEY key = nullptr) {
        HKEY old = std::exchange(m_key, key);
        if (old) {
            RegCloseKey(old);
        }
    }
    HKEY Release() { return std::exchange(m_key, nullptr); }

private:
    HKEY m_key = nullptr;
};

} // namespace kv
