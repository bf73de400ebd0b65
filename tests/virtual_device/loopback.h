#pragma once

#include "tests/virtual_device/format_rules.h"
#include "tests/virtual_device/frame_clock.h"
#include "tests/virtual_device/timing_config.h"
#include "tests/virtual_device/vad_types.h"

#include "platform/unique_handle.h"

#include <windows.h>
#include <mmreg.h>

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kv::vad {

// What the render endpoint played, in its own format: the frames of every
// device period in order, with silence where the client left a period empty.
struct Recording {
    WAVEFORMATEXTENSIBLE format{};
    std::vector<BYTE> bytes;
    UINT64 droppedBytes = 0; // beyond the memory limit
};

// The cable from the render endpoint back to the capture endpoint, and the
// recorder on the render side. Two ways to join the frames:
//
// By index (CableKind::Index), not by when the two clocks' threads happen to
// run: capture frame j carries render frame j, `delay` frames late (silence
// before the first), for two streams started together. A stream that starts
// while the other flow runs joins it at that flow's last period boundary, so
// the two stay frame-locked however far apart they were started.
//
// By time (CableKind::Time), as a wire: each flow's frames fall on its own
// timeline (its origin, its crystal), and capture frame j carries the render
// frame that was playing when capture frame j - delay was sampled, so the
// streams' phase, their crystals' drift and the skew of their starts show.
// Render frames from before render started are silence. A hand-stepped clock
// has no time between its steps: there a stream that starts while the other
// flow runs takes that flow's last boundary for its own origin (as the index
// cable does), and the timelines run from there, crystals and phase included.
//
// Either way a capture frame whose render frame has not been played (or is
// no longer held) is silence and counted as starved; the delay's silence is
// not.
class Loopback {
public:
    Loopback(CableKind kind, UINT32 delayFrames, std::wstring recordFile,
             std::size_t maxRecordedBytes);

    CableKind Kind() const { return m_kind; }
    // Applies to the next capture stream that starts.
    void SetDelay(UINT32 frames);

    // A flow's run begins (or resumes) with frame `position` now, on
    // `timeline`, on a running clock or a hand-stepped one; the timeline the
    // run is to keep comes back (moved only on a stepped clock, by the time
    // cable). Then, after every period boundary, the frame it is at; and it
    // stops. Retime gives a running flow a new timeline (a stepped clock that
    // runs again).
    Timeline Join(Flow flow, UINT64 position, const Timeline& timeline, bool timed);
    void Mark(Flow flow, UINT64 position);
    void Retime(Flow flow, const Timeline& timeline);
    void Leave(Flow flow);

    // Render frames from `position` on, played from now: recorded, and put on
    // the cable.
    void Rendered(UINT64 position, const BYTE* data, UINT32 frames, const StreamFormat& format);
    // Capture frames from `position` on, taken off the cable. With a null
    // `out` (the capture endpoint listens to something else) the frames are
    // only passed.
    void Capture(UINT64 position, BYTE* out, UINT32 frames, const StreamFormat& format);
    UINT64 StarvedFrames() const;

    Recording Recorded() const;
    void ClearRecording();

private:
    static constexpr std::size_t kLineChannels = 8;
    using Frame = std::array<INT32, kLineChannels>;

    struct Side {
        bool joined = false;
        LONGLONG offset = 0; // cable index of the stream's frame 0
        UINT64 position = 0; // the frame it was at on its last boundary
        UINT64 start = 0;    // the frame its run began with
        bool timed = false;  // it has had a timeline (kept after it leaves)
        Timeline timeline;
    };

    LONGLONG LineEnd() const { return m_lineStart + static_cast<LONGLONG>(m_line.size()); }
    void ClearLine(LONGLONG start);
    void Trim();
    // The cable index capture frame `frame` takes, or false where its render
    // frame was never played; `delayed` when it falls in the delay's silence.
    bool Source(UINT64 frame, LONGLONG& index, bool& delayed) const;
    void RecordLocked(const BYTE* data, std::size_t bytes, const StreamFormat& format);

    mutable std::mutex m_mutex;
    const CableKind m_kind;
    UINT32 m_delay;
    UINT32 m_captureDelay = 0; // the delay the running capture stream started with
    std::array<Side, kFlowCount> m_sides;
    std::deque<Frame> m_line; // cable frames from m_lineStart on
    LONGLONG m_lineStart = 0;
    UINT32 m_lastRenderedFrames = 0;
    UINT64 m_starved = 0;

    std::wstring m_recordFile;
    std::size_t m_maxRecordedBytes;
    Recording m_recording;
    bool m_recordingFormatSet = false;
    kv::UniqueHandle m_file;
};

} // namespace kv::vad
