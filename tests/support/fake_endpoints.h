/*
 * Stands in for the system's source of audio endpoint enumerators, for tests of the driver's
 * reference counting. A successful CreateEnumerator makes a new enumerator, adds the caller's
 * reference and hands out the pointer, while the source keeps the object itself. Its count
 * therefore stays readable after the caller has released it: 0 means balanced, above 0 a leak. The
 * source must outlive whoever still holds one of its enumerators.
 */
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include "wasapi/endpoint_source.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kv::test {

// An endpoint enumerator that only counts its references: enough for the
// driver's lifecycle, which never asks it for endpoints on its own.
class CountingEnumerator : public IMMDeviceEnumerator {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IMMDeviceEnumerator))) {
            *ppv = static_cast<IMMDeviceEnumerator*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    // Reaching 0 deletes nothing, because the source's unique_ptr owns the object. One Release too
    // many leaves m_refs at -1.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD,
                                                 IMMDeviceCollection** devices) override {
        *devices = nullptr;
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole,
                                                      IMMDevice** endpoint) override {
        *endpoint = nullptr;
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** device) override {
        *device = nullptr;
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

    // Static storage in the tests, so the count starts at 0 and a leak shows.
    std::atomic<long> m_refs{0};
};

class FakeEndpointSource : public kv::wasapi::IEndpointSource {
public:
    HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) override {
        ++m_calls;
        *enumerator = nullptr;
        // A test sets m_result to a failure code to make creation fail; the call is still counted
        // and the caller gets a null pointer.
        if (FAILED(m_result)) {
            return m_result;
        }
        m_enumerators.push_back(std::make_unique<CountingEnumerator>());
        m_enumerators.back()->AddRef();
        *enumerator = m_enumerators.back().get();
        return S_OK;
    }

    HRESULT m_result = S_OK;
    int m_calls = 0;
    // Held by pointer so that the enumerators stay where they are when the vector grows.
    std::vector<std::unique_ptr<CountingEnumerator>> m_enumerators;
};

} // namespace kv::test
