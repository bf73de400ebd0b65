/*
 * Checks the system's endpoint callbacks against the ids and flags fixed at creation, and turns
 * those that matter into atomic flags plus an event. Default changes and losses both end in
 * Record, which marks the streams stale and a reset due; a loss also marks the endpoint lost.
 * Stale and lost are never cleared, so newly opened streams need a new object, while TakeResetDue
 * clears its flag as it reads it.
 */
#include "driver/endpoint_notifications.h"

#include <new>

namespace {

// The same endpoint, or both none.
bool SameEndpoint(LPCWSTR id, const std::wstring& ours) {
    return id ? ours == id : ours.empty();
}

} // namespace

kv::ComPtr<CEndpointNotifications> CEndpointNotifications::Create(Watched watched) {
    kv::ComPtr<CEndpointNotifications> made;
    try {
        made = kv::ComPtr<CEndpointNotifications>::Share(
            new CEndpointNotifications(std::move(watched)));
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (!made->m_changed) {
        made.Reset();
    }
    return made;
}

CEndpointNotifications::CEndpointNotifications(Watched watched)
    : CUnknown(L"CEndpointNotifications", nullptr), m_watched(std::move(watched)),
      m_changed(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::QueryInterface(REFIID riid, void** ppv) {
    return GetOwner()->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CEndpointNotifications::AddRef() {
    return GetOwner()->AddRef();
}

ULONG STDMETHODCALLTYPE CEndpointNotifications::Release() {
    return GetOwner()->Release();
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::NonDelegatingQueryInterface(REFIID riid,
                                                                              void** ppv) {
    if (!ppv) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, __uuidof(IMMNotificationClient))) {
        return GetInterface(static_cast<IMMNotificationClient*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                                         LPCWSTR id) {
    // The driver opens the console defaults; the system tells each role
    // apart, so the other roles' notices of the same change are passed over.
    if (role != eConsole) {
        return S_OK;
    }
    // With render id A, a new default B makes the object stale but not lost, as A itself may still
    // be working; a later return to A records nothing and leaves it stale.
    if ((flow == eRender && m_watched.render && !SameEndpoint(id, m_watched.renderId)) ||
        (flow == eCapture && m_watched.capture && !SameEndpoint(id, m_watched.captureId))) {
        Record(false);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::OnDeviceStateChanged(LPCWSTR id, DWORD state) {
    // Disabled, unplugged and not present all count as a loss, and a return to active does not
    // undo it.
    if (state != DEVICE_STATE_ACTIVE && InUse(id)) {
        Record(true);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::OnDeviceAdded(LPCWSTR) {
    // An endpoint plugged in matters once it becomes the default, which the
    // system tells separately.
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::OnDeviceRemoved(LPCWSTR id) {
    if (InUse(id)) {
        Record(true);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CEndpointNotifications::OnPropertyValueChanged(LPCWSTR,
                                                                         const PROPERTYKEY) {
    return S_OK;
}

void CEndpointNotifications::RecordEndpointLost() {
    Record(true);
}

void CEndpointNotifications::RequestReset() {
    m_resetDue.store(true);
    SetEvent(m_changed.Get());
}

bool CEndpointNotifications::TakeResetDue() {
    // Read and clear are one step, so a change recorded just after is kept for the next call;
    // several changes before a call merge into one request.
    return m_resetDue.exchange(false);
}

bool CEndpointNotifications::InUse(LPCWSTR id) const {
    return id && ((m_watched.renderInUse && m_watched.renderId == id) ||
                  (m_watched.captureInUse && m_watched.captureId == id));
}

// The flags are set before the event, so a thread it wakes finds them; lost goes first, so whoever
// takes the reset also sees the loss behind it.
void CEndpointNotifications::Record(bool lost) {
    if (lost) {
        m_lost.store(true);
    }
    m_stale.store(true);
    m_resetDue.store(true);
    SetEvent(m_changed.Get());
}
