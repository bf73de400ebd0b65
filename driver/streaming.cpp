#include "driver/korvan_asio2.h"

#include "driver/stream_wait.h"
#include "log/debug_log.h"
#include "log/realtime_log.h"

#include <avrt.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr DWORD kThreadJoinMs = 5000;
constexpr const char* kThreadName = "KorvanASIO2::PlayThreadProc";

// The host's time stamp: milliseconds since system start, in nanoseconds.
std::uint64_t NowNs() {
    return static_cast<std::uint64_t>(timeGetTime()) * 1000000ull;
}

// How long one wait may last before the thread looks at its started flag
// again: a few periods, so that a device that stopped signalling never holds
// the thread, and never so short that a slow period is mistaken for one.
DWORD WaitSliceMs(UINT32 frames, DWORD rate) {
    constexpr DWORD kPeriods = 4;
    constexpr DWORD kFloorMs = 20;
    constexpr DWORD kCeilingMs = 2000;
    if (rate == 0) {
        return kCeilingMs;
    }
    const std::uint64_t periodMs = (std::uint64_t{frames} * 1000 + rate - 1) / rate;
    return static_cast<DWORD>(std::clamp<std::uint64_t>(periodMs * kPeriods, kFloorMs, kCeilingMs));
}

// One direction of the thread: its service, the event its client signals,
// and whether both are in place.
template <typename Service> struct StreamSide {
    kv::ComPtr<Service> service;
    kv::UniqueHandle event;
    bool active = false;
};

// Obtains the service and registers a fresh auto-reset event. Returns the
// registration's result; the side is active only when every step worked.
// A client whose event was registered once for its whole life (`registered`,
// shared mode) gets a handle of that event instead.
template <typename Service>
HRESULT OpenSide(IAudioClient* client, StreamSide<Service>& side, const char* serviceMessage,
                 const char* eventMessage, int line, HANDLE registered = nullptr) {
    HRESULT hr = client->GetService(__uuidof(Service), side.service.ReceiveVoid());
    CDebugLog::Print(serviceMessage, kThreadName, line, static_cast<unsigned>(hr));
    const bool serviceOk = SUCCEEDED(hr) && side.service;
    if (registered) {
        HANDLE duplicate = nullptr;
        hr = DuplicateHandle(GetCurrentProcess(), registered, GetCurrentProcess(), &duplicate, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)
                 ? S_OK
                 : HRESULT_FROM_WIN32(GetLastError());
        side.event.Reset(duplicate);
        side.active = serviceOk && SUCCEEDED(hr);
        return hr;
    }
    side.event.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    hr = side.event ? client->SetEventHandle(side.event.Get()) : HRESULT_FROM_WIN32(GetLastError());
    CDebugLog::Print(eventMessage, kThreadName, line, static_cast<unsigned>(hr));
    side.active = serviceOk && SUCCEEDED(hr);
    return hr;
}

// Where the render device is on its own timeline, in periods. Without a
// clock nothing can be lost unseen, so every period counts as on time.
class RenderClock {
public:
    RenderClock(IAudioClient* client, DWORD rate, UINT32 periodFrames)
        : m_rate(rate), m_periodFrames(periodFrames) {
        if (!client || rate == 0 || periodFrames == 0 ||
            FAILED(client->GetService(__uuidof(IAudioClock), m_clock.ReceiveVoid())) || !m_clock ||
            FAILED(m_clock->GetFrequency(&m_frequency)) || m_frequency == 0) {
            m_clock.Reset();
        }
    }

    bool Available() const { return static_cast<bool>(m_clock); }

    // The period now playing; false when the device could not say.
    bool CurrentPeriod(std::uint64_t& period) const {
        UINT64 position = 0;
        if (!m_clock || FAILED(m_clock->GetPosition(&position, nullptr))) {
            return false;
        }
        const std::uint64_t frames = position * m_rate / m_frequency;
        period = frames / m_periodFrames;
        return true;
    }

private:
    kv::ComPtr<IAudioClock> m_clock;
    UINT64 m_frequency = 0;
    DWORD m_rate;
    UINT32 m_periodFrames;
};

