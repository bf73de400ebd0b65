#include "driver/korvan_asio2.h"

#include "driver/stream_wait.h"
#include "log/hresult_name.h"
#include "log/log_macro.h"
#include "log/realtime_log.h"

#include <avrt.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr DWORD kThreadJoinMs = 5000;
constexpr const char* kThreadName = "KorvanASIO2::PlayThreadProc";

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
    kv::log::PrintAt(line, kThreadName, serviceMessage, static_cast<unsigned>(hr),
                     kv::log::HresultSuffix(hr));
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
    kv::log::PrintAt(line, kThreadName, eventMessage, static_cast<unsigned>(hr),
                     kv::log::HresultSuffix(hr));
    side.active = serviceOk && SUCCEEDED(hr);
    return hr;
}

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
    const HostCallLock lock(*this);
    return StartStreaming(false);
}

bool KorvanASIO2::OnStreamingThread() const {
    // By the id alone, without the lock: the thread may call the host before
    // start has stored anything.
    return m_playThreadId.load() == GetCurrentThreadId();
}

ASIOError KorvanASIO2::StartStreaming(bool continueTimeline) {
    constexpr const char* kName = "KorvanASIO2::start";
    KV_LOG(kName);
    if (!m_bInitialized || !m_pPrepared) {
        return ASE_NotPresent;
    }
    // A stream whose device is gone never signals again: the host is told so
    // and asked to reset instead of waiting for callbacks, also while the
    // thread that found it is still on its way out.
    if (RefuseStartForLostEndpoint()) {
        return ASE_NotPresent;
    }
    if (Streaming()) {
        return ASE_OK;
    }
    if (!HostBuffersFitStreams()) {
        // A rate switch since createBuffers changed their size or type: the
        // host would fill one size while the device plays another.
        KV_LOG(kName, "buffers no longer fit the streams");
        SetErrorMessage("The sample rate changed the buffer size or sample type: create the "
                        "buffers again.");
        return ASE_InvalidMode;
    }
    m_nNextHostSlot = continueTimeline ? m_nResumeSlot : 0;
    m_nNextHostHalf = continueTimeline ? m_nResumeHalf : 0;
    // Without either stream no period would ever come: a host told that
    // streaming started would wait for callbacks in silence.
    if (!m_session.HasStream()) {
        KV_LOG(kName, "no stream to run");
        return ASE_NotPresent;
    }
    // Two threads on the same buffers and clients would corrupt both: a
    // thread that is still running after the wait makes start refuse.
    if (!JoinStreamingThread(kThreadJoinMs)) {
        KV_LOG(kName, "previous thread still running");
        return ASE_NotPresent;
    }

    std::unique_ptr<RunningState> running(new (std::nothrow) RunningState);
    if (!running || !running->Ready()) {
        KV_LOG(kName, "no running state");
        return ASE_NoMemory;
    }
    m_nSafetyOffset = SafetyOffsetSetting();
    PrepareDriftResampler();
    ChooseTransferKernels();
    m_nRenderCopyCount = 0;
    m_nGapCount.store(0);
    m_nRefusedWrites.store(0);
    // In place before the thread begins: it reads its state from here.
    m_pRunning = std::move(running);
    if (!m_pRunning->Launch(&KorvanASIO2::PlayThreadProc, this)) {
        // A host told that streaming started would wait for callbacks that
        // never come, and every later start would answer that it runs.
        KV_LOG(kName, "CreateThread failed %u", static_cast<unsigned>(GetLastError()));
        m_pRunning.reset();
        return ASE_HWMalfunction;
    }
    // A host told that streaming started waits for callbacks; one that can
    // never come is said now. The host's first two switches come before the
    // streams start, so a host that blocks in them gets its answer after
    // the bound, as a start that went well.
    constexpr DWORD kStartAnswerMs = 1000;
    int answer = 0;
    {
        const ThreadWait wait(*this);
        answer = m_pRunning->WaitForStartAnswer(kStartAnswerMs);
    }
    if (answer < 0) {
        KV_LOG(kName, "no stream could start");
        RequestStop();
        JoinStreamingThread(kThreadJoinMs);
        SetErrorMessage("The audio device would not start streaming.");
        return ASE_HWMalfunction;
    }
    KV_LOG(kName);
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::stop() {
    constexpr const char* kName = "KorvanASIO2::stop";
    KV_LOG(kName);
    const HostCallLock lock(*this);
    if (!m_bInitialized) {
        KV_LOG(kName, "end of stop, ASE_NotPresent");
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
    if (!JoinStreamingThread(kThreadJoinMs) && !OnStreamingThread()) {
        KV_LOG(kName, "streaming thread did not end");
        SetErrorMessage("The streaming thread did not end in time: a callback may still follow.");
        return ASE_HWMalfunction;
    }
    KV_LOG(kName, "%s", wasStarted ? "stopped" : "end of stop, already stop");
    return ASE_OK;
}

std::int64_t KorvanASIO2::CaptureLeadFrames(bool withRender) {
    // What the FIFO holds between the newest packet and the cut of an input
    // half is bounded by the latency the streams start with: the round trip
    // when render keeps time, the input latency alone when capture does.
    std::int32_t inputLatency = 0;
    std::int32_t outputLatency = 0;
    DataPathLatencies(inputLatency, outputLatency);
    const std::int64_t lead = std::int64_t{inputLatency} + (withRender ? outputLatency : 0);
    // In capture frames: the host's samples count DSD bits where render
    // plays DSD.
    return m_bufferSize != 0 ? lead * m_session.inputHalfFrames / m_bufferSize : lead;
}

bool KorvanASIO2::RequestStop() {
    return m_pRunning && m_pRunning->RequestStop();
}

bool KorvanASIO2::JoinStreamingThread(DWORD timeoutMs) {
    if (!m_pRunning) {
        return true;
    }
    bool joined = false;
    {
        const ThreadWait wait(*this);
        joined = m_pRunning->Join(timeoutMs);
    }
    if (!joined) {
        return false;
    }
    m_playThreadId.store(0);
    m_pRunning.reset();
    return true;
}

void KorvanASIO2::WaitForStreamingThread() {
    JoinStreamingThread(kThreadJoinMs);
}

bool KorvanASIO2::StreamingThreadRunning() const {
    return m_pRunning && m_pRunning->Running();
}

DWORD WINAPI KorvanASIO2::PlayThreadProc(LPVOID parameter) {
    auto* driver = static_cast<KorvanASIO2*>(parameter);
    // The state stays in place while this thread runs: every path that
    // would end it joins this thread first, or leaves it to the thread.
    RunningState& running = *driver->m_pRunning;
    running.ThreadBegins();
    driver->m_playThreadId.store(GetCurrentThreadId());
    const HMODULE module = running.Module();
    DWORD code = static_cast<DWORD>(-1);
    try {
        code = driver->RunStreamingThread(running);
    } catch (...) {
        KV_LOG(kThreadName, "unexpected exception");
    }
    // A thread that ended by itself must not leave start believing it runs,
    // nor waiting for an answer it never gave.
    running.ThreadEnds();
    // A host that released the driver inside a switch left its end to this
    // thread.
    if (driver->m_bDeleteWhenThreadEnds.load()) {
        delete driver;
    }
    // Nothing of the object or its running state is touched from here on:
    // once this thread is gone they may be freed, and with the module
    // reference dropped the DLL may be unloaded.
    FreeLibraryAndExitThread(module, code);
}

DWORD KorvanASIO2::RunStreamingThread(RunningState& running) {
    const kv::log::RealtimeLogScope realtimeLog;
    constexpr const char* kName = kThreadName;
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    KV_LOG(kName);
    ASIOCallbacks* const callbacks = HostCallbacks();
    if (!callbacks || !callbacks->bufferSwitch) {
        KV_LOG(kName);
        running.AnswerStart(false);
        return 0;
    }

    ThreadEnvironment environment;
    const HRESULT comResult = environment.InitializeCom();
    KV_LOG(kName);
    if (FAILED(comResult)) {
        running.AnswerStart(false);
        return kFailed;
    }

    HRESULT lastRegistration = S_OK;
    StreamSide<IAudioRenderClient> render;
    KV_LOG(kName, "pDriver->m_nOutputChannels=%d ,pDriver->m_pOutputAudioClient=%x",
           m_nOutputChannels,
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_session.outputClient.Get())));
    if (m_nOutputChannels != 0 && m_session.outputClient) {
        lastRegistration =
            OpenSide(m_session.outputClient.Get(), render, "pOutputAudioClient->GetService hr=%x%s",
                     "pOutputAudioClient->SetEventHandle hr=%x%s", __LINE__,
                     m_session.shared ? m_session.sharedRenderEvent.Get() : nullptr);
    }
    StreamSide<IAudioCaptureClient> capture;
    KV_LOG(kName, "pDriver->m_nInputChannels=%d ,pDriver->m_pInputAudioClient=%x", m_nInputChannels,
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_session.inputClient.Get())));
    if (m_nInputChannels != 0 && m_session.inputClient) {
        lastRegistration =
            OpenSide(m_session.inputClient.Get(), capture, "pInputAudioClient->GetService hr=%x%s",
                     "pInputAudioClient->SetEventHandle hr=%x%s", __LINE__,
                     m_session.shared ? m_session.sharedCaptureEvent.Get() : nullptr);
    }
    const DWORD result = FAILED(lastRegistration) ? kFailed : 0;
    m_bCaptureRunning = false;
    if (capture.active && !StartCaptureTimeline()) {
        KV_LOG(kName, "no room for captured frames");
        capture.active = false;
    }
    if (!render.active && !capture.active) {
        KV_LOG(kName);
        // Buffers without channels ask for nothing to run; a side that was
        // asked for and could not be set up is a start that failed.
        running.AnswerStart(m_nOutputChannels == 0 && m_nInputChannels == 0);
        return result;
    }

    const UINT32 frames = render.active ? m_session.outputHalfFrames : m_session.inputHalfFrames;
    const DWORD rate = render.active ? m_session.outputFormat.Format.nSamplesPerSec
                                     : m_session.inputFormat.Format.nSamplesPerSec;
    IAudioRenderClient* const renderService = render.active ? render.service.Get() : nullptr;
    IAudioCaptureClient* const captureService = capture.active ? capture.service.Get() : nullptr;
    const bool hostTakesResync =
        callbacks->asioMessage &&
        callbacks->asioMessage(kAsioSelectorSupported, kAsioResyncRequest, nullptr, nullptr) == 1;

    StreamWait wait(running.StopEvent(), render.active ? render.event.Get() : nullptr,
                    capture.active ? capture.event.Get() : nullptr, WaitSliceMs(frames, rate));
    RunEnginePeriods(callbacks, renderService, captureService, wait, hostTakesResync);
    StopClients(render.active, capture.active);
    return result;
}

void KorvanASIO2::StopClients(bool render, bool capture) {
    KV_LOG(kThreadName);
    m_bCaptureRunning = false;
    m_SamplePosition.Reset();
    // Both clients stop with the thread: their events close with it, and the
    // next thread starts them again from empty buffers.
    if (render) {
        m_session.outputClient->Stop();
        m_session.outputClient->Reset();
    }
    if (capture) {
        m_session.inputClient->Stop();
        m_session.inputClient->Reset();
    }
    KV_LOG(kThreadName);
}
