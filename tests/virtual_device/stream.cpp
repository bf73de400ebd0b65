/*
 * Runs one stream of the virtual device as a series of period boundaries, each moving a period of
 * frames between the client's buffer and the cable that the core's render and capture streams
 * share. A clock thread runs the boundaries when they fall due; on a stepped clock, Tick runs them
 * one by one. Boundaries queue events, and FireDue sets the client's handle once these are due.
 * m_mutex guards the state, and it has to be free while the thread is joined.
 */
#include "tests/virtual_device/stream.h"

#include "tests/virtual_device/qpc_clock.h"

#include <mmsystem.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kv::vad {
namespace {

constexpr DWORD kClockJoinMs = 5000;
// How often the thread wakes on a stepped clock to fire queued events and to see whether the clock
// is automatic again.
constexpr DWORD kManualPollMs = 10;

// The device's clock starts one period after Start on a late-starting device,
// and the lenient device's render side first ticks a period in.
UINT32 ShiftOf(const StreamSetup& setup) {
    if (setup.timing.kind == TimingKind::PingPongLateStart) {
        return 1;
    }
    return setup.timing.kind == TimingKind::Lenient && setup.flow == Flow::Render ? 1 : 0;
}

// The timing's phase is in hundredths of a period and becomes frames, rounded half away from zero
// because integer division cuts toward it. With 576 frames, a phase of -10 gives -5760, then -5810
// / 100 = -58.
LONGLONG PhaseOf(const StreamSetup& setup) {
    if (setup.flow != Flow::Capture) {
        return 0;
    }
    const LONGLONG scaled = static_cast<LONGLONG>(setup.timing.Phase()) * setup.periodFrames;
    return (scaled >= 0 ? scaled + 50 : scaled - 50) / 100;
}

// The position register's step: the frames of its microseconds at the nominal
// rate, at least one.
UINT32 PositionStepOf(const StreamSetup& setup) {
    if (setup.timing.positionStepUs == 0) {
        return 0;
    }
    // At 48000 Hz, 100 us are 4.8 frames and give a step of 4. 10 us come to 0 and are raised to
    // 1, since a step of 0 means that the position is not stepped at all.
    const UINT64 frames =
        static_cast<UINT64>(setup.timing.positionStepUs) * setup.format.rate / 1000000;
    return static_cast<UINT32>(std::clamp<UINT64>(frames, 1, 0xFFFFFFFFu));
}

// An exclusive event-driven stream holds two packets; any other holds the whole periods that fit
// its buffer, at least one. 1056 frames with a period of 480 give 2. A period of 0 counts as 1 to
// keep the division valid.
std::size_t MaxPackets(const StreamSetup& setup) {
    if (setup.eventDriven && !setup.shared) {
        return 2;
    }
    const UINT32 period = setup.periodFrames ? setup.periodFrames : 1;
    return std::max<UINT32>(1, setup.bufferFrames / period);
}

} // namespace

// A capture stream leaves m_render null, and Padding and Reset tell the flows apart by that. A
// render stream gets the ping-pong buffer when it is event-driven and its timing is not lenient,
// otherwise the ring.
Stream::Stream(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state,
               const StreamSetup& setup)
    : m_core(std::move(core)), m_state(std::move(state)), m_setup(setup),
      m_frequency(QpcFrequency()),
      m_crystal(setup.format.rate, setup.timing.Ppm(setup.flow), m_frequency),
      m_pingPong(setup.flow == Flow::Render && setup.eventDriven &&
                 setup.timing.kind != TimingKind::Lenient),
      m_shift(ShiftOf(setup)), m_phase(PhaseOf(setup)), m_positionStep(PositionStepOf(setup)),
      m_capture(MaxPackets(setup)),
      m_events(setup.timing, setup.flow, m_crystal.Counts(setup.periodFrames), m_frequency) {
    if (m_setup.flow == Flow::Render) {
        const UINT32 blockAlign = m_setup.format.blockAlign;
        if (m_pingPong) {
            m_render = std::make_unique<PingPongRenderBuffer>(blockAlign, m_setup.bufferFrames);
        } else {
            m_render = std::make_unique<RingRenderBuffer>(blockAlign, m_setup.bufferFrames,
                                                          m_setup.eventDriven && !m_setup.shared);
        }
        m_period.assign(static_cast<std::size_t>(m_setup.periodFrames) * blockAlign, 0);
    }
}

