#include "engine/render_stall_watch.h"

#include <algorithm>
#include <cmath>

namespace kv::engine {

namespace {

constexpr double kHnsPerSecond = 1e7;

} // namespace

RenderStallWatch::RenderStallWatch(std::uint32_t rate, std::uint32_t thresholdFrames)
    : m_framesPerHns(static_cast<double>(rate) / kHnsPerSecond),
      m_threshold(static_cast<double>(std::max<std::uint32_t>(thresholdFrames, 1))) {}

std::int64_t RenderStallWatch::Reading(const ClockReading& reading) {
    if (!m_started) {
        m_started = true;
        m_first = reading;
        m_blockStart = reading.qpc;
    }
    std::int64_t step = 0;
    if (reading.qpc - m_blockStart >= kBlockHns) {
        step = CloseBlock();
        m_blockStart = reading.qpc;
    }
    // How far the clock is behind the counter since the first reading: the
    // least of a block is the clock just after one of its ticks.
    const double lag = static_cast<double>(reading.qpc - m_first.qpc) * m_framesPerHns -
                       static_cast<double>(reading.position - m_first.position);
    m_blockLeast = m_blockHasReading ? std::min(m_blockLeast, lag) : lag;
    m_blockHasReading = true;
    return step;
}

std::int64_t RenderStallWatch::CloseBlock() {
    if (!m_blockHasReading) {
        return 0;
    }
    const double least = m_blockLeast;
    m_blockHasReading = false;
    if (!m_havePrevious) {
        // The clock as it started: a stall from the first block on counts.
        m_havePrevious = true;
        m_previousLeast = least;
        m_reference = least;
        return 0;
    }
    // Behind over both blocks: a late tick caught up within one block never
    // counts.
    const double held = std::min(least, m_previousLeast);
    m_previousLeast = least;
    const double moved = held - m_reference;
    if (std::fabs(moved) < m_threshold) {
        // Back, or never away: drift is followed, a late tick forgotten.
        m_moving = false;
        m_reference = held;
        return 0;
    }
    // A stall may take a few ticks, the lag a few blocks to stand still; a
    // lag that keeps moving (an engine off its rate) never settles.
    const bool settled = m_moving && std::fabs(moved - m_moved) < m_threshold;
    if (!settled) {
        m_moving = true;
        m_moved = moved;
        return 0;
    }
    m_moving = false;
    m_reference = held;
    return static_cast<std::int64_t>(std::llround(moved));
}

} // namespace kv::engine
