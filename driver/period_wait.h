#pragma once

#include <windows.h>

#include <cstddef>

// Paces the streaming thread by its streams' events. A period has passed when
// every stream keeping time has signalled. The first stream is the clock:
// it is waited for however long it stays silent. Any other stream that stays
// silent for a whole slice (a device that stopped signalling, or was
// removed) stops keeping time, so that the clock goes on at its own pace; it
// keeps time again as soon as it signals. The stop event ends any wait at
// once, and between slices the caller is asked whether to go on, so no wait
// is ever unbounded. Allocation- and lock-free: it runs once per period.
//
// Render is the clock when there is one: paced by capture, render writes
// would land at the capture clock's phase and be lost to its jitter.
class PeriodWait {
public:
    static constexpr std::size_t kMaxStreams = 2;

    enum class Result {
        Period, // every stream keeping time has signalled
        Stop,   // the stop event is set, or the caller said not to go on
        Failed, // the wait itself failed: a broken handle
    };

    PeriodWait(HANDLE stop, DWORD sliceMs) : m_stop(stop), m_sliceMs(sliceMs) {}

    // Adds a stream's auto-reset event, the first one as the clock; false
    // when there is no room.
    bool AddStream(HANDLE event);
    std::size_t Streams() const { return m_count; }
    bool Stalled(std::size_t stream) const { return stream < m_count && m_stalled[stream]; }

    // `keepGoing()` is asked after every slice without an event.
    template <typename KeepGoing> Result Wait(KeepGoing keepGoing);

private:
    // One wait for the stop event or any pending stream. Returns the stream
    // that signalled, kStop, kTimeout or kFailed.
    static constexpr std::size_t kStop = kMaxStreams;
    static constexpr std::size_t kTimeout = kMaxStreams + 1;
    static constexpr std::size_t kFailed = kMaxStreams + 2;
    std::size_t WaitOnce(const bool (&pending)[kMaxStreams]) const;
    // A stalled stream that signalled meanwhile keeps time again.
    void Recover();

    HANDLE m_stop;
    DWORD m_sliceMs;
    HANDLE m_events[kMaxStreams] = {};
    bool m_stalled[kMaxStreams] = {};
    std::size_t m_count = 0;
};

template <typename KeepGoing> PeriodWait::Result PeriodWait::Wait(KeepGoing keepGoing) {
    bool pending[kMaxStreams] = {};
    for (std::size_t i = 0; i < m_count; ++i) {
        pending[i] = !m_stalled[i];
    }
    for (;;) {
        const std::size_t result = WaitOnce(pending);
        if (result == kStop) {
            return Result::Stop;
        }
        if (result == kFailed) {
            return Result::Failed;
        }
        if (result == kTimeout) {
            if (!keepGoing()) {
                return Result::Stop;
            }
            for (std::size_t i = 1; i < m_count; ++i) {
                if (pending[i]) {
                    m_stalled[i] = true;
                    pending[i] = false;
                }
            }
            if (pending[0]) {
                // The clock is waited for, slice by slice.
                continue;
            }
            break;
        }
        pending[result] = false;
        m_stalled[result] = false;
        bool more = false;
        for (std::size_t i = 0; i < m_count; ++i) {
            more = more || pending[i];
        }
        if (!more) {
            break;
        }
    }
    Recover();
    return Result::Period;
}
