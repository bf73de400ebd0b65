/*
 * Keeps the registered notification clients, calls them one after another on a thread made for
 * each notice, and counts what they do against the rules. m_mutex guards the list, the in-flight
 * marker and the counters, but is not held during a callback, so a client can call Register or
 * Unregister from inside one. Delivery sets the marker before each call and clears it afterwards;
 * Unregister waits on that marker.
 */
#include "tests/virtual_device/endpoint_notifications.h"

#include <algorithm>
#include <chrono>

namespace kv::vad {
namespace {

// Longer than any callback that only records and signals takes, even on a
// busy machine.
constexpr auto kBlockingCallback = std::chrono::milliseconds(250);
// Unregistering waits for a running callback at most this long.
constexpr auto kUnregisterWait = std::chrono::milliseconds(5000);

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), the documented E_NOTFOUND.
constexpr HRESULT kNotRegistered = static_cast<HRESULT>(0x80070490L);

void Call(IMMNotificationClient* client, const EndpointNotice& notice) {
    const wchar_t* id = notice.hasId ? notice.id.c_str() : nullptr;
    switch (notice.kind) {
    case EndpointNotice::Kind::DefaultChanged:
        client->OnDefaultDeviceChanged(notice.flow, notice.role, id);
        break;
    case EndpointNotice::Kind::StateChanged:
        client->OnDeviceStateChanged(id, notice.state);
        break;
    case EndpointNotice::Kind::Added:
        client->OnDeviceAdded(id);
        break;
    case EndpointNotice::Kind::Removed:
        client->OnDeviceRemoved(id);
        break;
    }
}

} // namespace

NotificationHub::~NotificationHub() = default;

// A client registered twice is listed and called twice, and each Unregister removes one entry.
HRESULT NotificationHub::Register(IMMNotificationClient* client) {
    if (!client) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.push_back(client);
    return S_OK;
}

HRESULT NotificationHub::Unregister(IMMNotificationClient* client) {
    if (!client) {
        return E_POINTER;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = std::find(m_clients.begin(), m_clients.end(), client);
    if (found == m_clients.end()) {
        return kNotRegistered;
    }
    // Erased before the wait, so that a delivery in progress skips this entry instead of starting
    // another call to it.
    m_clients.erase(found);
    // Copied under the lock but run after unlocking: a hook that calls Registered, for example,
    // would otherwise lock m_mutex a second time.
    const std::function<void()> hook = m_unregisterHook;
    if (m_inFlight == client && m_notifyingThread == std::this_thread::get_id()) {
        // The system would wait here for ever; the device counts it instead.
        ++m_violations.unregisterInsideCallback;
    } else {
        // The wait gives up m_mutex, which the delivering thread needs in order to clear
        // m_inFlight.
        m_idle.wait_for(lock, kUnregisterWait, [&] { return m_inFlight != client; });
    }
    lock.unlock();
    if (hook) {
        hook();
    }
    return S_OK;
}

void NotificationHub::SetUnregisterHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unregisterHook = std::move(hook);
}

// The join keeps `notice` alive for the lambda's reference. Must not be called from a callback:
// the new thread would wait for m_deliveryMutex, held by the delivery that is waiting for that
// callback.
void NotificationHub::Deliver(const EndpointNotice& notice) {
    std::thread notifying([&] { DeliverOnThisThread(notice); });
    notifying.join();
}

void NotificationHub::DeliverOnThisThread(const EndpointNotice& notice) {
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    std::vector<IMMNotificationClient*> clients;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Iterating over a copy lets the list change during the calls; a client added meanwhile
        // does not get this notice.
        clients = m_clients;
    }
    for (IMMNotificationClient* client : clients) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // One that unregistered meanwhile is no longer called.
            if (std::find(m_clients.begin(), m_clients.end(), client) == m_clients.end()) {
                continue;
            }
            // Set under the same lock as the check above. Otherwise Unregister could slip in
            // between, see nothing in flight and return just before the call begins.
            m_inFlight = client;
            m_notifyingThread = std::this_thread::get_id();
        }
        const auto begin = std::chrono::steady_clock::now();
        Call(client, notice);
        const bool blocked = std::chrono::steady_clock::now() - begin > kBlockingCallback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inFlight = nullptr;
            m_notifyingThread = std::thread::id();
            if (blocked) {
                ++m_violations.blockingCallbacks;
            }
        }
        m_idle.notify_all();
    }
}

std::size_t NotificationHub::Registered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clients.size();
}

NotificationViolations NotificationHub::Violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

} // namespace kv::vad
