// The streaming thread's periods, exclusive and shared: a thin loop that waits,
// reads the clocks, asks the engine's period routine what to do and does the
// device and host calls it asks for. Every decision (which buffer the event
// handed out, what the host gets, what is a gap, when the host hears of it)
// is the routine's, so that it is tested in simulated time as it runs here.

#include "driver/korvan_asio2.h"

#include "driver/stream_wait.h"
#include "engine/clock_units.h"
#include "engine/engine_loop.h"
#include "log/hresult_name.h"
#include "log/log_macro.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char* kName = "KorvanASIO2::PlayThreadProc";
constexpr std::uint32_t kGapRecords = 8;
// A device call that fails is tried again at the next wake, the periods it
// cost counted as gaps; only a direction whose calls have failed this long
// and this often without one that worked ends streaming. A device that is
// busy for a moment (a driver reloading, a bus reset) comes back well within
// it.
constexpr kv::engine::Hns kDeadDeviceHns = 5000000;
constexpr std::uint32_t kDeadDeviceCalls = 8;

// The performance counter in 100-ns units, the unit WASAPI stamps with.
kv::engine::Hns CounterNow() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
        !QueryPerformanceCounter(&counter)) {
        return 0;
    }
    const std::int64_t f = frequency.QuadPart;
    return counter.QuadPart / f * 10000000 + counter.QuadPart % f * 10000000 / f;
}

// The host's time stamp: milliseconds since system start, in nanoseconds.
std::uint64_t HostTimeNs() {
    return static_cast<std::uint64_t>(timeGetTime()) * 1000000ull;
}

} // namespace

// What the routine asks of the thread, done with the driver's streams and
// the host's callbacks.
class KorvanASIO2::EngineIo {
public:
    EngineIo(KorvanASIO2& driver, ASIOCallbacks* callbacks, IAudioRenderClient* render,
             IAudioCaptureClient* capture, bool hostTakesResync, bool hostTakesLatencies)
        : m_driver(driver), m_callbacks(callbacks), m_render(render), m_capture(capture),
          m_hostTakesResync(hostTakesResync), m_hostTakesLatencies(hostTakesLatencies) {
        IAudioClient* client = render ? driver.m_session.outputClient.Get() : nullptr;
        if (client && SUCCEEDED(client->GetService(__uuidof(IAudioClock), m_clock.ReceiveVoid())) &&
            m_clock && SUCCEEDED(m_clock->GetFrequency(&m_clockFrequency)) &&
            m_clockFrequency != 0) {
            m_clockRate = driver.m_session.outputFormat.Format.nSamplesPerSec;
        } else {
            m_clock.Reset();
        }
        KV_LOG(kName, "render clock %s", m_clock ? "available" : "absent");
    }

    // The stream cannot go on: the endpoint is gone, or its calls kept
    // failing.
    bool Gone() const { return m_gone || m_dead; }
    bool Dead() const { return m_dead; }
    void SetGone() { m_gone = true; }

    kv::engine::Hns Now() const { return CounterNow(); }

    bool ReadRenderClock(kv::engine::ClockReading& reading) {
        UINT64 position = 0;
        UINT64 qpc = 0;
        if (!m_clock || FAILED(m_clock->GetPosition(&position, &qpc))) {
            return false;
        }
        reading.position = kv::engine::PositionFrames(position, m_clockFrequency, m_clockRate);
        reading.qpc = static_cast<kv::engine::Hns>(qpc);
        if (m_driver.m_session.shared) {
            NoteWhatTheClockCounts(reading.position);
        }
        return true;
    }

