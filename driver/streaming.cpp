#include "driver/korvan_asio2.h"

#include "driver/period_wait.h"
#include "log/debug_log.h"

#include <avrt.h>
#include <mmsystem.h>

#include <algorithm>

namespace {

constexpr DWORD kThreadJoinMs = 5000;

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
template <typename Service>
HRESULT OpenSide(IAudioClient* client, StreamSide<Service>& side, const char* serviceMessage,
                 const char* eventMessage, int line) {
    constexpr const char* kName = "KorvanASIO2::PlayThreadProc";
    HRESULT hr = client->GetService(__uuidof(Service), side.service.ReceiveVoid());
    CDebugLog::Print(serviceMessage, kName, line, static_cast<unsigned>(hr));
    const bool serviceOk = SUCCEEDED(hr) && side.service;
    side.event.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    hr = side.event ? client->SetEventHandle(side.event.Get()) : HRESULT_FROM_WIN32(GetLastError());
    CDebugLog::Print(eventMessage, kName, line, static_cast<unsigned>(hr));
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

ASIOError STDMETHODCALLTYPE KorvanASIO2::start() {
    constexpr const char* kName = "KorvanASIO2::start";
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (!m_bInitialized || !m_pCallbacks || !m_hStopEvent) {
        return ASE_NotPresent;
    }
    if (m_bStarted.load() != 0) {
        return ASE_OK;
    }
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
    ResetEvent(m_hStopEvent.Get());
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
    CDebugLog::Print("%s %d", kName, __LINE__);
    return ASE_OK;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::stop() {
    constexpr const char* kName = "KorvanASIO2::stop";
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (!m_bInitialized) {
        CDebugLog::Print("%s %d end of stop, ASE_NotPresent", kName, __LINE__);
        return ASE_NotPresent;
    }
    if (m_bStarted.exchange(0) != 0) {
        SetEvent(m_hStopEvent.Get());
        CDebugLog::Print("%s %d", kName, __LINE__);
        return ASE_OK;
    }
    CDebugLog::Print("%s %d end of stop, already stop", kName, __LINE__);
    return ASE_OK;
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
        CDebugLog::Print("%s %d unexpected exception", "KorvanASIO2::PlayThreadProc", __LINE__);
    }
    // Nothing of the object is touched from here on: once this thread is
    // gone the object may be freed, and with the module reference dropped
    // the DLL may be unloaded.
    FreeLibraryAndExitThread(module, code);
}

DWORD KorvanASIO2::RunStreamingThread() {
    constexpr const char* kName = "KorvanASIO2::PlayThreadProc";
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    CDebugLog::Print("%s %d", kName, __LINE__);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    ASIOCallbacks* const callbacks = m_pCallbacks;
    if (!callbacks) {
        CDebugLog::Print("%s %d", kName, __LINE__);
        return 0;
    }

    ThreadEnvironment environment;
    const HRESULT comResult = environment.InitializeCom();
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (FAILED(comResult)) {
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
                                    "%s %d pOutputAudioClient->SetEventHandle hr=%x", __LINE__);
    }
    StreamSide<IAudioCaptureClient> capture;
    CDebugLog::Print(
        "%s %d pDriver->m_nInputChannels=%d ,pDriver->m_pInputAudioClient=%x", kName, __LINE__,
        m_nInputChannels,
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(m_pInputAudioClient.Get())));
    if (m_nInputChannels != 0 && m_pInputAudioClient) {
        lastRegistration = OpenSide(m_pInputAudioClient.Get(), capture,
                                    "%s %d pInputAudioClient->GetService hr=%x",
                                    "%s %d pInputAudioClient->SetEventHandle hr=%x", __LINE__);
    }
    const DWORD result = FAILED(lastRegistration) ? kFailed : 0;
    if (!render.active && !capture.active) {
        CDebugLog::Print("%s %d", kName, __LINE__);
        return result;
    }

