/*
 * Serves COM class objects from a table of creatable classes and answers whether the server may be
 * unloaded. GetClassObject wraps the matching entry in a factory, whose CreateInstance calls that
 * entry's create function and queries the new object for the wanted interface. Server locks share
 * one process-wide count, which CanUnloadNow weighs together with the count of living objects.
 */
#include "com/class_factory.h"

#include <new>

namespace {
std::atomic<long> g_lockCount{0};
}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() {
    return static_cast<ULONG>(++m_cRef);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release() {
    // The new count is kept in a local because the member is gone after the delete.
    const long count = --m_cRef;
    if (count == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // An aggregating outer object may only ask for the inner IUnknown.
    if (outer && !IsEqualIID(riid, IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    HRESULT result = S_OK;
    INonDelegatingUnknown* object = nullptr;
    // An exception must not cross the COM boundary, so it is reported as a null object, hence
    // E_OUTOFMEMORY.
    try {
        object = m_pEntry->create(outer, &result);
    } catch (...) {
        object = nullptr;
    }
    if (!object) {
        return E_OUTOFMEMORY;
    }
    // The object exists although its construction reported an error; taking and dropping one
    // reference destroys it.
    if (FAILED(result)) {
        object->NonDelegatingAddRef();
        object->NonDelegatingRelease();
        return result;
    }
    // The query holds the only lasting reference; an object whose query fails
    // is destroyed again by the release.
    object->NonDelegatingAddRef();
    const HRESULT query = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return query;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    Lock(lock);
    return S_OK;
}

void CClassFactory::Lock(BOOL lock) {
    if (lock) {
        ++g_lockCount;
        return;
    }
    // An unlock without its lock must not cancel a later caller's lock.
    long count = g_lockCount.load();
    // A failed exchange reloads count, so the test against 0 is repeated. Of two unlocks racing at
    // a count of 1, one stores 0 and the other then sees 0 and stops.
    while (count > 0 && !g_lockCount.compare_exchange_weak(count, count - 1)) {
    }
}

long CClassFactory::LockCount() {
    return g_lockCount.load();
}

HRESULT GetClassObject(const CClassEntry* table, int count, REFCLSID rclsid, REFIID riid,
                       void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < count; ++i) {
        if (!IsEqualCLSID(rclsid, *table[i].clsid)) {
            continue;
        }
        auto* factory = new (std::nothrow) CClassFactory(&table[i]);
        if (!factory) {
            return E_OUTOFMEMORY;
        }
        *ppv = static_cast<IClassFactory*>(factory);
        // A factory starts with a count of 0; this reference belongs to the caller.
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
    return (CClassFactory::LockCount() <= 0 && CBaseObject::ObjectCount() == 0) ? S_OK : S_FALSE;
}

// DllMain calls this under the loader lock, so a load function must not load libraries or wait for
// other threads.
void NotifyLoad(const CClassEntry* table, int count, BOOL attach) {
    for (int i = 0; i < count; ++i) {
        if (table[i].load) {
            table[i].load(attach, table[i].clsid);
        }
    }
}
