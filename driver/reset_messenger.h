#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/unique_handle.h"

class CEndpointNotifications;

// The thread that asks the host to reset when the endpoints changed, for as
// long as the host has buffers (and so callbacks).
//
// Why a thread of its own: the notification arrives on the system's thread,
// which must not be held or made to call the host; the streaming thread runs
// only while the host streams, and a host that stopped would never hear of a
// headphone unplugged meanwhile; and the host's own thread cannot be
// borrowed. Hosts take asioMessage from any thread and carry the reset out
// later on their own. The thread waits for a change or for its stop event,
// nothing else; it reaches the driver object not at all, only the host's
// asioMessage and the notification record it holds a reference to, so a host
// that releases the driver inside the request cannot pull anything from
// under it, and it keeps the module loaded until its last instruction.
class ResetMessenger {
public:
    using AsioMessage = std::int32_t (*)(std::int32_t selector, std::int32_t value, void* message,
                                         double* opt);

    ResetMessenger() = default;
    ~ResetMessenger() { Stop(); }
    ResetMessenger(const ResetMessenger&) = delete;
    ResetMessenger& operator=(const ResetMessenger&) = delete;

    // Asks the host through `asioMessage` at every reset `changes` has due,
    // when the host says it takes the request. False when no thread could
    // be started.
    bool Start(CEndpointNotifications* changes, AsioMessage asioMessage);
    // Ends the thread and waits for it (bounded) so that no request follows;
    // on the thread itself (a host that resets inside the request) it only
    // lets the thread go, to end by itself.
    void Stop();
    bool Running() const { return static_cast<bool>(m_thread); }

private:
    kv::UniqueHandle m_thread;
    DWORD m_threadId = 0;
    kv::UniqueHandle m_quit;
};