// Undoes what the thread took from the system, in reverse order, however it
// ends.
class ThreadEnvironment {
public:
    ThreadEnvironment() {
        m_timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
        DWORD taskIndex = 0;
        m_task = AvSetMmThreadCharacteristicsA("Pro Audio", &taskIndex);
        // A system that answers the task request but grants nothing leaves
        // the thread at normal priority, where any busy program delays the
        // device's deadline.
        if (!m_task || GetThreadPriority(GetCurrentThread()) < THREAD_PRIORITY_HIGHEST) {
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        }
    }
    ~ThreadEnvironment() {
        if (m_comInitialized) {
            CoUninitialize();
        }
        if (m_task) {
            AvRevertMmThreadCharacteristics(m_task);
        }
        if (m_timerPeriod) {
            timeEndPeriod(1);
        }
    }
    ThreadEnvironment(const ThreadEnvironment&) = delete;
    ThreadEnvironment& operator=(const ThreadEnvironment&) = delete;

    HRESULT InitializeCom() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        m_comInitialized = SUCCEEDED(hr);
        return hr;
    }

private:
    bool m_timerPeriod = false;
    HANDLE m_task = nullptr;
    bool m_comInitialized = false;
};

} // namespace

ASIOError KV_ASIO_CALL KorvanASIO2::start() {
    return StartStreaming(false);
}

bool KorvanASIO2::OnStreamingThread() const {
    return m_hPlayThread && m_playThreadId == GetCurrentThreadId();
}

ASIOError KorvanASIO2::StartStreaming(bool continueTimeline) {
    constexpr const char* kName = "KorvanASIO2::start";
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (!m_bInitialized || !m_pCallbacks || !m_hStopEvent || !m_hStartAnswered) {
        return ASE_NotPresent;
    }
    // A stream whose device is gone never signals again: the host is told so
    // and asked to reset instead of waiting for callbacks, also while the
    // thread that found it is still on its way out.
    if (RefuseStartForLostEndpoint()) {
        return ASE_NotPresent;
    }
    if (m_bStarted.load() != 0) {
        return ASE_OK;
    }
    if (!HostBuffersFitStreams()) {
        // A rate switch since createBuffers changed their size or type: the
        // host would fill one size while the device plays another.
        CDebugLog::Print("%s %d buffers no longer fit the streams", kName, __LINE__);
        std::snprintf(m_ErrorMessage, sizeof(m_ErrorMessage),
                      "The sample rate changed the buffer size or sample type: create the "
                      "buffers again.");
        return ASE_InvalidMode;
    }
    m_nNextHostSlot = continueTimeline ? m_nResumeSlot : 0;
    m_nNextHostHalf = continueTimeline ? m_nResumeHalf : 0;
    // Without either stream no period would ever come: a host told that
    // streaming started would wait for callbacks in silence.
    if (!m_pOutputAudioClient && !m_pInputAudioClient) {
        CDebugLog::Print("%s %d no stream to run", kName, __LINE__);
        return ASE_NotPresent;
    }
    // Two threads on the same buffers and clients would corrupt both: a
    // thread that is still running after the wait makes start refuse.
    if (!JoinStreamingThread(kThreadJoinMs)) {
        CDebugLog::Print("%s %d previous thread still running", kName, __LINE__);
        return ASE_NotPresent;
    }

    // The thread keeps the module loaded until its very last instruction,
    // whatever the host does with the object or the DLL meanwhile.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&KorvanASIO2::PlayThreadProc), &module)) {
        CDebugLog::Print("%s %d GetModuleHandleEx failed", kName, __LINE__);
        return ASE_NotPresent;
    }
    m_hThreadModule = module;
    m_nRenderCopyCount = 0;
    m_nGapCount.store(0);
    m_nRefusedWrites.store(0);
    ResetEvent(m_hStopEvent.Get());
    ResetEvent(m_hStartAnswered.Get());
    m_nStartAnswer.store(0);
    m_bStarted.store(1);
    DWORD threadId = 0;
    m_hPlayThread.Reset(CreateThread(nullptr, 0, &KorvanASIO2::PlayThreadProc, this, 0, &threadId));
    if (!m_hPlayThread) {
        // A host told that streaming started would wait for callbacks that
        // never come, and every later start would answer that it runs.
        CDebugLog::Print("%s %d CreateThread failed %u", kName, __LINE__,
                         static_cast<unsigned>(GetLastError()));
        m_bStarted.store(0);
        FreeLibrary(module);
        m_hThreadModule = nullptr;
        return ASE_HWMalfunction;
    }
    m_playThreadId = threadId;
    // A host told that streaming started waits for callbacks; one that can
    // never come is said now. The host's first two switches come before the
    // streams start, so a host that blocks in them gets its answer after
    // the bound, as a start that went well.
    constexpr DWORD kStartAnswerMs = 1000;
    if (WaitForSingleObject(m_hStartAnswered.Get(), kStartAnswerMs) == WAIT_OBJECT_0 &&
        m_nStartAnswer.load() < 0) {
        CDebugLog::Print("%s %d no stream could start", kName, __LINE__);
        m_bStarted.store(0);
        JoinStreamingThread(kThreadJoinMs);
        std::snprintf(m_ErrorMessage, sizeof(m_ErrorMessage),
                      "The audio device would not start streaming.");
        return ASE_HWMalfunction;
    }
    CDebugLog::Print("%s %d", kName, __LINE__);
    return ASE_OK;
}

