/*
 * Keeps the count of live objects and each object's own reference count; an object created without
 * an outer takes its non-delegating methods as its controlling IUnknown, so calls through that
 * pointer end in the counting code here.
 */
#include "com/unknown.h"

namespace {
std::atomic<long> g_objectCount{0};
}

CBaseObject::CBaseObject(const wchar_t* name) : m_name(name) {
    ++g_objectCount;
}

CBaseObject::~CBaseObject() {
    --g_objectCount;
}

long CBaseObject::ObjectCount() {
    return g_objectCount.load();
}

CUnknown::CUnknown(const wchar_t* name, IUnknown* outer)
    : CBaseObject(name),
      m_pUnknown(outer ? outer
                       : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))) {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    // Hands out the inner IUnknown, not the owner: an outer object needs it to control this
    // object's lifetime.
    if (IsEqualIID(riid, IID_IUnknown)) {
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)),
                            ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    const long count = ++m_cRef;
    return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const long count = --m_cRef;
    if (count == 0) {
        // Releases made while the destructor runs must not destroy it twice.
        m_cRef = 1;
        // An override that doesn't delete the object leaves it alive with a count of 1.
        FinalRelease();
        return 0;
    }
    return static_cast<ULONG>(count > 1 ? count : 1);
}

HRESULT CUnknown::GetInterface(IUnknown* unknown, void** ppv) {
    *ppv = unknown;
    unknown->AddRef();
    return S_OK;
}