// The clock thread works on this object, so it is joined before anything is torn down. The cable
// is left here only if the stream was still running; after Stop it has been left already.
Stream::~Stream() {
    StopClock();
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        running = m_running;
    }
    if (running) {
        m_core->Cable().Leave(m_setup.flow);
    }
}

HRESULT Stream::SetEventHandle(HANDLE event) {
    // The device keeps its own handle: a client that closes its handle early
    // must not have the clock set whatever object reuses the value.
    HANDLE copy = nullptr;
    // A handle that cannot be duplicated, such as null, is refused here and the event set earlier
    // stays in use.
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_event.Reset(copy);
    return S_OK;
}

HRESULT Stream::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        return AUDCLNT_E_NOT_STOPPED;
    }
    if (m_setup.eventDriven && !m_event) {
        return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    }
    // Manual-reset, so that once set it stays set and ends whichever wait the thread comes to
    // next.
    m_stopClock.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_stopClock) {
        return E_OUTOFMEMORY;
    }
    // The thread waits for the lock until this run's first boundary is done.
    m_thread.Reset(CreateThread(nullptr, 0, &Stream::ThreadProc, this, 0, nullptr));
    if (!m_thread) {
        m_stopClock.Reset();
        return E_OUTOFMEMORY;
    }
    m_running = true;
    m_stats.running = true;
    const LONGLONG now = QpcNow();
    // Boundary 0 is now, or one period later on a shifted stream: with 480 frames at 48000 Hz, 10
    // ms after Start.
    m_origin = now + Counts(static_cast<UINT64>(m_shift) * m_setup.periodFrames);
    m_boundary = 0;
    // Positions run on across Stop and Start, so a run can begin at any frame; RunTimeline needs
    // to know which.
    m_runFirst = m_position;
    const bool timed = m_core->Clock() == ClockMode::Automatic;
    if (m_setup.flow == Flow::Render && !m_pingPong) {
        // The ring plays from Start; its first period is played a period in.
        JoinCable(timed);
        // The ring's position counts from Start itself; the other streams get their first clock
        // reading at boundary 0.
        ClockAt(m_position, now);
    }
    if (m_shift == 0) {
        // Without a shift boundary 0 is due now and is run here, still under the lock, so the
        // client's event may be set before Start returns. A shifted stream leaves it to the clock
        // thread or to Tick.
        RunBoundary(now, timed);
        FireDue(now);
    }
    return S_OK;
}

HRESULT Stream::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return S_FALSE;
        }
        m_running = false;
        m_stats.running = false;
        // ClockPosition measures up to this moment while stopped, so the position stands still.
        // Events still queued are dropped, so none is signalled after the stop.
        m_stoppedAt = QpcNow();
        m_events.Clear();
    }
    StopClock();
    m_core->Cable().Leave(m_setup.flow);
    return S_OK;
}

void Stream::StopClock() {
    // Never called with m_mutex held: the clock thread takes it to tick.
    if (m_thread) {
        // The destructor comes here after Stop too; with no thread left there is nothing to signal
        // or wait for.
        SetEvent(m_stopClock.Get());
        WaitForSingleObject(m_thread.Get(), kClockJoinMs);
        m_thread.Reset();
    }
    m_stopClock.Reset();
}

HRESULT Stream::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        return AUDCLNT_E_NOT_STOPPED;
    }
    // The client still holds a pointer into the buffer that clearing would empty, so the packet
    // has to be released first.
    if ((m_render && m_render->PacketOut()) || m_capture.PacketOut()) {
        return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    }
    if (m_render) {
        m_render->Clear();
    }
    m_capture.Clear();
    m_events.Clear();
    m_position = 0;
    m_packetsMade = 0;
    // Of the statistics only the frame count starts over; ticks, underruns and refusals keep
    // adding up over the stream's life.
    m_stats.frames = 0;
    m_clockStarted = false;
    m_clockFrames = 0;
    return S_OK;
}

UINT32 Stream::Padding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_render ? m_render->Padding() : m_capture.Padding();
}

HRESULT Stream::GetRenderBuffer(UINT32 frames, BYTE** data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Valid on a render stream only, since m_render is null on a capture stream. Requests refused
    // as too large are counted; other failures are not.
    const HRESULT hr = m_render->Get(frames, data);
    if (hr == AUDCLNT_E_BUFFER_TOO_LARGE) {
        ++m_stats.refusedGetBuffers;
    }
    return hr;
}

