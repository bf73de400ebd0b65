// The COM server that stands in for the system's endpoint enumerator, so that
// a driver loaded by a host through COM runs on the virtual device unchanged.

#include "tests/virtual_device/mm_device_objects.h"
#include "tests/virtual_device/server/server_core.h"
#include "tests/virtual_device/server/server_registration.h"
#include "tests/virtual_device/system_core.h"

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>

namespace {

HMODULE g_module = nullptr;
std::atomic<long> g_serverLocks{0};

class EnumeratorFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The factory is static; it counts as a lock while referenced.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_serverLocks); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_serverLocks); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        return kv::vad::Guarded([&]() -> HRESULT {
            IMMDeviceEnumerator* enumerator = nullptr;
            const HRESULT hr = kv::vad::HandOut(
                kv::vad::NewObject<kv::vad::DeviceEnumerator>(kv::vad::ServerCore()), &enumerator);
            if (FAILED(hr)) {
                return hr;
            }
            const HRESULT query = enumerator->QueryInterface(riid, ppv);
            enumerator->Release();
            return query;
        });
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++g_serverLocks;
        } else {
            --g_serverLocks;
        }
        return S_OK;
    }
};

EnumeratorFactory g_factory;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (clsid != __uuidof(MMDeviceEnumerator)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return g_serverLocks == 0 && kv::vad::SystemCore::ProcessLiveObjects() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return kv::vad::RegisterEnumeratorServer(g_module);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return kv::vad::UnregisterEnumeratorServer();
}

// Live objects of the server in this process, for tests that check a driver
// leaked nothing from the device it was given through COM.
extern "C" LONG STDAPICALLTYPE KvVirtualAudioLiveObjects() {
    return kv::vad::SystemCore::ProcessLiveObjects();
}
