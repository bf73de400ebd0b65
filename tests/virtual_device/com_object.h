#pragma once

#include "tests/virtual_device/system_core.h"

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <memory>
#include <utility>

namespace kv::vad {

// Reference counting and live-object counting for every object the device
// hands out. Counts change atomically: drivers release from any thread.
// Derived classes implement QueryInterface; every interface in `Interfaces`
// shares this one AddRef and Release.
template <typename... Interfaces> class ComObject : public Interfaces... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long refs = --m_refs;
        if (refs == 0) {
            delete this;
        }
        return static_cast<ULONG>(refs);
    }

    // A reference for a cache that holds the object without owning it; false
    // once its last owner has let it go.
    bool TryAddRef() {
        long refs = m_refs.load();
        while (refs > 0) {
            if (m_refs.compare_exchange_weak(refs, refs + 1)) {
                return true;
            }
        }
        return false;
    }

protected:
    ComObject(std::shared_ptr<SystemCore> core, ObjectKind kind)
        : m_core(std::move(core)), m_kind(kind) {
        m_core->CountObject(m_kind, 1);
    }
    virtual ~ComObject() { m_core->CountObject(m_kind, -1); }

    const std::shared_ptr<SystemCore> m_core;

private:
    const ObjectKind m_kind;
    std::atomic<long> m_refs{1};
};

// Hands `object` (created with one reference) to an out parameter through
// interface I.
template <typename I, typename T> HRESULT HandOut(T* object, I** out) {
    if (!object) {
        return E_OUTOFMEMORY;
    }
    *out = static_cast<I*>(object);
    return S_OK;
}

// Creates an object with its first reference; null when out of memory.
template <typename T, typename... Args> T* NewObject(Args&&... args) noexcept {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Runs the body of a COM method that allocates, so that no exception leaves
// the method.
template <typename F> HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace kv::vad
