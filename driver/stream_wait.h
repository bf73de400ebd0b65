#pragma once

#include <windows.h>

// The streaming thread's one wait: for the stop event, the render event or
// the capture event, whichever comes first. Render and capture are separate
// streams with their own phase and jitter, so each is served when its own
// event comes instead of waiting for the later of the two. The clock (render
// when there is one, else capture) is waited for however long it stays
// silent, slice by slice: between slices the caller is asked whether to go
// on, so no wait is ever unbounded. Lock- and allocation-free: it runs
// several times a period.
class StreamWait {
public:
    enum class Result {
        Render,  // the render event
        Capture, // the capture event
        Stop,    // the stop event, or the caller said not to go on
        Failed,  // the wait itself failed: a broken handle
    };

    // Either stream event may be null.
    StreamWait(HANDLE stop, HANDLE render, HANDLE capture, DWORD sliceMs) : m_sliceMs(sliceMs) {
        m_handles[m_count++] = stop;
        if (render) {
            m_render = m_count;
            m_handles[m_count++] = render;
        }
        if (capture) {
            m_handles[m_count++] = capture;
        }
        m_clock = m_render != kNone ? m_render : m_count - 1;
    }

    // Whether the clock is silent for a slice or more now.
    bool Stalled() const { return m_stalled; }
    // True once after the clock stopped signalling or signals again.
    bool TakeStallChange() {
        const bool changed = m_stallChanged;
        m_stallChanged = false;
        return changed;
    }

    // Waits at most `ms` for the capture event alone (or the stop event):
    // true when capture signalled. For the start, before render runs.
    bool WaitCapture(DWORD ms) {
        const DWORD capture = m_count - 1;
        if (capture == 0 || capture == m_render) {
            return false;
        }
        HANDLE handles[2] = {m_handles[0], m_handles[capture]};
        return WaitForMultipleObjects(2, handles, FALSE, ms) == WAIT_OBJECT_0 + 1;
    }

    // `keepGoing()` is asked after every slice without an event.
    template <typename KeepGoing> Result Next(KeepGoing keepGoing) {
        for (;;) {
            const DWORD r = WaitForMultipleObjects(m_count, m_handles, FALSE, m_sliceMs);
            if (r == WAIT_TIMEOUT) {
                if (!keepGoing()) {
                    return Result::Stop;
                }
                m_stallChanged = m_stallChanged || !m_stalled;
                m_stalled = true;
                continue;
            }
            if (r >= WAIT_OBJECT_0 + m_count) {
                return Result::Failed;
            }
            const DWORD index = r - WAIT_OBJECT_0;
            if (index == 0) {
                return Result::Stop;
            }
            if (index == m_clock && m_stalled) {
                m_stalled = false;
                m_stallChanged = true;
            }
            return index == m_render ? Result::Render : Result::Capture;
        }
    }

private:
    static constexpr DWORD kNone = 0xFFFFFFFFu;
    HANDLE m_handles[3] = {};
    DWORD m_count = 0;
    DWORD m_render = kNone;
    DWORD m_clock = kNone;
    DWORD m_sliceMs;
    bool m_stalled = false;
    bool m_stallChanged = false;
};