    bool DrainCapture(kv::engine::PeriodRoutine& routine) {
        const HRESULT hr = m_driver.DrainCapture(m_capture, routine);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            m_gone = true;
        } else {
            Count(m_captureFailures, SUCCEEDED(hr), "capture", hr);
        }
        return !Gone();
    }

    void FillInput(std::int32_t half, const kv::engine::InputPlan& plan,
                   kv::engine::PeriodRoutine& routine) {
        if (m_driver.m_nInputChannels == 0) {
            return;
        }
        switch (plan.kind) {
        case kv::engine::InputPlan::Kind::Silence:
            m_driver.FillInputSilence(half);
            break;
        case kv::engine::InputPlan::Kind::Direct: {
            const CaptureFifo::ReadResult read = m_driver.FillInputHalf(half, plan.first);
            routine.InputResult(plan, read.notYetCaptured, read.missing);
            break;
        }
        case kv::engine::InputPlan::Kind::Resampled:
            m_driver.FillInputResampled(half, plan, routine);
            break;
        }
    }

    bool Switch(const kv::engine::HostSwitch& next, bool resync, bool latencies) {
        if (!m_driver.Streaming()) {
            return false;
        }
        if (latencies) {
            m_driver.PublishMeasuredLatency(m_routine ? m_routine->MeasuredRoundTrip() : 0);
            if (m_hostTakesLatencies) {
                m_callbacks->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
            }
        }
        if (resync && m_hostTakesResync) {
            m_callbacks->asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
        }
        if (!m_driver.Streaming()) {
            return false;
        }
        // A thread that resumes after a rate switch goes on with the host's
        // timeline: its position never goes back, and no half comes twice.
        const std::uint64_t hostSlot = m_driver.m_nNextHostSlot + next.slot;
        m_driver.m_SamplePosition.Publish(static_cast<double>(hostSlot) * m_driver.m_bufferSize,
                                          HostTimeNs());
        m_driver.m_nResumeSlot = hostSlot + 1;
        m_driver.m_nResumeHalf = 1 - next.half;
        m_callbacks->bufferSwitch(next.half, ASIOTrue);
        return m_driver.Streaming();
    }

    bool Write(const kv::engine::RenderStep& step, bool& accepted) {
        if (m_driver.m_session.shared && !SharedRoom()) {
            accepted = false;
            return true;
        }
        const HRESULT hr = step.silence ? m_driver.LoadRenderSilence(m_render)
                                        : m_driver.LoadRenderData(m_render, step.writeHalf);
        accepted = SUCCEEDED(hr);
        if (accepted) {
            m_written += m_driver.m_session.outputHalfFrames;
        }
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            m_gone = true;
            return false;
        }
        Count(m_renderFailures, accepted, "render", hr);
        if (m_dead) {
            return false;
        }
        if (!accepted) {
            // The device had not handed that buffer out: the half is kept
            // for the next event, never dropped unseen.
            const std::uint32_t refused = m_driver.m_nRefusedWrites.fetch_add(1) + 1;
            if (refused <= 3) {
                KV_LOG(kName, "render write refused hr=%x%s", static_cast<unsigned>(hr),
                       kv::log::HresultSuffix(hr));
            }
        }
        return true;
    }

    void Gaps(kv::engine::PeriodRoutine& routine) {
        kv::engine::GapRecord gaps[kGapRecords];
        const std::uint32_t count = routine.TakeGaps(gaps, kGapRecords);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!gaps[i].counted) {
                KV_LOG(kName, "same gap: %s", gaps[i].what);
                continue;
            }
            const std::uint32_t total = m_driver.m_nGapCount.fetch_add(1) + 1;
            KV_LOG(kName, "gap %u: %s, %llu periods", static_cast<unsigned>(total), gaps[i].what,
                   static_cast<unsigned long long>(gaps[i].periods));
        }
        if (routine.StalledFrames() != m_stalledLogged) {
            m_stalledLogged = routine.StalledFrames();
            KV_LOG(kName, "render engine %lld frames behind for good, round trip %lld",
                   static_cast<long long>(m_stalledLogged),
                   static_cast<long long>(routine.MeasuredRoundTrip()));
        }
    }

    void Attach(kv::engine::PeriodRoutine& routine) { m_routine = &routine; }
    // The buffer written before the streams start.
    void Prerolled() { m_written += m_driver.m_session.outputHalfFrames; }

    // A device whose calls kept failing: the host hears why, and is asked to
    // reset, which opens the streams anew.
    void EndForFailingDevice() {
        KV_LOG(kName, "device calls keep failing, streaming ends");
        m_driver.m_pThreadError.store("The audio device stopped working; reset the driver.");
        m_driver.AskHostToReset();
    }

