// The streaming thread's periods in shared mode. The engine signals once per
// engine period whatever the clients wrote, and what a client sees as padding
// is only what the engine has not yet passed on: a sink that takes
// everything at once (a null device, a file) empties it at every period.
// So the events are the clock: each one is a period of time, a half is
// written once the periods since the last one add up to a half, and the
// padding only says whether there is room for it.

#include "driver/korvan_asio2.h"

#include "driver/stream_wait.h"
#include "log/debug_log.h"

#include <algorithm>

namespace {

constexpr const char* kName = "KorvanASIO2::RunSharedPeriods";
// A bound on the switches one wake hands out, so that a source that never
// runs dry cannot keep the thread from its stop event.
constexpr int kMaxHalvesPerWake = 8;

} // namespace

void KorvanASIO2::RunSharedPeriods(ASIOCallbacks* callbacks, IAudioRenderClient* render,
                                   IAudioCaptureClient* capture, StreamWait& wait,
                                   bool hostTakesResync) {
    const auto started = [this] { return m_bStarted.load() != 0; };
    const UINT32 half = render ? m_OutputBufferSize : m_InputBufferSize;
    const UINT32 period = m_nSharedPeriodFrames != 0 ? m_nSharedPeriodFrames : half;
    if (half == 0) {
        return;
    }

    // As in exclusive mode: both halves to the host before any audio flows.
    bool running = HandToHost(callbacks, 0, 0, hostTakesResync) &&
                   HandToHost(callbacks, 1, 1, hostTakesResync);
    // The half the host filled last and the device has not yet taken.
    std::int32_t pendingHalf = 1;
    bool pending = render != nullptr;
    std::uint64_t slot = 1;
    // Engine periods since the last half was written, in frames.
    std::uint64_t credit = 0;
    std::uint64_t nextSlot = 2;
    std::int32_t lastHalf = 1;
    m_nNominalCaptureLead = m_nCaptureLeadFrames;

    if (running) {
        HRESULT clockStart = S_OK;
        if (capture) {
            const HRESULT hr = m_pInputAudioClient->Start();
            CDebugLog::Print("%s %d pInputAudioClient->Start hr=%x", kName, __LINE__,
                             static_cast<unsigned>(hr));
            clockStart = hr;
        }
        if (render) {
            // Half 0 is queued before the engine starts; half 1 waits for
            // the first half of time to pass.
            const HRESULT written = LoadRenderData(render, 0);
            const HRESULT hr = m_pOutputAudioClient->Start();
            CDebugLog::Print("%s %d pre-roll hr=%x, pOutputAudioClient->Start hr=%x", kName,
                             __LINE__, static_cast<unsigned>(written), static_cast<unsigned>(hr));
            clockStart = hr;
        }
        // As in exclusive mode: an engine that keeps time and did not start
        // would never give a period.
        if (FAILED(clockStart)) {
            running = false;
        }
        AnswerStart(running);
    } else {
        AnswerStart(true);
    }

    while (running && started()) {
        const StreamWait::Result waited = wait.Next(started);
        if (waited == StreamWait::Result::Failed) {
            CDebugLog::Print("%s %d wait failed %u", kName, __LINE__,
                             static_cast<unsigned>(GetLastError()));
        }
        if (waited == StreamWait::Result::Stop || waited == StreamWait::Result::Failed ||
            !started()) {
            break;
        }
        m_bGapThisWake = false;
        if (wait.TakeStallChange()) {
            CDebugLog::Print("%s %d engine %s", kName, __LINE__,
                             wait.Stalled() ? "stopped signalling" : "signals again");
        }
        if (render) {
            if (waited != StreamWait::Result::Render) {
                DrainCapture(capture);
                continue;
            }
            credit += period;
            if (credit < half) {
                DrainCapture(capture);
                continue;
            }
            UINT32 padding = 0;
            const HRESULT paddingResult = m_pOutputAudioClient->GetCurrentPadding(&padding);
            if (FAILED(paddingResult) || m_nSharedRenderBufferFrames < padding ||
                m_nSharedRenderBufferFrames - padding < half) {
                // No room yet: the half waits for the next period; time
                // that passed meanwhile is not made up with a burst.
                credit = half;
                m_nRefusedWrites.fetch_add(1);
                DrainCapture(capture);
                continue;
            }
            credit -= half;
            if (pending) {
                const HRESULT hr = LoadRenderData(render, pendingHalf);
                if (FAILED(hr)) {
                    m_nRefusedWrites.fetch_add(1);
                    if (m_nRefusedWrites.load() <= 3) {
                        CDebugLog::Print("%s %d render write refused hr=%x", kName, __LINE__,
                                         static_cast<unsigned>(hr));
                    }
                    DrainCapture(capture);
                    continue;
                }
                pending = false;
            }
            DrainCapture(capture);
            pendingHalf = 1 - pendingHalf;
            ++slot;
            pending = true;
            KeepCaptureNearRender(slot, half);
            running = HandToHost(callbacks, pendingHalf, slot, hostTakesResync);
            continue;
        }

        // Capture alone keeps time: every whole half goes to the host in
        // order, however many one wake finds (an engine over a source that
        // is not paced delivers faster than real time). Only what the
        // timeline can no longer hold is passed over, as one counted gap.
        DrainCapture(capture);
        const auto halfFrames = static_cast<std::int64_t>(half);
        for (int handed = 0; running && handed < kMaxHalvesPerWake; ++handed) {
            const auto captured = static_cast<std::int64_t>(m_CaptureFifo.End());
            const std::int64_t newestWhole = captured + m_nCaptureLeadFrames - halfFrames;
            if (newestWhole < static_cast<std::int64_t>(nextSlot) * halfFrames) {
                break;
            }
            const std::int64_t first =
                static_cast<std::int64_t>(nextSlot) * halfFrames - m_nCaptureLeadFrames;
            if (captured - first > static_cast<std::int64_t>(m_CaptureFifo.CapacityFrames())) {
                const auto newestSlot = static_cast<std::uint64_t>(newestWhole / halfFrames);
                CountGap("capture overran the host", newestSlot - nextSlot);
                nextSlot = newestSlot;
            }
            lastHalf = 1 - lastHalf;
            running = HandToHost(callbacks, lastHalf, nextSlot, hostTakesResync);
            ++nextSlot;
        }
    }
}

void KorvanASIO2::KeepCaptureNearRender(std::uint64_t slot, std::uint32_t half) {
    // Render keeps time; the capture engine may run on another clock, or
    // faster than real time. A capture side that has got further ahead than
    // the timeline holds is brought back to the latency it started at, once,
    // counted: the host hears the newest audio rather than silence for
    // audio that was overwritten.
    if (!m_bCaptureRunning || half == 0) {
        return;
    }
    const auto captured = static_cast<std::int64_t>(m_CaptureFifo.End());
    const std::int64_t first = static_cast<std::int64_t>(slot * half) - m_nCaptureLeadFrames;
    const std::int64_t room = static_cast<std::int64_t>(m_CaptureFifo.CapacityFrames()) - half;
    if (captured - first <= room) {
        return;
    }
    const std::int64_t nominal = std::max<std::int64_t>(m_nNominalCaptureLead, half);
    const std::int64_t shift = (captured - first) - nominal - half;
    m_nCaptureLeadFrames -= shift;
    CountGap("capture ahead of render", static_cast<std::uint64_t>(shift / half));
}
