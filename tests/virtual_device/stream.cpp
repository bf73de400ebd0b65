#include "tests/virtual_device/stream.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstring>

namespace kv::vad {
namespace {

// Bytes after every render packet that a client must not touch.
constexpr std::size_t kGuardBytes = 64;
constexpr BYTE kGuardByte = 0xA5;
constexpr DWORD kClockJoinMs = 5000;
constexpr DWORD kManualPollMs = 10;

LONGLONG Now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

LONGLONG Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

UINT64 Hns(LONGLONG counter, LONGLONG frequency) {
    return static_cast<UINT64>(counter / frequency * 10000000 +
                               counter % frequency * 10000000 / frequency);
}

} // namespace

Stream::Stream(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state,
               const StreamSetup& setup)
    : m_core(std::move(core)), m_state(std::move(state)), m_setup(setup) {
    if (m_setup.flow == Flow::Render) {
        m_capacity = m_setup.eventDriven ? 2 * m_setup.bufferFrames : m_setup.bufferFrames;
        m_ring.assign(Bytes(m_capacity), 0);
        m_scratch.assign(Bytes(m_capacity) + kGuardBytes, 0);
        m_period.assign(Bytes(m_setup.periodFrames), 0);
    } else {
        const UINT32 period = m_setup.periodFrames ? m_setup.periodFrames : 1;
        m_maxPackets = m_setup.eventDriven ? 2 : std::max<UINT32>(1, m_setup.bufferFrames / period);
    }
}

Stream::~Stream() {
    StopClock();
    if (m_setup.flow == Flow::Capture) {
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            running = m_running;
        }
        if (running) {
            m_core->Cable().CloseLine();
        }
    }
}

std::size_t Stream::Bytes(UINT32 frames) const {
    return static_cast<std::size_t>(frames) * m_setup.format.blockAlign;
}

HRESULT Stream::SetEventHandle(HANDLE event) {
    // The device keeps its own handle: a client that closes its handle early
    // must not have the clock set whatever object reuses the value.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_event.Reset(copy);
    return S_OK;
}

HRESULT Stream::Start() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            return AUDCLNT_E_NOT_STOPPED;
        }
        if (m_setup.eventDriven && !m_event) {
            return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        }
        m_stopClock.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!m_stopClock) {
            return E_OUTOFMEMORY;
        }
        m_thread.Reset(CreateThread(nullptr, 0, &Stream::ThreadProc, this, 0, nullptr));
        if (!m_thread) {
            m_stopClock.Reset();
            return E_OUTOFMEMORY;
        }
        m_running = true;
        m_stats.running = true;
    }
    if (m_setup.flow == Flow::Capture) {
        m_core->Cable().OpenLine();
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
    }
    StopClock();
    if (m_setup.flow == Flow::Capture) {
        m_core->Cable().CloseLine();
    }
    return S_OK;
}

void Stream::StopClock() {
    // Never called with m_mutex held: the clock thread takes it to tick.
    if (m_thread) {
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
    if (m_packetOut) {
        return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    }
    m_readFrame = 0;
    m_queued = 0;
    m_packets.clear();
    m_discontinuity = false;
    m_stats.frames = 0;
    return S_OK;
}

UINT32 Stream::Padding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_setup.flow == Flow::Render) {
        return m_queued;
    }
    UINT32 frames = 0;
    for (const Packet& packet : m_packets) {
        frames += packet.frames;
    }
    return frames;
}

HRESULT Stream::GetRenderBuffer(UINT32 frames, BYTE** data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames == 0) {
        return S_OK;
    }
    if (m_setup.eventDriven && frames != m_setup.bufferFrames) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    if (frames > m_capacity - m_queued) {
        return AUDCLNT_E_BUFFER_TOO_LARGE;
    }
    std::fill(m_scratch.begin(), m_scratch.begin() + static_cast<std::ptrdiff_t>(Bytes(frames)),
              BYTE{0});
    std::fill(m_scratch.begin() + static_cast<std::ptrdiff_t>(Bytes(frames)),
              m_scratch.begin() + static_cast<std::ptrdiff_t>(Bytes(frames) + kGuardBytes),
              kGuardByte);
    m_packetOut = true;
    m_packetFrames = frames;
    *data = m_scratch.data();
    return S_OK;
}

HRESULT Stream::ReleaseRenderBuffer(UINT32 frames, DWORD flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if ((flags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) != 0) {
        return E_INVALIDARG;
    }
    if (!m_packetOut) {
        // Releasing nothing after asking for nothing is allowed.
        return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames > m_packetFrames) {
        return AUDCLNT_E_INVALID_SIZE;
    }
    if (m_setup.eventDriven && frames != 0 && frames != m_packetFrames) {
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    const std::size_t end = Bytes(m_packetFrames);
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        if (m_scratch[end + i] != kGuardByte) {
            ++m_stats.guardOverwrites;
            break;
        }
    }
    UINT32 write = (m_readFrame + m_queued) % m_capacity;
    for (UINT32 f = 0; f < frames;) {
        const UINT32 run = std::min(frames - f, m_capacity - write);
        BYTE* target = m_ring.data() + Bytes(write);
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            std::memset(target, 0, Bytes(run));
        } else {
            std::memcpy(target, m_scratch.data() + Bytes(f), Bytes(run));
        }
        f += run;
        write = (write + run) % m_capacity;
    }
    m_queued += frames;
    m_packetOut = false;
    m_packetFrames = 0;
    return S_OK;
}

