#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <atomic>

#include "platform/com_ptr.h"
#include "driver/endpoint_notifications.h"

class Session;

// The driver's watch over the endpoints its streams were opened on: the
// record the system's notifications fill, whether it is registered, and a
// stream found dead. Registration and release run on host calls; the
// streaming thread only asks and records a loss.
class EndpointWatch {
public:
    EndpointWatch() = default;
    EndpointWatch(const EndpointWatch&) = delete;
    EndpointWatch& operator=(const EndpointWatch&) = delete;

    // Registers on the session's enumerator for the endpoints it found, a
    // loss recorded before forgotten; `capture`: a new default capture
    // endpoint is one the driver would open.
    void Watch(const Session& session, bool capture);
    // Before any stream or the enumerator is released, with the enumerator
    // the registration was made on (the watch holds no reference to it): a
    // notification meanwhile only reaches the record, which lives as long as
    // anything holds it.
    void Unwatch(IMMDeviceEnumerator* enumerator);
    // The endpoints changed since the streams were opened.
    bool Stale() const;
    // An endpoint in use is gone (the system said so, or a stream found it).
    bool EndpointLost() const;
    // Streaming thread: whether the endpoints are gone (the system said so,
    // or `clock`, silent, answers invalidated); and the record when they are.
    bool StreamEndpointGone(IAudioClient* clock) const;
    // The record heard of an endpoint in use removed or disabled.
    bool SystemReportsLoss() const { return m_record && m_record->EndpointLost(); }
    void RecordStreamLost();
    // The loss is over with the streams that had it.
    void ForgetLoss() { m_lost.store(false); }
    // Asks the record's reset thread for one more reset request; false
    // without a record.
    bool RequestReset();

    // The record, for the reset messenger of the host's buffers; none when
    // it could not be made.
    CEndpointNotifications* Record() const { return m_record.Get(); }
    bool Watching() const { return m_watching; }
    bool LossRecorded() const { return m_lost.load(); }

private:
    kv::ComPtr<CEndpointNotifications> m_record;
    bool m_watching = false;
    std::atomic<bool> m_lost{false};
};