HRESULT Stream::ReleaseRenderBuffer(UINT32 frames, DWORD flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool guardHit = false;
    const HRESULT hr = m_render->Release(frames, flags, guardHit);
    if (guardHit) {
        ++m_stats.guardOverwrites;
    }
    return hr;
}

HRESULT Stream::GetCaptureBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                 UINT64* qpcPosition) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capture.Get(data, frames, flags, position, qpcPosition);
}

HRESULT Stream::ReleaseCaptureBuffer(UINT32 frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capture.Release(frames);
}

UINT32 Stream::NextPacketSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capture.NextPacketSize();
}

// Starts from the last boundary's frame, adds the time passed since, rounds down to the register's
// step and takes off the trail. With 1000 frames, a step of 48 and a trail of 10, the client reads
// 960 - 10 = 950.
void Stream::ClockPosition(UINT64* position, UINT64* qpcPosition) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const LONGLONG now = QpcNow();
    const bool timed = m_core->Clock() == ClockMode::Automatic;
    UINT64 frames = 0;
    if (m_clockStarted) {
        frames = m_clockFrames;
        // A stepped clock stands still between its boundaries.
        const LONGLONG until = m_running ? now : m_stoppedAt;
        if (timed && until > m_clockAt) {
            const auto elapsed = static_cast<UINT64>(m_crystal.Frames(until - m_clockAt));
            // At most one period is added, so a clock thread that is late lets the position wait
            // at the next boundary instead of running past it.
            frames += std::min<UINT64>(elapsed, m_setup.periodFrames);
        }
    }
    LONGLONG validAt = now;
    if (m_positionStep != 0) {
        // The last step can lie before the boundary, which makes the signed difference below
        // negative. From a boundary at frame 1000 with a step of 48, a reading of 1005 steps to
        // 960, and the time given is that of 40 frames before the boundary.
        const UINT64 stepped = frames / m_positionStep * m_positionStep;
        if (m_clockStarted && m_running && timed) {
            // The register moved when the boundary passed its last step.
            validAt = m_clockAt + m_crystal.Counts(static_cast<LONGLONG>(stepped) -
                                                   static_cast<LONGLONG>(m_clockFrames));
        }
        frames = stepped;
    }
    // Unsigned arithmetic would wrap when the trail exceeds the frames, so the position is held at
    // 0 until it has passed the trail.
    const UINT64 trail = m_setup.timing.positionTrailFrames;
    *position = frames > trail ? frames - trail : 0;
    if (qpcPosition) {
        *qpcPosition = QpcToHns(validAt, m_frequency);
    }
}

// One step of a stepped clock: it runs the next boundary at the present time, due or not, and does
// nothing on a stopped stream.
void Stream::Tick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running) {
        return;
    }
    const LONGLONG now = QpcNow();
    RunBoundary(now, false);
    FireDue(now);
}

LONGLONG Stream::Counts(UINT64 frames) const {
    return m_crystal.Counts(static_cast<LONGLONG>(frames));
}

Timeline Stream::RunTimeline() const {
    // Frame m_runFirst falls this far from boundary 0: the capture phase, or
    // the ring's period played before its first boundary.
    LONGLONG lead = m_phase;
    if (m_setup.flow == Flow::Render) {
        // A ring shifted by 480 frames has a lead of -480, so the timeline puts frame m_runFirst +
        // 480 at the origin: a period has played by then.
        lead = m_pingPong ? 0 : -static_cast<LONGLONG>(m_shift) * m_setup.periodFrames;
    }
    Timeline timeline;
    timeline.clock = m_crystal;
    timeline.origin = m_origin;
    timeline.first = static_cast<LONGLONG>(m_runFirst) - lead;
    return timeline;
}

// Offers the cable this run's timeline and moves the origin by as much as the one it returns
// differs, so the boundaries that follow are timed on the cable's timeline.
void Stream::JoinCable(bool timed) {
    const Timeline mine = RunTimeline();
    const Timeline kept = m_core->Cable().Join(m_setup.flow, m_position, mine, timed);
    m_origin += kept.origin - mine.origin;
}

