#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::vad {

// One IMMNotificationClient call, as a test asks the device to send it.
struct EndpointNotice {
    enum class Kind { DefaultChanged, StateChanged, Added, Removed };
    Kind kind = Kind::DefaultChanged;
    EDataFlow flow = eRender; // DefaultChanged only
    ERole role = eConsole;    // DefaultChanged only
    // The endpoint's id; for DefaultChanged, none when the flow has no
    // default endpoint any more.
    std::wstring id;
    bool hasId = true;
    DWORD state = DEVICE_STATE_ACTIVE; // StateChanged only
};

// What the registered clients did against the documented rules.
struct NotificationViolations {
    // UnregisterEndpointNotificationCallback from inside a callback (on the
    // system a deadlock).
    unsigned unregisterInsideCallback = 0;
    // Callbacks that held the notifying thread longer than a nonblocking
    // callback can.
    unsigned blockingCallbacks = 0;
};

// The endpoint notification registrations of one device, as documented:
// registering and unregistering neither add nor release a reference (the
// client keeps its object alive until it has unregistered), callbacks come on
// a thread of the device's own, never the registering one, and unregistering
// returns only once no callback to that client is still running, so that the
// client may release its object right after it.
class NotificationHub {
public:
    NotificationHub() = default;
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    HRESULT Register(IMMNotificationClient* client);
    // E_NOTFOUND for a client that is not registered.
    HRESULT Unregister(IMMNotificationClient* client);

    // Calls every registered client on a notifying thread and returns once
    // all of them have returned.
    void Deliver(const EndpointNotice& notice);

    // Runs at every successful unregistration, before it returns: for tests
    // that look at what else was alive then.
    void SetUnregisterHook(std::function<void()> hook);

    std::size_t Registered() const;
    NotificationViolations Violations() const;

private:
    void DeliverOnThisThread(const EndpointNotice& notice);

    // The system notifies one change at a time.
    std::mutex m_deliveryMutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<IMMNotificationClient*> m_clients;
    IMMNotificationClient* m_inFlight = nullptr;
    std::thread::id m_notifyingThread;
    NotificationViolations m_violations;
    std::function<void()> m_unregisterHook;
};

} // namespace kv::vad
