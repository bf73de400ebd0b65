/*
 * Registers the streams' events and makes the single kernel waits from which Wait builds a period.
 * WaitOnce turns the signalled handle back into a stream number, and Recover polls the stalled
 * streams once the period is complete.
 */
#include "driver/period_wait.h"

bool PeriodWait::AddStream(HANDLE event) {
    if (m_count == kMaxStreams || !event) {
        return false;
    }
    m_events[m_count] = event;
    m_stalled[m_count] = false;
    ++m_count;
    return true;
}

std::size_t PeriodWait::WaitOnce(const bool (&pending)[kMaxStreams]) const {
    // The stop event takes slot 0: when several handles are signalled the lowest index is
    // reported, so a stop wins over a stream.
    HANDLE handles[kMaxStreams + 1] = {m_stop};
    std::size_t streams[kMaxStreams + 1] = {kStop};
    DWORD count = 1;
    for (std::size_t i = 0; i < m_count; ++i) {
        if (pending[i]) {
            // Packed without gaps, hence the second array: with just stream 1 pending it sits at
            // index 1, and streams[1] gives back 1.
            handles[count] = m_events[i];
            streams[count] = i;
            ++count;
        }
    }
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, m_sliceMs);
    if (result == WAIT_TIMEOUT) {
        return kTimeout;
    }
    if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
        return streams[result - WAIT_OBJECT_0];
    }
    return kFailed;
}

void PeriodWait::Recover() {
    for (std::size_t i = 0; i < m_count; ++i) {
        // The zero timeout polls without blocking; a successful poll also consumes the auto-reset
        // signal.
        if (m_stalled[i] && WaitForSingleObject(m_events[i], 0) == WAIT_OBJECT_0) {
            m_stalled[i] = false;
        }
    }
}
