#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

// The inner IUnknown of an aggregatable object: the same slot layout as
// IUnknown, so an object's own INonDelegatingUnknown can serve as its
// controlling IUnknown when it is not aggregated.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Counts live COM objects, for DllCanUnloadNow. Factories are not counted.
class CBaseObject {
public:
    explicit CBaseObject(const wchar_t* name);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static long ObjectCount();

private:
    const wchar_t* m_name;
};

// Reference-counting base of every COM object the server creates. Counts
// change atomically: hosts release driver objects from whatever thread.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    CUnknown(const wchar_t* name, IUnknown* outer);
    virtual ~CUnknown() = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // Stores `unknown` in `ppv` and adds a reference through it.
    static HRESULT GetInterface(IUnknown* unknown, void** ppv);

protected:
    IUnknown* GetOwner() const { return m_pUnknown; }
    // Runs when the last reference is released. An object whose threads may
    // still use it can decline to be freed.
    virtual void FinalRelease() { delete this; }

private:
    IUnknown* const m_pUnknown;
    std::atomic<long> m_cRef{0};
};
