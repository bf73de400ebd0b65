#pragma once

#include "tests/virtual_device/capture_queue.h"
#include "tests/virtual_device/event_schedule.h"
#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/frame_clock.h"
#include "tests/virtual_device/render_buffer.h"
#include "tests/virtual_device/system_core.h"
#include "tests/virtual_device/timing_config.h"

#include "platform/unique_handle.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kv::vad {

// What Initialize granted.
struct StreamSetup {
    Flow flow = Flow::Render;
    StreamFormat format;
    bool eventDriven = true;
    // A shared-mode stream: the engine's ring, written and read in any
    // amount the padding allows, whatever the event.
    bool shared = false;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
    REFERENCE_TIME period = 0;
    // The model the stream runs from Initialize to its end (timer-driven
    // streams always run the lenient one: they have no ping-pong).
    TimingConfig timing;
};

struct StreamStats {
    UINT64 ticks = 0;           // boundaries that played a slot or delivered a packet
    UINT64 frames = 0;          // played (render) or delivered (capture)
    UINT64 underruns = 0;       // render periods the client had not filled
    UINT64 overruns = 0;        // capture packets lost because nobody read them
    UINT64 guardOverwrites = 0; // render packets written past their end
    bool running = false;
    UINT64 refusedGetBuffers = 0; // render GetBuffer calls answered AUDCLNT_E_BUFFER_TOO_LARGE
    UINT64 underrunSlots = 0;     // ping-pong slots that started unfilled and played silence
    UINT64 lateEvents = 0;        // render events made late on purpose (late-period)
    UINT64 droppedPackets = 0;    // capture packets lost on purpose (dropCaptureEvery)
};

// The device side of one initialised client: its buffer, its timeline and its
// clock. Period boundary k of a run falls k periods of the flow's crystal
// after the run's origin (Start, or one period later where the clock starts
// late), capture's shifted by its phase. On a render boundary the next slot
// starts playing and its frames, fixed from then on, go to the cable and the
// recorder; on a capture boundary after the origin one period's packet
// becomes readable. The event follows the boundary as the timing model says.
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

    // The frame now being played or captured: the frames of the periods
    // completed, and on a running clock the part of the current one that has
    // passed; as the position register has it (in steps, behind by its
    // FIFO), with the counter, in 100-ns units, at which it was that: when
    // the register last moved on a running clock with steps, else now.
    void ClockPosition(UINT64* position, UINT64* qpcPosition);

    // The next period boundary, now, with the model's rules.
    void Tick();
    StreamStats Stats();

private:
    static DWORD WINAPI ThreadProc(void* self);
    void RunClock();
    void StopClock();

    // With m_mutex held.
    LONGLONG Counts(UINT64 frames) const;
    // Where this run's frames fall; the cable's word on it, once joined.
    Timeline RunTimeline() const;
    void JoinCable(bool timed);
    LONGLONG DueOf(UINT64 boundary) const;
    void RunBoundary(LONGLONG at, bool timed);
    void RenderBoundary(UINT64 boundary, LONGLONG at, bool timed);
    void CaptureBoundary(UINT64 boundary, LONGLONG at, bool timed);
    void ClockAt(UINT64 frames, LONGLONG at);
    void FireDue(LONGLONG now);

    const std::shared_ptr<SystemCore> m_core;
    const std::shared_ptr<EndpointState> m_state;
    const StreamSetup m_setup;
    const LONGLONG m_frequency;
    const FrameClock m_crystal;
    const bool m_pingPong;       // render through two one-period buffers
    const UINT32 m_shift;        // periods from Start to the run's origin
    const LONGLONG m_phase;      // frames capture's packets come after their period
    const UINT32 m_positionStep; // frames per step of the position register (0: exact)

    std::mutex m_mutex;
    kv::UniqueHandle m_event;
    bool m_running = false;
    StreamStats m_stats;

    std::unique_ptr<RenderBuffer> m_render;
    std::vector<BYTE> m_period;
    CaptureQueue m_capture;
    EventSchedule m_events;

    LONGLONG m_origin = 0;    // counter value of this run's boundary 0
    UINT64 m_boundary = 0;    // boundaries of this run so far
    UINT64 m_position = 0;    // first frame of the next slot, period or packet
    UINT64 m_runFirst = 0;    // the frame this run began with
    UINT64 m_packetsMade = 0; // capture packets since Initialize or Reset

    bool m_clockStarted = false;
    UINT64 m_clockFrames = 0; // position at the last boundary
    LONGLONG m_clockAt = 0;   // and when it was
    LONGLONG m_stoppedAt = 0;

    kv::UniqueHandle m_stopClock;
    kv::UniqueHandle m_thread;
};

} // namespace kv::vad
