#pragma once

#include "com/unknown.h"

// One creatable class of the server.
struct CClassEntry {
    const wchar_t* name;
    const CLSID* clsid;
    // Returns the new object's inner IUnknown, or null without memory.
    INonDelegatingUnknown* (*create)(IUnknown* outer, HRESULT* result);
    // Optional: called with 1 on process attach and 0 on detach.
    void (*load)(BOOL attach, const CLSID* clsid);
};

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const CClassEntry* entry) : m_pEntry(entry) {}
    virtual ~CClassFactory() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    static long LockCount();

private:
    const CClassEntry* const m_pEntry;
    std::atomic<long> m_cRef{0};
};

// The bodies of the DLL's exports, over a class table.
HRESULT GetClassObject(const CClassEntry* table, int count, REFCLSID rclsid, REFIID riid,
                       void** ppv);
HRESULT CanUnloadNow();
void NotifyLoad(const CClassEntry* table, int count, BOOL attach);