void KorvanASIO2::AnswerStart(bool running) {
    m_nStartAnswer.store(running ? 1 : -1);
    SetEvent(m_hStartAnswered.Get());
}

ASIOError KV_ASIO_CALL KorvanASIO2::stop() {
    constexpr const char* kName = "KorvanASIO2::stop";
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (!m_bInitialized) {
        CDebugLog::Print("%s %d end of stop, ASE_NotPresent", kName, __LINE__);
        return ASE_NotPresent;
    }
    const bool wasStarted = RequestStop();
    // A switch that had already passed the started test may still be on its
    // way to the host: only once the thread has ended can no callback
    // follow. From inside the host's callback the thread cannot wait for
    // itself; it sees the cleared flag as soon as the host returns.
    // A thread that outlived the bound (a host blocking in its callback) may
    // still make a switch: the host is not told that streaming stopped. It
    // ends by itself once the host returns, the flag being cleared.
    if (!JoinStreamingThread(kThreadJoinMs) && StreamingThreadRunning() &&
        m_playThreadId != GetCurrentThreadId()) {
        CDebugLog::Print("%s %d streaming thread did not end", kName, __LINE__);
        std::snprintf(m_ErrorMessage, sizeof(m_ErrorMessage),
                      "The streaming thread did not end in time: a callback may still follow.");
        return ASE_HWMalfunction;
    }
    CDebugLog::Print("%s %d %s", kName, __LINE__,
                     wasStarted ? "stopped" : "end of stop, already stop");
    return ASE_OK;
}

std::int64_t KorvanASIO2::CaptureLeadFrames(bool withRender) {
    // The host's input half for a switch is cut out of the capture timeline
    // so far behind the position it is handed with that a loopback measures
    // exactly what getLatencies reports: the round trip when render keeps
    // time, the input latency alone when capture does.
    std::int32_t inputLatency = 0;
    std::int32_t outputLatency = 0;
    DataPathLatencies(inputLatency, outputLatency);
    const std::int64_t lead = std::int64_t{inputLatency} + (withRender ? outputLatency : 0);
    // In capture frames: the host's samples count DSD bits where render
    // plays DSD.
    return m_bufferSize != 0 ? lead * m_InputBufferSize / m_bufferSize : lead;
}

void KorvanASIO2::AllowForStartSkew(std::int64_t captureCalled, std::int64_t renderReturned) {
    // Capture counts its frames from its own Start, the render timeline from
    // render's: a thread held up between the two (a busy machine) would put
    // every input half that many frames off what getLatencies reports, for
    // the whole run. The whole periods that passed between the calls are
    // taken off the lead; less than a period is left to the two clocks'
    // phase, as at any start.
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
        m_InputBufferSize == 0 || renderReturned <= captureCalled) {
        return;
    }
    const std::int64_t counts = renderReturned - captureCalled;
    const std::int64_t rate = m_InputWaveFormat.Format.nSamplesPerSec;
    const std::int64_t frames = counts / frequency.QuadPart * rate +
                                counts % frequency.QuadPart * rate / frequency.QuadPart;
    const std::int64_t periods = frames / m_InputBufferSize;
    if (periods == 0) {
        return;
    }
    m_nCaptureLeadFrames -= periods * m_InputBufferSize;
    CDebugLog::Print("%s %d capture started %lld periods before render", kThreadName, __LINE__,
                     static_cast<long long>(periods));
}

