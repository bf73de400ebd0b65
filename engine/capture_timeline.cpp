#include "engine/capture_timeline.h"

#include <algorithm>
#include <cmath>

namespace kv::engine {

namespace {

constexpr double kHnsPerSecond = 1e7;
// A stamp is weighed in with this share: device stamps are exact on most
// hardware, a few microseconds off on some.
constexpr double kAnchorWeight = 0.25;
// A measured rate is believed once the run is this long and within this
// much of nominal: beyond it the stamps are broken, not the crystal.
constexpr double kMeasureAfterHns = 0.05 * kHnsPerSecond;
constexpr double kMaxOffset = 0.005;

} // namespace

CaptureTimeline::CaptureTimeline(std::uint32_t nominalRate)
    : m_nominal(static_cast<double>(std::max<std::uint32_t>(nominalRate, 1)) / kHnsPerSecond),
      m_framesPerHns(m_nominal) {}

void CaptureTimeline::Packet(Frames position, std::uint32_t frames, Hns qpc) {
    m_end = std::max(m_end, position + static_cast<Frames>(frames));
    if (qpc <= 0) {
        return;
    }
    const double time = static_cast<double>(qpc);
    if (m_packets++ == 0) {
        m_firstPosition = position;
        m_firstTime = time;
        m_anchorPosition = position;
        m_anchorTime = time;
        return;
    }
    const double span = time - m_firstTime;
    if (span >= kMeasureAfterHns) {
        const double measured = static_cast<double>(position - m_firstPosition) / span;
        if (std::fabs(measured / m_nominal - 1.0) <= kMaxOffset) {
            m_framesPerHns = measured;
            m_rateMeasured = true;
        }
    }
    const double predicted = TimeOf(static_cast<double>(position));
    m_anchorPosition = position;
    m_anchorTime = predicted + (time - predicted) * kAnchorWeight;
}

double CaptureTimeline::TimeOf(double frame) const {
    return m_anchorTime + (frame - static_cast<double>(m_anchorPosition)) / m_framesPerHns;
}

double CaptureTimeline::FrameAt(double time) const {
    return static_cast<double>(m_anchorPosition) + (time - m_anchorTime) * m_framesPerHns;
}

} // namespace kv::engine