HRESULT Stream::GetCaptureBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                 UINT64* qpcPosition) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (m_packets.empty()) {
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    Packet& packet = m_packets.front();
    *data = packet.data.data();
    *frames = packet.frames;
    *flags = packet.flags;
    if (position) {
        *position = packet.position;
    }
    if (qpcPosition) {
        *qpcPosition = packet.qpc;
    }
    m_packetOut = true;
    m_packetFrames = packet.frames;
    return S_OK;
}

HRESULT Stream::ReleaseCaptureBuffer(UINT32 frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_packetOut) {
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (frames != 0 && frames != m_packetFrames) {
        return AUDCLNT_E_INVALID_SIZE;
    }
    // Releasing nothing leaves the packet for the next GetBuffer.
    if (frames != 0) {
        m_packets.pop_front();
    }
    m_packetOut = false;
    m_packetFrames = 0;
    return S_OK;
}

UINT32 Stream::NextPacketSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets.empty() ? 0 : m_packets.front().frames;
}

void Stream::Tick() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running || m_core->IsInvalid(*m_state)) {
            // A removed device raises no more interrupts.
            return;
        }
        ++m_stats.ticks;
        if (m_setup.flow == Flow::Render) {
            TickRender();
        } else {
            TickCapture();
        }
    }
    if (m_core->Signalling(m_setup.flow)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_event) {
            SetEvent(m_event.Get());
        }
    }
}

void Stream::TickRender() {
    const UINT32 frames = m_setup.periodFrames;
    const UINT32 played = std::min(frames, m_queued);
    for (UINT32 f = 0; f < played;) {
        const UINT32 run = std::min(played - f, m_capacity - m_readFrame);
        std::memcpy(m_period.data() + Bytes(f), m_ring.data() + Bytes(m_readFrame), Bytes(run));
        f += run;
        m_readFrame = (m_readFrame + run) % m_capacity;
    }
    std::memset(m_period.data() + Bytes(played), 0, Bytes(frames - played));
    m_queued -= played;
    if (played < frames) {
        ++m_stats.underruns;
    }
    m_stats.frames += frames;
    m_core->Cable().Rendered(m_period.data(), frames, m_setup.format);
}

void Stream::TickCapture() {
    Packet packet;
    packet.frames = m_setup.periodFrames;
    packet.data.assign(Bytes(packet.frames), 0);
    packet.position = m_stats.frames;
    packet.qpc = Hns(Now(), Frequency());
    switch (m_core->Source()) {
    case CaptureSource::Loopback:
        m_core->Cable().Capture(packet.data.data(), packet.frames, m_setup.format);
        break;
    case CaptureSource::Silence:
        packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        break;
    case CaptureSource::Generator:
        if (const CaptureGenerator generator = m_core->Generator()) {
            generator(packet.data.data(), packet.frames, m_setup.format, packet.position);
        }
        break;
    }
    m_stats.frames += packet.frames;
    if (m_packets.size() >= m_maxPackets) {
        ++m_stats.overruns;
        m_discontinuity = true;
        if (m_packetOut) {
            // The oldest packet is in the client's hands: this one is lost.
            return;
        }
        m_packets.pop_front();
    }
    if (m_discontinuity) {
        packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        m_discontinuity = false;
    }
    m_packets.push_back(std::move(packet));
}

StreamStats Stream::Stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

DWORD WINAPI Stream::ThreadProc(void* self) {
    timeBeginPeriod(1);
    static_cast<Stream*>(self)->RunClock();
    timeEndPeriod(1);
    return 0;
}

void Stream::RunClock() {
    // Tick k is due k periods after the clock's base, computed from the frame
    // count rather than by adding rounded periods, so the remainder of every
    // period carries into the next and the clock never drifts.
    const LONGLONG frequency = Frequency();
    const UINT64 rate = m_setup.format.rate ? m_setup.format.rate : 1;
    const UINT64 period = m_setup.periodFrames ? m_setup.periodFrames : 1;
    LONGLONG base = Now();
    UINT64 ticks = 0;
    const HANDLE stop = m_stopClock.Get();
    for (;;) {
        if (m_core->Clock() == ClockMode::Manual) {
            if (WaitForSingleObject(stop, kManualPollMs) == WAIT_OBJECT_0) {
                return;
            }
            base = Now();
            ticks = 0;
            continue;
        }
        const UINT64 frames = (ticks + 1) * period;
        const LONGLONG due = base + static_cast<LONGLONG>(frames / rate * frequency +
                                                          frames % rate * frequency / rate);
        const LONGLONG now = Now();
        if (now < due) {
            const LONGLONG ms = ((due - now) * 1000 + frequency - 1) / frequency;
            if (WaitForSingleObject(stop, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
                return;
            }
            continue;
        }
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
            return;
        }
        ++ticks;
        Tick();
    }
}

} // namespace kv::vad