private:
    // A shared engine's clock should say what plays; one that says exactly
    // what it took from its buffer (a sound server's client library, which
    // hands everything on to the server) has the server out of sight. Its
    // clock steps a period at each of the engine's ticks while the server
    // takes its own blocks from the moment render starts, and the engine
    // stamps a captured packet at the tick that takes it off the server. The
    // engine starts both streams together, and between its ticks and the
    // server's blocks lies one engine period that neither clock shows,
    // whatever the host's buffer. The streams' latencies are no measure of
    // it: they are the engine's guess of the way to a speaker (its request
    // to the server and a period, each way) and add up to four periods. A
    // clock that plays can read as much now and then (a reading just as the
    // engine takes its next period): only one that does at nearly every
    // reading counts what it took.
    void NoteWhatTheClockCounts(kv::engine::Frames position) {
        constexpr std::uint32_t kChecks = 32;
        constexpr std::uint32_t kMatches = 28;
        UINT32 padding = 0;
        if (m_clockChecks >= kChecks || !m_routine || m_written == 0 ||
            FAILED(m_driver.m_session.outputClient->GetCurrentPadding(&padding))) {
            return;
        }
        ++m_clockChecks;
        if (position + static_cast<kv::engine::Frames>(padding) ==
            static_cast<kv::engine::Frames>(m_written)) {
            ++m_clockMatches;
        }
        if (m_clockChecks < kChecks || m_clockMatches < kMatches) {
            return;
        }
        const auto hidden = std::int64_t{m_driver.m_session.sharedPeriodFrames};
        KV_LOG(kName, "render clock counts what the engine took: %lld frames unseen",
               static_cast<long long>(hidden));
        m_routine->SetHiddenLatency(hidden);
    }

    // A shared engine is kept a half and one of its own periods ahead of
    // what it plays, no more: what it holds beyond that is latency, and a
    // server behind it would take all it is given.
    bool SharedRoom() const {
        UINT32 padding = 0;
        if (FAILED(m_driver.m_session.outputClient->GetCurrentPadding(&padding))) {
            return true;
        }
        const std::uint32_t half = m_driver.m_session.outputHalfFrames;
        const std::uint32_t level =
            half + std::max<std::uint32_t>(m_driver.m_session.sharedPeriodFrames, half);
        return padding + half <= level;
    }

    // Failed calls of one direction since its last call that worked.
    struct FailureRun {
        kv::engine::Hns since = 0;
        std::uint32_t calls = 0;
    };

    void Count(FailureRun& run, bool worked, const char* direction, HRESULT hr) {
        if (worked) {
            if (run.calls != 0) {
                KV_LOG(kName, "%s works again after %u failed calls", direction,
                       static_cast<unsigned>(run.calls));
            }
            run.calls = 0;
            return;
        }
        const kv::engine::Hns now = CounterNow();
        if (run.calls++ == 0) {
            run.since = now;
            KV_LOG(kName, "%s call failed hr=%x%s", direction, static_cast<unsigned>(hr),
                   kv::log::HresultSuffix(hr));
        }
        if (run.calls >= kDeadDeviceCalls && now - run.since >= kDeadDeviceHns) {
            m_dead = true;
        }
    }

    KorvanASIO2& m_driver;
    ASIOCallbacks* const m_callbacks;
    IAudioRenderClient* const m_render;
    IAudioCaptureClient* const m_capture;
    const bool m_hostTakesResync;
    const bool m_hostTakesLatencies;
    kv::ComPtr<IAudioClock> m_clock;
    UINT64 m_clockFrequency = 0;
    UINT64 m_clockRate = 0;
    kv::engine::PeriodRoutine* m_routine = nullptr;
    FailureRun m_renderFailures;
    FailureRun m_captureFailures;
    bool m_gone = false;
    bool m_dead = false;
    // Shared: frames written since the start, and how often the render
    // clock was seen to count them rather than what played.
    std::uint64_t m_written = 0;
    std::uint32_t m_clockChecks = 0;
    std::uint32_t m_clockMatches = 0;
    std::int64_t m_stalledLogged = 0;
};

kv::engine::RoutineConfig KorvanASIO2::EngineConfig(bool render, bool capture) const {
    kv::engine::RoutineConfig config;
    config.periodFrames = render ? m_session.outputHalfFrames : m_session.inputHalfFrames;
    // A shared capture engine delivers packets of its own period.
    config.capturePeriodFrames = m_session.shared && m_session.sharedPeriodFrames != 0
                                     ? m_session.sharedPeriodFrames
                                     : m_session.inputHalfFrames;
    config.rate = render ? m_session.outputFormat.Format.nSamplesPerSec
                         : m_session.inputFormat.Format.nSamplesPerSec;
    config.render = render;
    config.capture = capture;
    config.safetyOffset = m_nSafetyOffset;
    config.resamplerAvailable = capture && render && m_DriftResampler.Prepared();
    config.resamplerLookahead =
        config.resamplerAvailable ? static_cast<std::uint32_t>(m_DriftResampler.DelayFrames()) : 0;
    config.marginFrames = CaptureMarginFrames();
    config.fifoFrames = m_CaptureFifo.CapacityFrames();
    config.firstHalf = m_nNextHostHalf;
    // A shared engine plays what it is given, its events come in bursts and
    // its clock counts what was written: the counter paces the host, and a
    // late wake catches up for as long as the engine's buffer lasts.
    config.paced = m_session.shared;
    // A sound server that finds less than it asked for at the start plays
    // silence first and runs late from there: the engine's whole buffer is
    // filled before the start. The host's half plays at once: no late wake
    // can cost what the engine's buffer covers, so no safety offset.
    if (config.paced) {
        config.prerollPeriods = std::max<std::uint32_t>(
            1, std::min<std::uint32_t>(m_session.sharedRenderBufferFrames /
                                           std::max<std::uint32_t>(config.periodFrames, 1),
                                       4));
        config.safetyOffset = 0;
    }
    if (config.paced && config.periodFrames != 0) {
        config.catchUpPeriods =
            std::max<std::uint32_t>(2, m_session.sharedRenderBufferFrames / config.periodFrames);
    }
    return config;
}

