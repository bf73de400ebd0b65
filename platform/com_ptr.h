#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cassert>
#include <utility>

namespace kv {

// Owns one COM reference. Move-only, so a reference is never shared by
// accident; Receive() hands out the address of the empty slot for an out
// parameter (it must be empty, so nothing is leaked by overwriting).
template <typename T> class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_p(other.Detach()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr Adopt(T* p) {
        ComPtr result;
        result.m_p = p;
        return result;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* p) {
        if (p) {
            p->AddRef();
        }
        return Adopt(p);
    }

    T* Get() const { return m_p; }
    T* operator->() const {
        assert(m_p);
        return m_p;
    }
    explicit operator bool() const { return m_p != nullptr; }

    T** Receive() {
        assert(!m_p);
        return &m_p;
    }
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

    void Reset(T* p = nullptr) {
        T* old = m_p;
        m_p = p;
        if (old) {
            old->Release();
        }
    }
    T* Detach() { return std::exchange(m_p, nullptr); }

    template <typename U> HRESULT As(ComPtr<U>& out) const {
        out.Reset();
        return m_p ? m_p->QueryInterface(__uuidof(U), out.ReceiveVoid()) : E_POINTER;
    }

private:
    T* m_p = nullptr;
};

// Owns memory from CoTaskMemAlloc (strings from StringFromCLSID, formats from
// GetMixFormat and the like).
template <typename T> class CoTaskMemPtr {
public:
    CoTaskMemPtr() = default;
    CoTaskMemPtr(const CoTaskMemPtr&) = delete;
    CoTaskMemPtr& operator=(const CoTaskMemPtr&) = delete;
    ~CoTaskMemPtr() { CoTaskMemFree(m_p); }

    T* Get() const { return m_p; }
    T** Receive() {
        assert(!m_p);
        return &m_p;
    }

private:
    T* m_p = nullptr;
};

} // namespace kv
