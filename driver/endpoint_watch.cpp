/*
 * Ties a session's endpoints to a notification record and answers whether they are still there.
 * Watch builds the record and registers it, and Unwatch undoes both on the same enumerator. A loss
 * can arrive by two routes, the record filled by system notifications and m_lost set by
 * RecordStreamLost, so the queries combine them and still work without a record.
 */
#include "driver/endpoint_watch.h"

#include "driver/session.h"
#include "log/hresult_name.h"
#include "log/log_macro.h"

#include <new>
#include <string>

namespace {

constexpr const char* kName = "KorvanASIO2::DeviceChanges";

// Gives an empty string when there is no device or its id can't be read; the watched ids use that
// for a direction without an endpoint.
std::wstring EndpointId(IMMDevice* device) {
    kv::CoTaskMemPtr<wchar_t> id;
    if (!device || FAILED(device->GetId(id.Receive())) || !id.Get()) {
        return {};
    }
    return id.Get();
}

} // namespace

void EndpointWatch::Watch(const Session& session, bool capture) {
    // Must come before m_record is replaced: unregistering needs the old record's pointer.
    Unwatch(session.enumerator.Get());
    m_lost.store(false);
    try {
        CEndpointNotifications::Watched watched;
        watched.renderId = EndpointId(session.outputDevice.Get());
        watched.captureId = EndpointId(session.inputDevice.Get());
        watched.renderInUse = static_cast<bool>(session.outputClient);
        watched.captureInUse = static_cast<bool>(session.inputClient);
        watched.capture = capture;
        m_record = CEndpointNotifications::Create(std::move(watched));
    } catch (const std::bad_alloc&) {
        m_record.Reset();
    }
    // Without the record a stream that dies still ends its thread and makes
    // start refuse; only the host is not asked to reset.
    if (!m_record || !session.enumerator) {
        KV_LOG(kName, "endpoint changes not watched");
        return;
    }
    const HRESULT hr = session.enumerator->RegisterEndpointNotificationCallback(m_record.Get());
    // On failure the record stays, so a loss found by a stream can still reach it; only Unwatch's
    // unregister call is skipped.
    m_watching = SUCCEEDED(hr);
    KV_LOG(kName, "RegisterEndpointNotificationCallback hr=%x%s", static_cast<unsigned>(hr),
           kv::log::HresultSuffix(hr));
}

// Leaves m_lost as it is, so a recorded loss outlasts the record until ForgetLoss or the next
// Watch.
void EndpointWatch::Unwatch(IMMDeviceEnumerator* enumerator) {
    if (m_watching && enumerator && m_record) {
        enumerator->UnregisterEndpointNotificationCallback(m_record.Get());
    }
    m_watching = false;
    m_record.Reset();
}

bool EndpointWatch::Stale() const {
    return m_lost.load() || (m_record && m_record->Stale());
}

bool EndpointWatch::EndpointLost() const {
    return m_lost.load() || (m_record && m_record->EndpointLost());
}

bool EndpointWatch::StreamEndpointGone(IAudioClient* clock) const {
    if (SystemReportsLoss()) {
        return true;
    }
    // Asked only while the clock is silent: a device that went away stops
    // signalling and may never say so through a buffer call.
    UINT32 padding = 0;
    // Any other result, failures included, counts as the endpoint still being there, as does a
    // null clock.
    return clock && clock->GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED;
}

void EndpointWatch::RecordStreamLost() {
    KV_LOG(kName, "device invalidated, streaming ends");
    m_lost.store(true);
    if (m_record) {
        m_record->RecordEndpointLost();
    }
}

bool EndpointWatch::RequestReset() {
    if (!m_record) {
        return false;
    }
    m_record->RequestReset();
    return true;
}
