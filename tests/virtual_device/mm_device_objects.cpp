/*
 * Answers the MMDevice calls of a virtual audio system: a client starts at the enumerator, gets
 * endpoints singly or as a collection, and from an endpoint activates an audio client or topology
 * or opens its property store. The objects share one SystemCore, which says what is plugged,
 * current or invalid. Methods that pass Enter give it the call and a flow, and return any result
 * other than S_OK unchanged; the out parameter is cleared before that, so the caller then finds it
 * empty.
 */
#include "tests/virtual_device/mm_device_objects.h"

#include "tests/virtual_device/audio_client.h"
#include "tests/virtual_device/topology_objects.h"

#include <functiondiscoverykeys_devpkey.h>

#include <cwchar>

namespace kv::vad {
namespace {

// Compares two yes-or-no answers, so capture matches capture because both sides are false. Any
// other value except eAll would pass as capture too; EnumAudioEndpoints therefore rejects such
// values before it calls this.
bool Matches(EDataFlow dataFlow, Flow flow) {
    return dataFlow == eAll || (dataFlow == eRender) == (flow == Flow::Render);
}

// The order here is the index order of GetAt, and the length is what GetCount returns. GetValue
// picks its text in a separate chain of tests, so a key added here needs a branch there, or it is
// listed but reads as empty.
const PROPERTYKEY* const kKeys[] = {
    &PKEY_Device_FriendlyName,
    &PKEY_Device_DeviceDesc,
    &PKEY_DeviceInterface_FriendlyName,
};

} // namespace

LPWSTR CoTaskString(const std::wstring& text) {
    // Counts the terminator: two characters take three wchar_t, 6 bytes on Windows. The caller
    // releases the memory with CoTaskMemFree.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy) {
        std::wmemcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

DeviceEnumerator::DeviceEnumerator(std::shared_ptr<SystemCore> core)
    : ComObject(std::move(core), ObjectKind::Enumerator) {}

HRESULT STDMETHODCALLTYPE DeviceEnumerator::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMDeviceEnumerator)) {
        *ppv = static_cast<IMMDeviceEnumerator*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE DeviceEnumerator::EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                               IMMDeviceCollection** devices) {
    if (!devices) {
        return E_POINTER;
    }
    *devices = nullptr;
    // Enter takes one flow, so eAll is passed as render. So is an invalid value, since the
    // arguments are checked only after Enter, whose failure therefore wins over E_INVALIDARG.
    const Flow flow = dataFlow == eCapture ? Flow::Capture : Flow::Render;
    if (const HRESULT hr = m_core->Enter(Call::EnumAudioEndpoints, flow); hr != S_OK) {
        return hr;
    }
    if ((dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) || stateMask == 0 ||
        (stateMask & ~static_cast<DWORD>(DEVICE_STATEMASK_ALL)) != 0) {
        return E_INVALIDARG;
    }
    return Guarded([&]() -> HRESULT {
        std::vector<std::shared_ptr<EndpointState>> endpoints;
        for (Flow f : {Flow::Render, Flow::Capture}) {
            if (!Matches(dataFlow, f)) {
                continue;
            }
            for (auto& state : m_core->Plugged(f)) {
                // An endpoint is either unplugged or active here, so a mask of
                // DEVICE_STATE_DISABLED alone is valid and yields an empty collection.
                const DWORD now =
                    m_core->IsInvalid(*state) ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE;
                if (stateMask & now) {
                    endpoints.push_back(std::move(state));
                }
            }
        }
        return HandOut(NewObject<DeviceCollection>(m_core, std::move(endpoints)), devices);
    });
}

HRESULT STDMETHODCALLTYPE DeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                                    IMMDevice** endpoint) {
    if (!endpoint) {
        return E_POINTER;
    }
    *endpoint = nullptr;
    const Flow flow = dataFlow == eCapture ? Flow::Capture : Flow::Render;
    if (const HRESULT hr = m_core->Enter(Call::GetDefaultAudioEndpoint, flow); hr != S_OK) {
        return hr;
    }
    // Unlike enumeration, eAll is refused, as one call returns one endpoint. The role is checked
    // but does not affect the choice: all three roles get the flow's current endpoint.
    if ((dataFlow != eRender && dataFlow != eCapture) ||
        (role != eConsole && role != eMultimedia && role != eCommunications)) {
        return E_INVALIDARG;
    }
    auto state = m_core->Current(flow);
    if (!state || m_core->IsInvalid(*state)) {
        return kNotFound;
    }
    return HandOut(NewObject<Device>(m_core, std::move(state)), endpoint);
}