bool KorvanASIO2::RequestStop() {
    const bool wasStarted = m_bStarted.exchange(0) != 0;
    if (wasStarted && m_hStopEvent) {
        SetEvent(m_hStopEvent.Get());
    }
    return wasStarted;
}

bool KorvanASIO2::JoinStreamingThread(DWORD timeoutMs) {
    if (!m_hPlayThread) {
        return true;
    }
    // Called from the host's bufferSwitch, on the thread itself: it cannot
    // end while it waits for itself. It sees the cleared flag once the host
    // returns.
    if (m_playThreadId == GetCurrentThreadId()) {
        return false;
    }
    if (WaitForSingleObject(m_hPlayThread.Get(), timeoutMs) != WAIT_OBJECT_0) {
        return false;
    }
    m_hPlayThread.Reset();
    return true;
}

void KorvanASIO2::WaitForStreamingThread() {
    JoinStreamingThread(kThreadJoinMs);
}

bool KorvanASIO2::StreamingThreadRunning() const {
    return m_hPlayThread && WaitForSingleObject(m_hPlayThread.Get(), 0) == WAIT_TIMEOUT;
}

DWORD WINAPI KorvanASIO2::PlayThreadProc(LPVOID parameter) {
    auto* driver = static_cast<KorvanASIO2*>(parameter);
    const HMODULE module = driver->m_hThreadModule;
    DWORD code = static_cast<DWORD>(-1);
    try {
        code = driver->RunStreamingThread();
    } catch (...) {
        CDebugLog::Print("%s %d unexpected exception", kThreadName, __LINE__);
    }
    // A thread that ended by itself must not leave start believing it runs,
    // nor waiting for an answer it never gave.
    driver->m_bStarted.store(0);
    if (driver->m_nStartAnswer.load() == 0) {
        driver->AnswerStart(false);
    }
    // Nothing of the object is touched from here on: once this thread is
    // gone the object may be freed, and with the module reference dropped
    // the DLL may be unloaded.
    FreeLibraryAndExitThread(module, code);
}

void KorvanASIO2::CountGap(const char* what, std::uint64_t periods) {
    m_bResyncDue = true;
    if (m_bGapThisWake) {
        CDebugLog::Print("%s %d same gap: %s", kThreadName, __LINE__, what);
        return;
    }
    m_bGapThisWake = true;
    const std::uint32_t gaps = m_nGapCount.fetch_add(1) + 1;
    CDebugLog::Print("%s %d gap %u: %s, %llu periods", kThreadName, __LINE__,
                     static_cast<unsigned>(gaps), what, static_cast<unsigned long long>(periods));
}

bool KorvanASIO2::HandToHost(ASIOCallbacks* callbacks, std::int32_t half, std::uint64_t slot,
                             bool hostTakesResync) {
    if (m_bStarted.load() == 0) {
        return false;
    }
    if (m_nInputChannels != 0) {
        const std::int64_t first =
            static_cast<std::int64_t>(slot * m_InputBufferSize) - m_nCaptureLeadFrames;
        const CaptureFifo::ReadResult read = FillInputHalf(half, first);
        // A capture side that falls behind costs one counted gap, not one a
        // period, until it catches up.
        if (read.notYetCaptured != 0 || read.missing != 0) {
            if (!m_bCaptureShort) {
                m_bCaptureShort = true;
                CountGap(read.notYetCaptured != 0 ? "capture late" : "capture overwritten", 1);
            }
        } else {
            m_bCaptureShort = false;
        }
    }
    // The request comes before the switch whose half carries the gap: the
    // host may stop after any switch, and would never hear of the last one.
    if (m_bResyncDue) {
        m_bResyncDue = false;
        if (hostTakesResync) {
            callbacks->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
            if (m_bStarted.load() == 0) {
                return false;
            }
        }
    }
    // A thread that resumes after a rate switch goes on with the host's
    // timeline: its position never goes back, and no half comes twice.
    const std::uint64_t hostSlot = m_nNextHostSlot + slot;
    m_SamplePosition.Publish(static_cast<double>(hostSlot) * m_bufferSize, NowNs());
    m_nResumeSlot = hostSlot + 1;
    m_nResumeHalf = 1 - half;
    callbacks->bufferSwitch(half, ASIOTrue);
    return m_bStarted.load() != 0;
}

