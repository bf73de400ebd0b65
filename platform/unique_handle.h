#pragma once

#include <windows.h>

#include <utility>

namespace kv {

// Owns a kernel handle closed with CloseHandle. Both null and
// INVALID_HANDLE_VALUE mean "none", since the APIs differ in which they return.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : m_h(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_h(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return Valid(); }

    void Reset(HANDLE h = nullptr) {
        HANDLE old = std::exchange(m_h, h);
        if (old != nullptr && old != INVALID_HANDLE_VALUE) {
            CloseHandle(old);
        }
    }
    HANDLE Release() { return std::exchange(m_h, nullptr); }

private:
    HANDLE m_h = nullptr;
};

} // namespace kv