HRESULT STDMETHODCALLTYPE DeviceEnumerator::GetDevice(LPCWSTR id, IMMDevice** device) {
    if (!id || !device) {
        return E_POINTER;
    }
    *device = nullptr;
    return Guarded([&]() -> HRESULT {
        for (Flow flow : {Flow::Render, Flow::Capture}) {
            for (auto& state : m_core->Plugged(flow)) {
                // The id must match exactly, case included. The flow that Enter needs is known
                // only from the match, so an unknown id ends in kNotFound without reaching Enter.
                if (state->id != id) {
                    continue;
                }
                if (const HRESULT hr = m_core->Enter(Call::GetDevice, flow); hr != S_OK) {
                    return hr;
                }
                // There is no IsInvalid test on this path: an invalidated endpoint that is still
                // in the Plugged list can be opened by id, and GetState then reports it as
                // unplugged.
                return HandOut(NewObject<Device>(m_core, std::move(state)), device);
            }
        }
        return kNotFound;
    });
}

HRESULT STDMETHODCALLTYPE
DeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* client) {
    // Nothing here sends a notification by itself: the test that changes the
    // device says which ones the system would send.
    return Guarded([&] { return m_core->Notifications().Register(client); });
}

HRESULT STDMETHODCALLTYPE
DeviceEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient* client) {
    // Can wait for a callback of this client that is still running, as the notification tests
    // require, so the caller must not hold anything that callback needs.
    return m_core->Notifications().Unregister(client);
}

DeviceCollection::DeviceCollection(std::shared_ptr<SystemCore> core,
                                   std::vector<std::shared_ptr<EndpointState>> endpoints)
    : ComObject(std::move(core), ObjectKind::Collection), m_endpoints(std::move(endpoints)) {}

HRESULT STDMETHODCALLTYPE DeviceCollection::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMDeviceCollection)) {
        *ppv = static_cast<IMMDeviceCollection*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE DeviceCollection::GetCount(UINT* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = 0;
    // Enter gets the first endpoint's flow, and render for an empty list, where front() would be
    // undefined. Enumeration puts render endpoints first, so a mixed list counts as render.
    const Flow flow = m_endpoints.empty() ? Flow::Render : m_endpoints.front()->flow;
    if (const HRESULT hr = m_core->Enter(Call::CollectionGetCount, flow); hr != S_OK) {
        return hr;
    }
    *count = static_cast<UINT>(m_endpoints.size());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceCollection::Item(UINT index, IMMDevice** device) {
    if (!device) {
        return E_POINTER;
    }
    *device = nullptr;
    // Checked before Enter because the flow passed there is read from the element; with two
    // endpoints, index 2 is refused without an Enter call.
    if (index >= m_endpoints.size()) {
        return E_INVALIDARG;
    }
    if (const HRESULT hr = m_core->Enter(Call::CollectionItem, m_endpoints[index]->flow);
        hr != S_OK) {
        return hr;
    }
    return HandOut(NewObject<Device>(m_core, m_endpoints[index]), device);
}

Device::Device(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state)
    : ComObject(std::move(core), ObjectKind::Device), m_state(std::move(state)) {}

HRESULT STDMETHODCALLTYPE Device::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // IUnknown is always answered through IMMDevice: the class has two interface bases, so a
    // direct cast to IUnknown would be ambiguous, and COM identity needs the same pointer each
    // time.
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMDevice)) {
        *ppv = static_cast<IMMDevice*>(this);
    } else if (riid == __uuidof(IMMEndpoint)) {
        *ppv = static_cast<IMMEndpoint*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    const bool client = iid == __uuidof(IAudioClient);
    const bool topology = iid == __uuidof(IDeviceTopology);
    // Anything but a topology request is passed to Enter as ActivateAudioClient, unsupported
    // interfaces included.
    if (const HRESULT hr = m_core->Enter(
            topology ? Call::ActivateTopology : Call::ActivateAudioClient, m_state->flow);
        hr != S_OK) {
        return hr;
    }
    // Comes before the interface is judged, so on an invalidated device an unsupported iid gets
    // AUDCLNT_E_DEVICE_INVALIDATED and not E_NOINTERFACE.
    if (m_core->IsInvalid(*m_state)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    if (client) {
        return HandOut(NewObject<AudioClient>(m_core, m_state),
                       reinterpret_cast<IAudioClient**>(ppv));
    }
    if (topology) {
        return CreateEndpointTopology(m_core, m_state->flow,
                                      reinterpret_cast<IDeviceTopology**>(ppv));
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE Device::OpenPropertyStore(DWORD access, IPropertyStore** store) {
    if (!store) {
        return E_POINTER;
    }
    *store = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::OpenPropertyStore, m_state->flow); hr != S_OK) {
        return hr;
    }
    // STGM_READ is 0 and so cannot be tested as a bit; an access without the two write bits counts
    // as read.
    if ((access & (STGM_WRITE | STGM_READWRITE)) != 0) {
        return E_ACCESSDENIED;
    }
    return HandOut(NewObject<PropertyStore>(m_core, m_state->flow), store);
}

HRESULT STDMETHODCALLTYPE Device::GetId(LPWSTR* id) {
    if (!id) {
        return E_POINTER;
    }
    *id = nullptr;
    if (const HRESULT hr = m_core->Enter(Call::DeviceGetId, m_state->flow); hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        *id = CoTaskString(m_state->id);
        return *id ? S_OK : E_OUTOFMEMORY;
    });
}