DWORD KorvanASIO2::RunStreamingThread() {
    const kv::log::RealtimeLogScope realtimeLog;
    constexpr const char* kName = kThreadName;
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    CDebugLog::Print("%s %d", kName, __LINE__);
    ASIOCallbacks* const callbacks = m_pCallbacks;
    if (!callbacks || !callbacks->bufferSwitch) {
        CDebugLog::Print("%s %d", kName, __LINE__);
        AnswerStart(false);
        return 0;
    }

    ThreadEnvironment environment;
    const HRESULT comResult = environment.InitializeCom();
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (FAILED(comResult)) {
        AnswerStart(false);
        return kFailed;
    }

    HRESULT lastRegistration = S_OK;
    StreamSide<IAudioRenderClient> render;
    CDebugLog::Print(
        "%s %d pDriver->m_nOutputChannels=%d ,pDriver->m_pOutputAudioClient=%x", kName, __LINE__,
        m_nOutputChannels,
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_pOutputAudioClient.Get())));
    if (m_nOutputChannels != 0 && m_pOutputAudioClient) {
        lastRegistration = OpenSide(m_pOutputAudioClient.Get(), render,
                                    "%s %d pOutputAudioClient->GetService hr=%x",
                                    "%s %d pOutputAudioClient->SetEventHandle hr=%x", __LINE__,
                                    m_bSharedMode ? m_hSharedRenderEvent.Get() : nullptr);
    }
    StreamSide<IAudioCaptureClient> capture;
    CDebugLog::Print(
        "%s %d pDriver->m_nInputChannels=%d ,pDriver->m_pInputAudioClient=%x", kName, __LINE__,
        m_nInputChannels,
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_pInputAudioClient.Get())));
    if (m_nInputChannels != 0 && m_pInputAudioClient) {
        lastRegistration = OpenSide(m_pInputAudioClient.Get(), capture,
                                    "%s %d pInputAudioClient->GetService hr=%x",
                                    "%s %d pInputAudioClient->SetEventHandle hr=%x", __LINE__,
                                    m_bSharedMode ? m_hSharedCaptureEvent.Get() : nullptr);
    }
    const DWORD result = FAILED(lastRegistration) ? kFailed : 0;
    m_bCaptureRunning = false;
    if (capture.active && !StartCaptureTimeline()) {
        CDebugLog::Print("%s %d no room for captured frames", kName, __LINE__);
        capture.active = false;
    }
    if (!render.active && !capture.active) {
        CDebugLog::Print("%s %d", kName, __LINE__);
        // Buffers without channels ask for nothing to run; a side that was
        // asked for and could not be set up is a start that failed.
        AnswerStart(m_nOutputChannels == 0 && m_nInputChannels == 0);
        return result;
    }

    const UINT32 frames = render.active ? m_OutputBufferSize : m_InputBufferSize;
    const DWORD rate = render.active ? m_OutputWaveFormat.Format.nSamplesPerSec
                                     : m_InputWaveFormat.Format.nSamplesPerSec;
    IAudioRenderClient* const renderService = render.active ? render.service.Get() : nullptr;
    IAudioCaptureClient* const captureService = capture.active ? capture.service.Get() : nullptr;
    const RenderClock renderClock(render.active ? m_pOutputAudioClient.Get() : nullptr,
                                  m_OutputWaveFormat.Format.nSamplesPerSec, m_OutputBufferSize);
    CDebugLog::Print("%s %d render clock %s", kName, __LINE__,
                     renderClock.Available() ? "available" : "absent");

    m_nCaptureLeadFrames = CaptureLeadFrames(render.active);
    m_bCaptureShort = false;
    m_bResyncDue = false;
    m_bGapThisWake = false;
    const bool hostTakesResync =
        callbacks->asioMessage &&
        callbacks->asioMessage(kAsioSelectorSupported, kAsioResyncRequest, nullptr, nullptr) == 1;

    StreamWait wait(m_hStopEvent.Get(), render.active ? render.event.Get() : nullptr,
                    capture.active ? capture.event.Get() : nullptr, WaitSliceMs(frames, rate));
    const auto started = [this] { return m_bStarted.load() != 0; };
    if (m_bSharedMode) {
        RunSharedPeriods(callbacks, renderService, captureService, wait, hostTakesResync);
        StopClients(render.active, capture.active);
        return result;
    }
    // An endpoint that went away, whether the system or a stream said so,
    // ends the thread: the host is asked to reset and the next start refuses.
    bool gone = false;
    IAudioClient* const clockClient =
        render.active ? m_pOutputAudioClient.Get() : m_pInputAudioClient.Get();
    const auto keepGoing = [&] {
        gone = gone || StreamEndpointGone(clockClient);
        return started() && !gone;
    };
    const auto drain = [&] {
        if (DrainCapture(captureService) == AUDCLNT_E_DEVICE_INVALIDATED) {
            gone = true;
        }
    };

    // Both halves go to the host before any audio flows. A stop that came
    // before the thread got here has been answered: the host gets no call
    // after it, and the clients are not started.
    const std::int32_t firstHalf = m_nNextHostHalf;
    bool running = HandToHost(callbacks, firstHalf, 0, hostTakesResync) &&
                   HandToHost(callbacks, 1 - firstHalf, 1, hostTakesResync);

    // The halves the host has filled and the device has not yet taken, in
    // order, each with the timeline period it was handed for; normally just
    // one, which the next render event takes.
    struct Pending {
        std::int32_t half;
        std::uint64_t slot;
    };
    Pending pending[2] = {{firstHalf, 0}, {1 - firstHalf, 1}};
    std::size_t pendingCount = render.active ? 2 : 0;
    const auto popPending = [&] {
        pending[0] = pending[1];
        --pendingCount;
    };
    // Periods of the render timeline accounted for: written, or lost. The
    // device's next buffer is for period `renderPeriods`.
    std::uint64_t renderPeriods = 0;
    // The slot the host is handed next when capture keeps time.
    std::uint64_t nextSlot = 2;
    std::int32_t lastHalf = 1 - firstHalf;
    bool haveLead = false;
    std::int64_t lead = 0;
    // Capture wakes in a row without a render event; more than a few only
    // when render stopped signalling.
    constexpr int kQuietRenderWakes = 4;
    int captureWakesSinceRender = 0;

    const auto writePending = [&]() {
        const HRESULT hr = LoadRenderData(renderService, pending[0].half);
        if (SUCCEEDED(hr)) {
            popPending();
            ++renderPeriods;
            return;
        }
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            gone = true;
            return;
        }
        // The device refused the buffer: the half is kept for the next
        // event, never dropped unseen.
        m_nRefusedWrites.fetch_add(1);
        if (m_nRefusedWrites.load() <= 3) {
            CDebugLog::Print("%s %d render write refused hr=%x", kName, __LINE__,
                             static_cast<unsigned>(hr));
        }
    };

    if (running) {
        // The one buffer the device holds before it starts, written before
        // either stream runs, so that only the two Start calls lie between
        // the streams' starts.
        if (render.active) {
            writePending();
        }
        HRESULT captureStart = S_OK;
        HRESULT renderStart = S_OK;
        LARGE_INTEGER captureCalled{};
        LARGE_INTEGER renderReturned{};
        if (capture.active) {
            QueryPerformanceCounter(&captureCalled);
            captureStart = m_pInputAudioClient->Start();
        }
        if (render.active) {
            renderStart = m_pOutputAudioClient->Start();
            QueryPerformanceCounter(&renderReturned);
        }
        CDebugLog::Print("%s %d Start hr=%x (capture) hr=%x (render)", kName, __LINE__,
                         static_cast<unsigned>(captureStart), static_cast<unsigned>(renderStart));
        if (capture.active && render.active && SUCCEEDED(captureStart) && SUCCEEDED(renderStart)) {
            AllowForStartSkew(captureCalled.QuadPart, renderReturned.QuadPart);
        }
        // The stream that keeps time did not start: no period would ever
        // come. A capture side that did not start only drops out.
        if (FAILED(render.active ? renderStart : captureStart)) {
            running = false;
        }
        AnswerStart(running);
    } else {
        // Stopped during the first switches: answered, nothing failed.
        AnswerStart(true);
    }

    while (running && started() && !gone) {
        const StreamWait::Result waited = wait.Next(keepGoing);
        if (waited == StreamWait::Result::Failed) {
            CDebugLog::Print("%s %d wait failed %u", kName, __LINE__,
                             static_cast<unsigned>(GetLastError()));
        }
        gone = gone || (m_pEndpointChanges && m_pEndpointChanges->EndpointLost());
        if (waited == StreamWait::Result::Stop || waited == StreamWait::Result::Failed ||
            !started() || gone) {
            break;
        }
        m_bGapThisWake = false;
        if (wait.TakeStallChange()) {
            // A clock that stops or resumes signalling is rare: worth a line.
            CDebugLog::Print("%s %d clock %s", kName, __LINE__,
                             wait.Stalled() ? "stopped signalling" : "signals again");
        }
        if (render.active) {
            if (waited != StreamWait::Result::Render) {
                drain();
                // Render gone quiet while capture signals on: a render device
                // that went away may say so only when asked.
                if (++captureWakesSinceRender > kQuietRenderWakes) {
                    gone = gone || StreamEndpointGone(m_pOutputAudioClient.Get());
                }
                continue;
            }
            captureWakesSinceRender = 0;
            // Periods the device played while nobody wrote: the audio due
            // then is lost once, and the timeline moves on by as much, so the
            // latency stays what it was.
            std::uint64_t playing = 0;
            if (renderClock.CurrentPeriod(playing)) {
                const std::int64_t now =
                    static_cast<std::int64_t>(renderPeriods) - static_cast<std::int64_t>(playing);
                if (!haveLead) {
                    haveLead = true;
                    lead = now;
                } else if (now < lead) {
                    const auto lost = static_cast<std::uint64_t>(lead - now);
                    renderPeriods += lost;
                    CountGap("render late", lost);
                } else if (now > lead) {
                    // The event of a period whose buffer a late wake already
                    // wrote: the device has nothing handed out until the next.
                    continue;
                }
            }
            // A half whose period has already played is lost with it: played
            // later it would stand in another half's place on the timeline.
            while (pendingCount > 0 && pending[0].slot < renderPeriods) {
                popPending();
            }
            if (pendingCount > 0) {
                writePending();
            } else if (const HRESULT hr = LoadRenderSilence(renderService); SUCCEEDED(hr)) {
                // Nothing the host made is due yet: the buffer handed out
                // now plays silence, and the host fills the one after it.
                ++renderPeriods;
            } else if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
                gone = true;
            }
            if (gone) {
                break;
            }
            if (pendingCount > 0) {
                // Still a half the device has not taken: the host gets its
                // next switch once it has.
                continue;
            }
            // Capture packets are taken as late as possible before the host's
            // callback: a host that blocks in it keeps them from being taken,
            // and the device holds only two.
            drain();
            if (gone) {
                break;
            }
            lastHalf = 1 - lastHalf;
            pending[0] = Pending{lastHalf, renderPeriods};
            pendingCount = 1;
            running = HandToHost(callbacks, lastHalf, renderPeriods, hostTakesResync);
            continue;
        }

        // Capture alone keeps time: a switch once the next half is whole, and
        // a late wake skips ahead to the newest whole half.
        drain();
        if (gone) {
            break;
        }
        const auto captured = static_cast<std::int64_t>(m_CaptureFifo.End());
        const auto halfFrames = static_cast<std::int64_t>(m_InputBufferSize);
        if (halfFrames == 0) {
            break;
        }
        const std::int64_t newestWhole = captured + m_nCaptureLeadFrames - halfFrames;
        if (newestWhole < static_cast<std::int64_t>(nextSlot) * halfFrames) {
            continue;
        }
        const auto newestSlot = static_cast<std::uint64_t>(newestWhole / halfFrames);
        if (newestSlot > nextSlot) {
            CountGap("capture clock late", newestSlot - nextSlot);
            nextSlot = newestSlot;
        }
        lastHalf = 1 - lastHalf;
        running = HandToHost(callbacks, lastHalf, nextSlot, hostTakesResync);
        ++nextSlot;
    }

    CDebugLog::Print("%s %d", kName, __LINE__);
    if (gone) {
        EndStreamForLostEndpoint();
    }
    StopClients(render.active, capture.active);
    return result;
}

void KorvanASIO2::StopClients(bool render, bool capture) {
    CDebugLog::Print("%s %d", kThreadName, __LINE__);
    m_bCaptureRunning = false;
    m_SamplePosition.Reset();
    // Both clients stop with the thread: their events close with it, and the
    // next thread starts them again from empty buffers.
    if (render) {
        m_pOutputAudioClient->Stop();
        m_pOutputAudioClient->Reset();
    }
    if (capture) {
        m_pInputAudioClient->Stop();
        m_pInputAudioClient->Reset();
    }
    CDebugLog::Print("%s %d", kThreadName, __LINE__);
}
