#pragma once

#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/system_core.h"

#include "common/unique_handle.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::vad {

// What Initialize granted.
struct StreamSetup {
    Flow flow = Flow::Render;
    StreamFormat format;
    bool eventDriven = true;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
    REFERENCE_TIME period = 0;
};

struct StreamStats {
    UINT64 ticks = 0;
    UINT64 frames = 0;          // played (render) or delivered (capture)
    UINT64 underruns = 0;       // render periods the client had not filled
    UINT64 overruns = 0;        // capture packets lost because nobody read them
    UINT64 guardOverwrites = 0; // render packets written past their end
    bool running = false;
};

// The device side of one initialised client: its buffer, its position and its
// clock. An event-driven exclusive buffer is the two halves of a ping-pong, so
// the client can preroll one period and queue the next one right after Start.
class Stream {
public:
    Stream(std::shared_ptr<SystemCore> core, std::shared_ptr<EndpointState> state,
           const StreamSetup& setup);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const StreamSetup& Setup() const { return m_setup; }

    HRESULT SetEventHandle(HANDLE event);
    HRESULT Start();
    HRESULT Stop();
    HRESULT Reset();
    UINT32 Padding();

    HRESULT GetRenderBuffer(UINT32 frames, BYTE** data);
    HRESULT ReleaseRenderBuffer(UINT32 frames, DWORD flags);

    HRESULT GetCaptureBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                             UINT64* qpcPosition);
    HRESULT ReleaseCaptureBuffer(UINT32 frames);
    UINT32 NextPacketSize();

    // One device period: the render side plays a period, the capture side
    // delivers one; then the event is set, unless the test silenced it.
    void Tick();
    StreamStats Stats();

private:
    struct Packet {
        std::vector<BYTE> data;
        UINT32 frames = 0;
        UINT64 position = 0;
        UINT64 qpc = 0;
        DWORD flags = 0;
    };

    static DWORD WINAPI ThreadProc(void* self);
    void RunClock();
    void StopClock();
    void TickRender();
    void TickCapture();
    std::size_t Bytes(UINT32 frames) const;

    const std::shared_ptr<SystemCore> m_core;
    const std::shared_ptr<EndpointState> m_state;
    const StreamSetup m_setup;

    std::mutex m_mutex;
    kv::UniqueHandle m_event;
    bool m_running = false;
    StreamStats m_stats;

    // Render: a ring of m_capacity frames, and the packet handed out.
    UINT32 m_capacity = 0;
    std::vector<BYTE> m_ring;
    UINT32 m_readFrame = 0;
    UINT32 m_queued = 0;
    std::vector<BYTE> m_scratch;
    bool m_packetOut = false;
    UINT32 m_packetFrames = 0;
    std::vector<BYTE> m_period;

    // Capture: packets of one period each.
    std::deque<Packet> m_packets;
    std::size_t m_maxPackets = 2;
    bool m_discontinuity = false;

    kv::UniqueHandle m_stopClock;
    kv::UniqueHandle m_thread;
};

} // namespace kv::vad
