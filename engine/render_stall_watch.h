#pragma once

#include "engine/engine_types.h"
#include "engine/render_timeline.h"

#include <cstdint>

namespace kv::engine {

// Watches a paced render clock for a stall that never comes back. A sound
// server that ran dry (its client engine's timer held up longer than the
// server had queued) plays silence until new audio comes, and everything
// after plays that much later; the engine's clock, which steps a period at
// each of its ticks, restarts its ticks from the late one and falls behind
// the counter by the same stretch for good. A tick that is only late is
// caught up within a few ticks: so the clock's lag is taken at its least
// over blocks of readings, the lesser of two blocks in a row, and a step
// counts once that lag has settled away from where it stood. Slow drift
// between the clock and the counter is followed, never counted; an engine
// that takes its periods at a pace of its own, far from its rate, never
// settles and has no stall to tell.
class RenderStallWatch {
public:
    // `thresholdFrames`: the least step that counts.
    RenderStallWatch(std::uint32_t rate, std::uint32_t thresholdFrames);

    // One reading of the clock. Returns the frames the clock fell behind the
    // counter (positive) or came back (negative) once the step has settled,
    // else 0.
    std::int64_t Reading(const ClockReading& reading);

private:
    static constexpr Hns kBlockHns = 1250000;

    std::int64_t CloseBlock();

    const double m_framesPerHns;
    const double m_threshold;
    bool m_started = false;
    ClockReading m_first;
    Hns m_blockStart = 0;
    bool m_blockHasReading = false;
    double m_blockLeast = 0;
    bool m_havePrevious = false;
    double m_previousLeast = 0;
    // Where the lag stands, and a move away from it not yet settled.
    double m_reference = 0;
    bool m_moving = false;
    double m_moved = 0;
};

} // namespace kv::engine
