#pragma once

#include <windows.h>

namespace kv::vad {

// The largest crystal offset a stream takes, in parts per million either way.
constexpr int kMaxCrystalPpm = 2000;

// A stream's crystal against the performance counter: `rate` frames per
// nominal second, made `ppm` parts per million faster (positive) or slower.
// Conversions go through the whole frame or counter count, never by adding
// rounded periods, so that no error accumulates; both round toward minus
// infinity, so that a frame's time and the frame of a time agree.
class FrameClock {
public:
    FrameClock() = default;
    FrameClock(DWORD rate, int ppm, LONGLONG frequency);

    // Counter ticks that `frames` take (negative frames: ticks before);
    // CountsUp rounds toward plus infinity.
    LONGLONG Counts(LONGLONG frames) const;
    LONGLONG CountsUp(LONGLONG frames) const { return -Counts(-frames); }
    // Frames that pass in `counts` ticks.
    LONGLONG Frames(LONGLONG counts) const;
    int Ppm() const { return m_ppm; }
    UINT64 FramesPerMillion() const { return m_framesPerMillion; }
    UINT64 CountsPerMillion() const { return m_countsPerMillion; }

private:
    UINT64 m_framesPerMillion = 1; // rate * (10^6 + ppm): frames per 10^6 s
    UINT64 m_countsPerMillion = 1; // counter frequency * 10^6
    int m_ppm = 0;
};

// Where a run's frames fall: frame `first` at counter `origin`, the rest at
// the crystal's pace.
struct Timeline {
    FrameClock clock;
    LONGLONG origin = 0;
    LONGLONG first = 0;

    LONGLONG TimeOf(LONGLONG frame) const { return origin + clock.Counts(frame - first); }
    // The frame under way at `counter`.
    LONGLONG FrameAt(LONGLONG counter) const { return first + clock.Frames(counter - origin); }
};

// The frame of `to` under way at the instant frame `frame` of `from` begins,
// from the two crystals' exact ratio rather than through a counter value: a
// frame of the same crystal and origin finds itself, and two crystals slip
// against each other evenly, one frame at a time. The timelines share the
// counter.
LONGLONG FrameAtFrameOf(const Timeline& to, const Timeline& from, LONGLONG frame);

} // namespace kv::vad