// Boundary 0 is the origin itself; the phase shifts the later ones. With 576 frames and a phase of
// -58, boundary 1 is due 518 frames after the origin. A sum below zero counts as the origin.
LONGLONG Stream::DueOf(UINT64 boundary) const {
    const LONGLONG frames =
        static_cast<LONGLONG>(boundary * m_setup.periodFrames) + (boundary > 0 ? m_phase : 0);
    return m_origin + Counts(static_cast<UINT64>(std::max<LONGLONG>(frames, 0)));
}

// Sets the pair of frame and time from which ClockPosition extrapolates.
void Stream::ClockAt(UINT64 frames, LONGLONG at) {
    m_clockStarted = true;
    m_clockFrames = frames;
    m_clockAt = at;
}

void Stream::RunBoundary(LONGLONG at, bool timed) {
    // Counted even on an invalid device: RunClock loops until the next boundary lies ahead, and
    // would not get out if this stood still.
    const UINT64 boundary = m_boundary++;
    if (m_core->IsInvalid(*m_state)) {
        // A removed device raises no more interrupts.
        return;
    }
    if (m_setup.flow == Flow::Render) {
        RenderBoundary(boundary, at, timed);
    } else {
        CaptureBoundary(boundary, at, timed);
    }
}

// The ring accounts for a period when it ends, the ping-pong buffer when its slot starts. An
// unfilled period counts as an underrun in both, and the position moves on regardless.
void Stream::RenderBoundary(UINT64 boundary, LONGLONG at, bool timed) {
    const UINT32 frames = m_setup.periodFrames;
    Loopback& cable = m_core->Cable();
    if (!m_pingPong) {
        // The ring's period ends here: what was queued for it has played.
        if (!m_render->Play(m_period.data(), frames)) {
            ++m_stats.underruns;
        }
        cable.Rendered(m_position, m_period.data(), frames, m_setup.format);
        m_position += frames;
        cable.Mark(Flow::Render, m_position);
        ClockAt(m_position, at);
        ++m_stats.ticks;
        m_stats.frames += frames;
        m_events.Boundary(boundary, at, timed);
        return;
    }
    if (boundary == 0) {
        JoinCable(timed);
    }
    // Slots are counted from the stream's position, not from this run's boundaries, so they go on
    // after a restart: position 1152 with 576 frames is slot 2, even at boundary 0.
    const UINT64 slot = m_position / frames;
    if (!m_render->Play(m_period.data(), frames)) {
        ++m_stats.underruns;
        ++m_stats.underrunSlots;
    }
    // The slot's content is fixed once it plays: a capture stream on the same
    // timeline finds it on the cable for the whole period.
    cable.Rendered(m_position, m_period.data(), frames, m_setup.format);
    // The slot is only starting, so cable and clock get its first frame; m_position moves to its
    // end just after.
    cable.Mark(Flow::Render, m_position);
    ClockAt(m_position, at);
    m_position += frames;
    ++m_stats.ticks;
    m_stats.frames += frames;
    // LateInjected is a running total; the difference is what this boundary added.
    const UINT64 injected = m_events.LateInjected();
    m_events.Boundary(slot, at, timed);
    m_stats.lateEvents += m_events.LateInjected() - injected;
}

// Hands over the period that ends at this boundary, so the first packet comes at boundary 1.
void Stream::CaptureBoundary(UINT64 boundary, LONGLONG at, bool timed) {
    Loopback& cable = m_core->Cable();
    if (boundary == 0) {
        // The origin: capture of the first frame begins, nothing is readable.
        JoinCable(timed);
        ClockAt(m_position, at);
        return;
    }
    CapturePacket packet;
    packet.frames = m_setup.periodFrames;
    packet.data.assign(static_cast<std::size_t>(packet.frames) * m_setup.format.blockAlign, 0);
    packet.position = m_position;
    // When the packet's first frame was sampled: on its timeline, or on a
    // stepped clock, which has no time between steps, a period back.
    packet.qpc = QpcToHns(timed ? RunTimeline().TimeOf(static_cast<LONGLONG>(packet.position))
                                : at - Counts(packet.frames),
                          m_frequency);
    switch (m_core->Source()) {
    case CaptureSource::Loopback:
        cable.Capture(packet.position, packet.data.data(), packet.frames, m_setup.format);
        break;
    case CaptureSource::Silence:
        // No destination is passed, so the packet keeps the zeros it was filled with.
        cable.Capture(packet.position, nullptr, packet.frames, m_setup.format);
        packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        break;
    case CaptureSource::Generator:
        cable.Capture(packet.position, nullptr, packet.frames, m_setup.format);
        // With no generator set, the packet stays zeros and no silent flag is added.
        if (const CaptureGenerator generator = m_core->Generator()) {
            generator(packet.data.data(), packet.frames, m_setup.format, packet.position);
        }
        break;
    }
    // Position and counters advance before the packet's fate is known. A lost packet still took
    // its time, and the client sees the gap in the next packet's position.
    m_position += packet.frames;
    cable.Mark(Flow::Capture, m_position);
    ClockAt(m_position, at);
    ++m_stats.ticks;
    m_stats.frames += packet.frames;
    const UINT32 dropEvery = m_setup.timing.dropCaptureEvery;
    // With a value of 3, packets 3, 6, 9 and so on are dropped. These count as dropped, not as
    // overruns, and the boundary still queues its event.
    if (dropEvery != 0 && ++m_packetsMade % dropEvery == 0) {
        ++m_stats.droppedPackets;
        m_capture.Lose();
    } else if (!m_capture.Push(std::move(packet))) {
        ++m_stats.overruns;
    }
    m_events.Boundary(boundary, at, timed);
}