void KorvanASIO2::RunEnginePeriods(ASIOCallbacks* callbacks, IAudioRenderClient* render,
                                   IAudioCaptureClient* capture, StreamWait& wait,
                                   bool hostTakesResync) {
    const bool hostTakesLatencies =
        callbacks->asioMessage &&
        callbacks->asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr) ==
            1;
    kv::engine::RoutineConfig config = EngineConfig(render != nullptr, capture != nullptr);
    // Capture alone keeps time: each half goes to the host once it is whole,
    // the first one the first packet, so that nothing captured is lost.
    config.captureOnlyLead = 2 * m_session.inputHalfFrames;
    kv::engine::PeriodRoutine routine(config);
    routine.SetReportedRoundTrip(ReportedRoundTripFrames());
    EngineIo io(*this, callbacks, render, capture, hostTakesResync, hostTakesLatencies);
    io.Attach(routine);
    const auto started = [this] { return Streaming(); };

    // Both halves go to the host before any audio flows. A stop that came
    // before the thread got here has been answered: the host gets no call
    // after it, and the clients are not started.
    const kv::engine::HostSwitch first = routine.Prime();
    io.FillInput(first.half, kv::engine::InputPlan{}, routine);
    bool running = io.Switch(first, false, false);
    kv::engine::HostSwitch second;
    if (running) {
        second = routine.Prime();
        io.FillInput(second.half, kv::engine::InputPlan{}, routine);
        running = io.Switch(second, false, false);
    }
    if (!running) {
        AnswerStart(true);
        return;
    }

    // The one buffer the device holds before it starts, written before
    // either stream runs; a shared engine's whole buffer, the host filling
    // the halves after the first two as if streaming had begun.
    if (render && !Preroll(io, routine, render, config.prerollPeriods, first, second)) {
        AnswerStart(true);
        return;
    }
    HRESULT captureStart = S_OK;
    HRESULT renderStart = S_OK;
    if (capture) {
        captureStart = m_session.inputClient->Start();
    }
    // A shared engine's first packet says nothing of a device's phase, and
    // one behind a sound server may come tenths of a second later.
    if (render && capture && SUCCEEDED(captureStart) && !m_session.shared) {
        StartRenderAfterCapture(io, routine, wait);
    }
    if (render) {
        renderStart = m_session.outputClient->Start();
    }
    KV_LOG(kName, "Start hr=%x%s (capture) hr=%x%s (render)", static_cast<unsigned>(captureStart),
           kv::log::HresultSuffix(captureStart), static_cast<unsigned>(renderStart),
           kv::log::HresultSuffix(renderStart));
    // The stream that keeps time did not start: no period would ever come.
    // A capture side that did not start only drops out. A start that went
    // well is answered after the first wake: the host's thread, woken by the
    // answer, must not keep this one from the device's first event.
    if (FAILED(render ? renderStart : captureStart)) {
        AnswerStart(false);
        return;
    }
    bool answered = false;

    IAudioClient* const clockClient =
        render ? m_session.outputClient.Get() : m_session.inputClient.Get();
    const auto keepGoing = [&] {
        if (!io.Gone() && m_endpointWatch.StreamEndpointGone(clockClient)) {
            io.SetGone();
        }
        return started() && !io.Gone();
    };
    // Capture wakes in a row without a render event; more than a few only
    // when render stopped signalling.
    constexpr int kQuietRenderWakes = 4;
    int captureWakesSinceRender = 0;
    while (running && started() && !io.Gone()) {
        const StreamWait::Result waited = wait.Next(keepGoing);
        if (waited == StreamWait::Result::Failed) {
            KV_LOG(kName, "wait failed %u", static_cast<unsigned>(GetLastError()));
        }
        if (m_endpointWatch.SystemReportsLoss()) {
            io.SetGone();
        }
        if (waited == StreamWait::Result::Stop || waited == StreamWait::Result::Failed ||
            !started() || io.Gone()) {
            break;
        }
        if (wait.TakeStallChange()) {
            // A clock that stops or resumes signalling is rare: worth a line.
            KV_LOG(kName, "clock %s", wait.Stalled() ? "stopped signalling" : "signals again");
        }
        if (!render) {
            running = kv::engine::ServeCaptureWake(routine, io);
            if (!answered) {
                answered = true;
                AnswerStart(true);
            }
            continue;
        }
        if (waited != StreamWait::Result::Render) {
            io.DrainCapture(routine);
            io.Gaps(routine);
            // Render gone quiet while capture signals on: a render device
            // that went away may say so only when asked.
            if (++captureWakesSinceRender > kQuietRenderWakes &&
                m_endpointWatch.StreamEndpointGone(m_session.outputClient.Get())) {
                io.SetGone();
            }
            continue;
        }
        captureWakesSinceRender = 0;
        running = kv::engine::ServeRenderWake(routine, io);
        if (!answered) {
            answered = true;
            AnswerStart(true);
        }
    }
    if (!answered) {
        // Stopped before the first event: answered, nothing failed.
        AnswerStart(true);
    }
    KV_LOG(kName);
    if (io.Dead()) {
        io.EndForFailingDevice();
    } else if (io.Gone()) {
        m_endpointWatch.RecordStreamLost();
    }
}

