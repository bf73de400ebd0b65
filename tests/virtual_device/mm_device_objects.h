/*
 * Declares the COM objects through which a client reaches the virtual device's endpoints.
 * DeviceEnumerator is the way in: it hands out a DeviceCollection or a Device, a collection makes
 * a new Device per request, and a Device opens a PropertyStore. Each object takes the shared
 * SystemCore, so they all answer from the same device state.
 */
#pragma once

#include "tests/virtual_device/com_object.h"

#include <windows.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <memory>
#include <vector>

namespace kv::vad {

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    explicit DeviceEnumerator(std::shared_ptr<SystemCore> core);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override;
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                      IMMDevice** endpoint) override;
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override;
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;

private:
    // Private, as in the other classes here: outside code can neither delete the object nor put it
    // on the stack.
    ~DeviceEnumerator() override = default;
};

// A list fixed when it is built: the count and the indexes stay as they were, though the state of
// an endpoint in it may change.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
public:
    DeviceCollection(std::shared_ptr<SystemCore> core,
                     std::vector<std::shared_ptr<EndpointState>> endpoints);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override;

private:
    ~DeviceCollection() override = default;
    std::vector<std::shared_ptr<EndpointState>> m_endpoints;
};

// One endpoint behind two interfaces. Two Device objects for the same endpoint are separate COM
// objects over one shared state.
class Device final : public ComObject<IMMDevice, IMMEndpoint> {
public:
    Device(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsCtx, PROPVARIANT* activationParams,
                                       void** ppv) override;
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override;
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override;
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* dataFlow) override;

private:
    ~Device() override = default;
    // Keeps the endpoint's state alive and bound to this object, so GetId still returns the old id
    // after the default has changed.
    std::shared_ptr<EndpointState> m_state;
};

class PropertyStore final : public ComObject<IPropertyStore> {
public:
    PropertyStore(std::shared_ptr<SystemCore> core, Flow flow);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override;
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override;
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override;
    HRESULT STDMETHODCALLTYPE Commit() override;

private:
    ~PropertyStore() override = default;
    const Flow m_flow;
};

// Allocates a copy of `text` with CoTaskMemAlloc; null when out of memory.
LPWSTR CoTaskString(const std::wstring& text);

} // namespace kv::vad