// The caller holds m_mutex. TakeDue is asked first, so due events are used up even with signalling
// off, and turning it on again does not release old ones.
void Stream::FireDue(LONGLONG now) {
    if (m_events.TakeDue(now) && m_event && m_core->Signalling(m_setup.flow)) {
        SetEvent(m_event.Get());
    }
}

StreamStats Stream::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

DWORD WINAPI Stream::ThreadProc(void* self) {
    // Waits are given in whole milliseconds; the finer system timer keeps them close to the
    // boundaries. The request is withdrawn when the loop ends.
    timeBeginPeriod(1);
    static_cast<Stream*>(self)->RunClock();
    timeEndPeriod(1);
    return 0;
}

// Each round runs what is due under the lock, then sleeps without it until the next boundary or
// queued event. The stop event is the way out.
void Stream::RunClock() {
    const HANDLE stop = m_stopClock.Get();
    bool rebase = false;
    for (;;) {
        if (m_core->Clock() == ClockMode::Manual) {
            {
                // A stepped clock has no time to wait for: what was waiting
                // is due.
                std::lock_guard<std::mutex> lock(m_mutex);
                // The largest time makes every queued event due at once.
                FireDue(LLONG_MAX);
            }
            if (WaitForSingleObject(stop, kManualPollMs) == WAIT_OBJECT_0) {
                return;
            }
            rebase = true;
            continue;
        }
        LONGLONG wake = LLONG_MAX;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const LONGLONG now = QpcNow();
            // After 10 boundaries of 480 frames the origin becomes now + 480 - 4800 frames, which
            // puts boundary 10 one period ahead, before any phase. With the old origin, the
            // boundaries missed while stepping could all fall due together.
            if (rebase) {
                // Back from stepping: the next boundary is a period away.
                m_origin =
                    now + Counts(m_setup.periodFrames) - Counts(m_boundary * m_setup.periodFrames);
                rebase = false;
                if (m_running) {
                    // The cable is told about the moved origin, as the timeline it got from this
                    // stream no longer holds.
                    m_core->Cable().Retime(m_setup.flow, RunTimeline());
                }
            }
            // Catches up on every boundary missed while the thread was held up, each at the time
            // it was due, so the thread's lateness does not show in timestamps.
            while (m_running && DueOf(m_boundary) <= now) {
                RunBoundary(DueOf(m_boundary), true);
            }
            // Comes after the boundaries, which may have queued events that are already due.
            FireDue(now);
            if (m_running) {
                wake = std::min(DueOf(m_boundary), m_events.NextDue());
            }
        }
        // Read again because the work above took time, which must not be added to the sleep.
        const LONGLONG now = QpcNow();
        DWORD ms = INFINITE; // stopped: only the stop event is to come
        if (wake <= now) {
            ms = 0;
        } else if (wake != LLONG_MAX) {
            // Rounded up, so that the thread does not wake just short of the due time and spin. At
            // 10000000 counts a second, 12345 counts are 1.2345 ms and give a wait of 2 ms.
            ms = static_cast<DWORD>(((wake - now) * 1000 + m_frequency - 1) / m_frequency);
        }
        if (WaitForSingleObject(stop, ms) == WAIT_OBJECT_0) {
            return;
        }
    }
}

} // namespace kv::vad
