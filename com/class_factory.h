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
    // What LockServer does, for the server's own code.
    static void Lock(BOOL lock);

private:
    const CClassEntry* const m_pEntry;
    std::atomic<long> m_cRef{0};
};

// Keeps the server loaded while the DLL's code is still on the stack of a call
// in which a host may release the last object and then free unused
// libraries (a modal dialog, a callback into the host): DllCanUnloadNow
// answers S_FALSE until it goes.
class CServerLock {
public:
    CServerLock() { CClassFactory::Lock(TRUE); }
    ~CServerLock() { CClassFactory::Lock(FALSE); }
    CServerLock(const CServerLock&) = delete;
    CServerLock& operator=(const CServerLock&) = delete;
};

// The bodies of the DLL's exports, over a class table.
HRESULT GetClassObject(const CClassEntry* table, int count, REFCLSID rclsid, REFIID riid,
                       void** ppv);
HRESULT CanUnloadNow();
void NotifyLoad(const CClassEntry* table, int count, BOOL attach);
