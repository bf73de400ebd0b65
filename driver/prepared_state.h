#pragma once

#include <cstdint>

#include "driver/asio.h"
#include "driver/reset_messenger.h"

class CEndpointNotifications;

// What createBuffers makes and disposeBuffers ends: the host's callbacks,
// the channels it has buffers for, and the thread that asks it to reset.
// The callbacks are the host's to free once disposeBuffers returns, so the
// reset thread is owned here and its destructor stops and joins it (bounded)
// before the pointer goes: no request can follow the state's end through
// them. A reset that comes due without buffers stays with the notification
// record and is asked for by the next state's thread.
class PreparedState {
public:
    PreparedState(ASIOCallbacks* callbacks, std::uint32_t outputMask, std::uint32_t inputMask)
        : m_callbacks(callbacks), m_outputMask(outputMask), m_inputMask(inputMask) {}
    ~PreparedState() { m_messenger.Stop(); }
    PreparedState(const PreparedState&) = delete;
    PreparedState& operator=(const PreparedState&) = delete;

    ASIOCallbacks* Callbacks() const { return m_callbacks; }
    // Whether the host has buffers for `channel` of the direction.
    bool Active(bool input, std::int32_t channel) const {
        const std::uint32_t mask = input ? m_inputMask : m_outputMask;
        return channel >= 0 && channel < 32 && (mask & (1u << channel)) != 0;
    }
    // The reset thread on `changes`, when the host has an asioMessage; false
    // when it could not start.
    bool StartResetRequests(CEndpointNotifications* changes) {
        return m_callbacks->asioMessage && m_messenger.Start(changes, m_callbacks->asioMessage);
    }
    bool ResetRequestsRunning() const { return m_messenger.Running(); }

private:
    ASIOCallbacks* const m_callbacks;
    const std::uint32_t m_outputMask;
    const std::uint32_t m_inputMask;
    ResetMessenger m_messenger;
};
