// Endpoint changes under a running driver: what init watches, how the host
// is asked to reset, and what start and init do once the endpoints changed.

#include "driver/korvan_asio2.h"

#include "log/hresult_name.h"
#include "log/log_macro.h"

#include <cstdio>
#include <new>

namespace {

constexpr const char* kName = "KorvanASIO2::DeviceChanges";

std::wstring EndpointId(IMMDevice* device) {
    kv::CoTaskMemPtr<wchar_t> id;
    if (!device || FAILED(device->GetId(id.Receive())) || !id.Get()) {
        return {};
    }
    return id.Get();
}

} // namespace

void KorvanASIO2::WatchEndpoints() {
    UnwatchEndpoints();
    m_bEndpointLost.store(false);
    try {
        CEndpointNotifications::Watched watched;
        watched.renderId = EndpointId(m_session.outputDevice.Get());
        watched.captureId = EndpointId(m_session.inputDevice.Get());
        watched.renderInUse = static_cast<bool>(m_session.outputClient);
        watched.captureInUse = static_cast<bool>(m_session.inputClient);
        watched.capture = m_hostPolicy.RecordsInput();
        m_pEndpointChanges = CEndpointNotifications::Create(std::move(watched));
    } catch (const std::bad_alloc&) {
        m_pEndpointChanges.Reset();
    }
    // Without the record a stream that dies still ends its thread and makes
    // start refuse; only the host is not asked to reset.
    if (!m_pEndpointChanges || !m_session.enumerator) {
        KV_LOG(kName, "endpoint changes not watched");
        return;
    }
    const HRESULT hr =
        m_session.enumerator->RegisterEndpointNotificationCallback(m_pEndpointChanges.Get());
    m_bWatchingEndpoints = SUCCEEDED(hr);
    KV_LOG(kName, "RegisterEndpointNotificationCallback hr=%x%s", static_cast<unsigned>(hr),
           kv::log::HresultSuffix(hr));
}

void KorvanASIO2::UnwatchEndpoints() {
    // Before the streams go: a notification meanwhile only reaches the
    // record, which lives as long as anything holds it.
    if (m_bWatchingEndpoints && m_session.enumerator && m_pEndpointChanges) {
        m_session.enumerator->UnregisterEndpointNotificationCallback(m_pEndpointChanges.Get());
    }
    m_bWatchingEndpoints = false;
    m_pEndpointChanges.Reset();
}

bool KorvanASIO2::EndpointsStale() const {
    return m_bEndpointLost.load() || (m_pEndpointChanges && m_pEndpointChanges->Stale());
}

bool KorvanASIO2::CloseStaleStreams() {
    disposeBuffers();
    if (StreamingThreadRunning()) {
        return false;
    }
    UnwatchEndpoints();
    m_session.Close();
    m_bEndpointLost.store(false);
    SetErrorMessage("");
    m_bInitialized = false;
    KV_LOG(kName, "streams closed for new endpoints");
    return true;
}

void KorvanASIO2::StartResetRequests() {
    if (!m_pEndpointChanges || !m_pPrepared) {
        return;
    }
    if (!m_pPrepared->StartResetRequests(m_pEndpointChanges.Get())) {
        KV_LOG(kName, "no reset messenger");
    }
}

bool KorvanASIO2::RefuseStartForLostEndpoint() {
    const bool lost =
        m_bEndpointLost.load() || (m_pEndpointChanges && m_pEndpointChanges->EndpointLost());
    if (!lost) {
        return false;
    }
    SetErrorMessage("The audio device was removed or disabled; reset the driver.");
    KV_LOG(kName, "endpoint lost, start refused");
    // A host that started instead of resetting is asked once more.
    if (m_pEndpointChanges) {
        m_pEndpointChanges->RequestReset();
    }
    return true;
}

bool KorvanASIO2::StreamEndpointGone(IAudioClient* clock) const {
    if (m_pEndpointChanges && m_pEndpointChanges->EndpointLost()) {
        return true;
    }
    // Asked only while the clock is silent: a device that went away stops
    // signalling and may never say so through a buffer call.
    UINT32 padding = 0;
    return clock && clock->GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED;
}

void KorvanASIO2::EndStreamForLostEndpoint() {
    KV_LOG(kName, "device invalidated, streaming ends");
    m_bEndpointLost.store(true);
    if (m_pEndpointChanges) {
        m_pEndpointChanges->RecordEndpointLost();
    }
}
