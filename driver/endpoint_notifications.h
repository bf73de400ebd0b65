#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <string>

#include "com/unknown.h"
#include "platform/com_ptr.h"
#include "platform/unique_handle.h"

// What the driver learns about the endpoints its streams were opened on:
// the system's endpoint notifications, and a stream that found its device
// gone. The notifying thread is the system's: a callback only compares the
// endpoint ids it was made with (fixed before registration, so nothing here
// needs a lock), sets a flag and signals an event, and returns. It holds no
// reference to the driver, so neither keeps the other alive, and a
// notification that arrives while the driver is being destroyed finds this
// object alive for as long as it is registered.
class CEndpointNotifications final : public IMMNotificationClient, public CUnknown {
public:
    // The endpoints in use (empty: that direction has none) and whether the
    // default of each direction matters to the driver.
    struct Watched {
        // The default endpoints init found, and whether a stream runs on each.
        std::wstring renderId;
        std::wstring captureId;
        bool renderInUse = false;
        bool captureInUse = false;
        // Whether a new default of the direction is one the driver would open.
        bool render = true;
        bool capture = true;
    };

    // None when out of memory or without an event.
    static kv::ComPtr<CEndpointNotifications> Create(Watched watched);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override;

    // A stream reported its device invalidated: as a removal of it.
    void RecordEndpointLost();
    // Asks for one more reset request, for a host that started after one.
    void RequestReset();

    // True once per change since the last call: the host is to be asked to
    // reset.
    bool TakeResetDue();
    // An endpoint in use was removed or disabled, or its stream is dead.
    bool EndpointLost() const { return m_lost.load(); }
    // Something changed since the streams were opened: an init would now
    // open other endpoints, or none.
    bool Stale() const { return m_stale.load(); }
    // Set (auto-reset) at every change recorded.
    HANDLE ChangeEvent() const { return m_changed.Get(); }

private:
    explicit CEndpointNotifications(Watched watched);
    ~CEndpointNotifications() override = default;

    bool InUse(LPCWSTR id) const;
    void Record(bool lost);

    const Watched m_watched;
    std::atomic<bool> m_resetDue{false};
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_stale{false};
    kv::UniqueHandle m_changed;
};
