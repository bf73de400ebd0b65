// Endpoint changes under a running driver: how the host is asked to reset,
// and what start and init do once the endpoints changed. The watch itself is
// driver/endpoint_watch.cpp.

#include "driver/korvan_asio2.h"

#include "log/log_macro.h"

namespace {

constexpr const char* kName = "KorvanASIO2::DeviceChanges";

} // namespace

bool KorvanASIO2::CloseStaleStreams() {
    disposeBuffers();
    if (StreamingThreadRunning()) {
        return false;
    }
    m_endpointWatch.Unwatch(m_session.enumerator.Get());
    m_session.Close();
    m_endpointWatch.ForgetLoss();
    SetErrorMessage("");
    m_bInitialized = false;
    KV_LOG(kName, "streams closed for new endpoints");
    return true;
}

void KorvanASIO2::StartResetRequests() {
    if (!m_endpointWatch.Record() || !m_pPrepared) {
        return;
    }
    if (!m_pPrepared->StartResetRequests(m_endpointWatch.Record())) {
        KV_LOG(kName, "no reset messenger");
    }
}

bool KorvanASIO2::RefuseStartForLostEndpoint() {
    if (!m_endpointWatch.EndpointLost()) {
        return false;
    }
    SetErrorMessage("The audio device was removed or disabled; reset the driver.");
    KV_LOG(kName, "endpoint lost, start refused");
    // A host that started instead of resetting is asked once more.
    m_endpointWatch.RequestReset();
    return true;
}