// Uses the same two-way mapping as EnumAudioEndpoints, but at the time of the call: a device
// enumerated as active reads as unplugged once its endpoint is invalid.
HRESULT STDMETHODCALLTYPE Device::GetState(DWORD* state) {
    if (!state) {
        return E_POINTER;
    }
    *state = 0;
    if (const HRESULT hr = m_core->Enter(Call::DeviceGetState, m_state->flow); hr != S_OK) {
        return hr;
    }
    *state = m_core->IsInvalid(*m_state) ? DEVICE_STATE_UNPLUGGED : DEVICE_STATE_ACTIVE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Device::GetDataFlow(EDataFlow* dataFlow) {
    if (!dataFlow) {
        return E_POINTER;
    }
    *dataFlow = m_state->flow == Flow::Render ? eRender : eCapture;
    return S_OK;
}

PropertyStore::PropertyStore(std::shared_ptr<SystemCore> core, Flow flow)
    : ComObject(std::move(core), ObjectKind::PropertyStore), m_flow(flow) {}

HRESULT STDMETHODCALLTYPE PropertyStore::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IPropertyStore)) {
        *ppv = static_cast<IPropertyStore*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE PropertyStore::GetCount(DWORD* count) {
    if (!count) {
        return E_POINTER;
    }
    *count = static_cast<DWORD>(sizeof(kKeys) / sizeof(kKeys[0]));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PropertyStore::GetAt(DWORD index, PROPERTYKEY* key) {
    if (!key) {
        return E_POINTER;
    }
    if (index >= sizeof(kKeys) / sizeof(kKeys[0])) {
        return E_INVALIDARG;
    }
    *key = *kKeys[index];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
    if (!value) {
        return E_POINTER;
    }
    // Makes the value VT_EMPTY first, so the caller can clear it whichever way the call ends.
    PropVariantInit(value);
    if (const HRESULT hr = m_core->Enter(Call::PropertyGetValue, m_flow); hr != S_OK) {
        return hr;
    }
    return Guarded([&]() -> HRESULT {
        const std::wstring name = m_core->Endpoint(m_flow).friendlyName;
        std::wstring text;
        if (IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) {
            text = name;
        } else if (IsEqualPropertyKey(key, PKEY_Device_DeviceDesc)) {
            text = m_flow == Flow::Render ? L"Speakers" : L"Microphone";
        } else if (IsEqualPropertyKey(key, PKEY_DeviceInterface_FriendlyName)) {
            text = L"Korvan Virtual HD Audio";
        } else {
            // An unknown key is an empty value, not an error.
            return S_OK;
        }
        // The type is set only once the string exists: after a failed allocation the value is
        // still VT_EMPTY, and PropVariantClear has nothing to free.
        value->pwszVal = CoTaskString(text);
        if (!value->pwszVal) {
            return E_OUTOFMEMORY;
        }
        value->vt = VT_LPWSTR;
        return S_OK;
    });
}

// The store is read-only, in line with OpenPropertyStore refusing write access; both writing
// methods fail whatever they are given.
HRESULT STDMETHODCALLTYPE PropertyStore::SetValue(REFPROPERTYKEY, REFPROPVARIANT) {
    return STG_E_ACCESSDENIED;
}

HRESULT STDMETHODCALLTYPE PropertyStore::Commit() {
    return STG_E_ACCESSDENIED;
}

} // namespace kv::vad