bool KorvanASIO2::Preroll(EngineIo& io, kv::engine::PeriodRoutine& routine,
                          IAudioRenderClient* render, std::uint32_t periods,
                          const kv::engine::HostSwitch& first,
                          const kv::engine::HostSwitch& second) {
    if (FAILED(LoadRenderData(render, first.half))) {
        return true;
    }
    io.Prerolled();
    std::int32_t half = second.half;
    for (std::uint32_t slot = 1; slot < periods; ++slot) {
        if (slot >= 2) {
            const kv::engine::HostSwitch next = routine.Prime();
            io.FillInput(next.half, kv::engine::InputPlan{}, routine);
            if (!io.Switch(next, false, false)) {
                return false;
            }
            half = next.half;
        }
        if (FAILED(LoadRenderData(render, half))) {
            break;
        }
        io.Prerolled();
    }
    return true;
}

void KorvanASIO2::StartRenderAfterCapture(EngineIo& io, kv::engine::PeriodRoutine& routine,
                                          StreamWait& wait) {
    // Render starts just after capture's first packet is whole, and the
    // margin later: the newest packet is then always whole that margin
    // before a switch, and the round trip is two periods and that margin.
    const DWORD rate = m_session.inputFormat.Format.nSamplesPerSec;
    if (rate == 0 || m_session.inputHalfFrames == 0) {
        return;
    }
    const auto periodMs =
        static_cast<DWORD>((std::uint64_t{m_session.inputHalfFrames} * 1000 + rate - 1) / rate);
    const kv::engine::Hns until = CounterNow() + (std::int64_t{periodMs} * 3 + 50) * 10000;
    while (CounterNow() < until && Streaming()) {
        io.DrainCapture(routine);
        if (routine.Capture().Known() || io.Gone()) {
            break;
        }
        wait.WaitCapture(static_cast<DWORD>(periodMs + 1));
    }
    if (!routine.Capture().Known()) {
        KV_LOG(kName, "no capture packet before render starts");
        return;
    }
    const double whole = routine.Capture().TimeOf(static_cast<double>(routine.Capture().End()) +
                                                  static_cast<double>(CaptureMarginFrames()));
    // Bounded by the margin itself: a millisecond or two, once per start.
    const kv::engine::Hns limit = CounterNow() + 30000;
    while (static_cast<double>(CounterNow()) < whole && CounterNow() < limit) {
        YieldProcessor();
    }
}

std::uint32_t KorvanASIO2::CaptureMarginFrames() const {
    // A millisecond for the capture side's jitter, and the resampler's reach
    // so that it can take over without moving the cut.
    const DWORD rate = m_session.inputFormat.Format.nSamplesPerSec;
    const auto lookahead = m_DriftResampler.Prepared()
                               ? static_cast<std::uint32_t>(m_DriftResampler.DelayFrames())
                               : 0u;
    return rate / 1000 + lookahead;
}