    const UINT32 frames = render.active ? m_OutputBufferSize : m_InputBufferSize;
    const DWORD rate = render.active ? m_OutputWaveFormat.Format.nSamplesPerSec
                                     : m_InputWaveFormat.Format.nSamplesPerSec;
    const DWORD sliceMs = WaitSliceMs(frames, rate);
    IAudioRenderClient* const renderService = render.active ? render.service.Get() : nullptr;
    IAudioCaptureClient* const captureService = capture.active ? capture.service.Get() : nullptr;

    PeriodWait periods(m_hStopEvent.Get(), sliceMs);
    if (render.active) {
        periods.AddStream(render.event.Get());
    }
    if (capture.active) {
        periods.AddStream(capture.event.Get());
    }
    const auto started = [this] { return m_bStarted.load() != 0; };

    // Both halves go to the host before any audio flows. A stop that came
    // before the thread got here has been answered: the host gets no call
    // after it, and the clients are not started.
    double position = 0.0;
    bool running = started();
    if (running) {
        m_SamplePosition.Publish(position, NowNs());
        callbacks->bufferSwitch(0, ASIOTrue);
        running = started();
    }
    if (running) {
        position += m_bufferSize;
        m_SamplePosition.Publish(position, NowNs());
        callbacks->bufferSwitch(1, ASIOTrue);
        running = started();
    }

    m_nBufferIndex = 0;
    if (running) {
        if (capture.active) {
            const HRESULT hr = m_pInputAudioClient->Start();
            CDebugLog::Print("%s %d pInputAudioClient->Start hr=%x", kName, __LINE__,
                             static_cast<unsigned>(hr));
        }
        LoadCaptureData(captureService);
        LoadRenderData(renderService);
        CDebugLog::Print("%s %d", kName, __LINE__);
        if (render.active) {
            const HRESULT hr = m_pOutputAudioClient->Start();
            CDebugLog::Print("%s %d pOutputAudioClient->Start hr=%x", kName, __LINE__,
                             static_cast<unsigned>(hr));
        }
        position += m_bufferSize;
        m_SamplePosition.Publish(position, NowNs());
    }

    bool stalled[PeriodWait::kMaxStreams] = {};
    while (running && started()) {
        callbacks->bufferSwitch(m_nBufferIndex, ASIOTrue);
        m_nBufferIndex = 1 - m_nBufferIndex;
        if (!started()) {
            break;
        }
        LoadCaptureData(captureService);
        LoadRenderData(renderService);
        if (!started()) {
            break;
        }
        const PeriodWait::Result waited = periods.Wait(started);
        if (waited == PeriodWait::Result::Failed) {
            CDebugLog::Print("%s %d wait failed %u", kName, __LINE__,
                             static_cast<unsigned>(GetLastError()));
        }
        if (waited != PeriodWait::Result::Period || !started()) {
            break;
        }
        // A stream that stops or resumes signalling is rare: worth a line.
        for (std::size_t i = 0; i < periods.Streams(); ++i) {
            if (periods.Stalled(i) != stalled[i]) {
                stalled[i] = periods.Stalled(i);
                CDebugLog::Print("%s %d stream %u %s", kName, __LINE__, static_cast<unsigned>(i),
                                 stalled[i] ? "stopped signalling" : "signals again");
            }
        }
        position += m_bufferSize;
        m_SamplePosition.Publish(position, NowNs());
    }

    CDebugLog::Print("%s %d", kName, __LINE__);
    m_SamplePosition.Reset();
    // Both clients stop with the thread: their events close with it, and the
    // next thread starts them again from empty buffers.
    if (render.active) {
        m_pOutputAudioClient->Stop();
        m_pOutputAudioClient->Reset();
    }
    if (capture.active) {
        m_pInputAudioClient->Stop();
        m_pInputAudioClient->Reset();
    }
    CDebugLog::Print("%s %d", kName, __LINE__);
    return result;
}
