#include "engine/render_timeline.h"

#include <algorithm>
#include <cmath>

namespace kv::engine {

namespace {

constexpr double kHnsPerSecond = 1e7;
constexpr double kPi = 3.14159265358979323846;
// A wake up to a quarter period before the boundary the schedule expects
// still counts as that boundary's, and one up to three quarters after it:
// only a wake beyond either is placed by the device's clock.
constexpr double kHysteresis = 0.25;
// The loop's bandwidth: wide for the first half second, so that a crystal
// far from nominal is found before it matters, then narrow, so that the
// wakes' jitter barely moves the schedule.
constexpr double kWideHz = 4.0;
constexpr double kNarrowHz = 0.5;
constexpr double kWideSeconds = 0.5;
// Readings the calibration takes at the first on-time wakes, then one every
// this many periods to follow a trail that changes.
constexpr std::uint32_t kFirstCalibrations = 8;
constexpr std::uint64_t kCalibrationEvery = 256;
// And one every this many periods for the offset between render and capture,
// which shows a drift between their crystals.
constexpr std::uint64_t kOffsetEvery = 16;
// The first wakes all bring a reading: they place the offset between the
// two timelines to a hundredth of a frame.
constexpr std::uint64_t kFirstReadings = 128;
// Disagreement, in periods, beyond which the device's clock is believed over
// the wakes: a device whose clock stood still, or a schedule gone wrong.
constexpr std::int64_t kClockOverrides = 2;

} // namespace

RenderTimeline::RenderTimeline(std::uint32_t periodFrames, std::uint32_t rate, bool paced,
                               std::uint32_t catchUpPeriods, std::uint32_t prerolled)
    : m_periodFrames(std::max<std::uint32_t>(periodFrames, 1)), m_paced(paced),
      m_catchUpPeriods(std::max<std::uint32_t>(catchUpPeriods, 1)),
      m_prerolled(std::max<std::uint32_t>(prerolled, 1)),
      m_framesPerHns(static_cast<double>(std::max<std::uint32_t>(rate, 1)) / kHnsPerSecond),
      m_periodHns(static_cast<double>(m_periodFrames) / m_framesPerHns), m_loopPeriod(m_periodHns) {
}

bool RenderTimeline::WantsReading(Hns now) const {
    if (m_paced) {
        // Only the offset between the two timelines wants readings here.
        return !m_started || m_wakes < kFirstReadings || m_wakes % kOffsetEvery == 0;
    }
    if (!m_started || m_calibrations < kFirstCalibrations || m_wakes < kFirstReadings ||
        m_wakes % kCalibrationEvery == 0 || m_wakes % kOffsetEvery == 0) {
        return true;
    }
    const double past = static_cast<double>(now) - (m_anchor + m_loopPeriod);
    return past >= (1.0 - kHysteresis) * m_loopPeriod || past < -kHysteresis * m_loopPeriod;
}

std::uint64_t RenderTimeline::Wake(Hns now, const ClockReading* reading) {
    if (m_paced) {
        return PacedWake(now);
    }
    const double at = static_cast<double>(now);
    if (!m_started) {
        m_started = true;
        m_period = 0;
        m_anchor = at;
        // A thread held up after Start (a busy machine) first wakes when the
        // device already plays a later period: the clock says which, so that
        // no half goes into a buffer a period after its own. Up to a period
        // is the first event's own latitude (a device may signal it at Start
        // or a period later, its clock running from Start), so only a clock
        // two periods on is believed.
        if (reading && reading->position > 0) {
            const double frames = static_cast<double>(reading->position);
            const auto period =
                static_cast<std::int64_t>(std::floor(frames / m_periodFrames + kHysteresis));
            if (period >= 2) {
                m_period = static_cast<std::uint64_t>(period);
                m_anchor =
                    static_cast<double>(reading->qpc) -
                    (frames - static_cast<double>(m_period * m_periodFrames)) / m_framesPerHns;
            }
        }
        m_firstAnchor = m_anchor - static_cast<double>(m_period) * m_periodHns;
        m_previousAnchor = m_anchor;
        m_previousPeriod = m_period;
        m_wakes = 1;
        if (reading) {
            Calibrate(*reading);
        }
        return m_period;
    }
    ++m_wakes;
    const double past = at - (m_anchor + m_loopPeriod);
    const auto steps = static_cast<std::int64_t>(std::floor(past / m_loopPeriod + kHysteresis));
    std::int64_t period = static_cast<std::int64_t>(m_period) + 1 + steps;
    bool fromClock = false;
    if (reading && m_calibrations > 0) {
        const std::int64_t clock = PeriodFromReading(*reading);
        if (std::llabs(clock - period) >= kClockOverrides) {
            period = clock;
            fromClock = true;
        }
    }
    const std::uint64_t nowPeriod = static_cast<std::uint64_t>(
        std::max<std::int64_t>(period, static_cast<std::int64_t>(m_period)));
    if (nowPeriod == m_period) {
        return m_period;
    }
    m_previousPeriod = m_period;
    m_previousAnchor = m_anchor;
    const double advanced = static_cast<double>(nowPeriod - m_period);
    if (fromClock) {
        // The wakes were no guide: the boundary is where the clock puts it.
        const double frames = static_cast<double>(reading->position) + m_calibration -
                              static_cast<double>(nowPeriod * m_periodFrames);
        m_anchor = static_cast<double>(reading->qpc) - frames / m_framesPerHns;
    } else if (steps == 0) {
        // An on-time wake: the loop takes it in.
        const double predicted = m_anchor + m_loopPeriod;
        const double error = at - predicted;
        const double seconds = (at - m_firstAnchor) / kHnsPerSecond;
        const double omega = 2.0 * kPi * (seconds < kWideSeconds ? kWideHz : kNarrowHz) *
                             m_loopPeriod / kHnsPerSecond;
        m_anchor = predicted + std::sqrt(2.0) * omega * error;
        m_loopPeriod += omega * omega * error;
    } else {
        // A late wake says nothing of when its boundary came.
        m_anchor += advanced * m_loopPeriod;
    }
    m_period = nowPeriod;
    if (reading && !fromClock && steps == 0) {
        Calibrate(*reading);
    }
    return m_period;
}

std::int64_t RenderTimeline::PacedTarget(double at) const {
    return static_cast<std::int64_t>(std::floor((at - m_firstAnchor) / m_periodHns + kHysteresis));
}

std::uint64_t RenderTimeline::PacedWake(Hns now) {
    const double at = static_cast<double>(now);
    if (!m_started) {
        m_started = true;
        m_period = m_prerolled - 1;
        m_anchor = m_previousAnchor = m_lastWake = at;
        m_firstAnchor = at - static_cast<double>(m_period) * m_periodHns;
        m_previousPeriod = m_period;
        m_wakes = 1;
        return m_period;
    }
    ++m_wakes;
    if (m_refusedPeriod >= 0) {
        // The wake after a refused write finds the refused period again: the
        // device had no room, so the time since was the device's, not lost
        // (up to two periods of it; a stall beyond that is the counter's).
        const double until = std::min(at, m_lastWake + 2.0 * m_periodHns);
        m_firstAnchor =
            std::max(m_firstAnchor, until - static_cast<double>(m_refusedPeriod) * m_periodHns);
        m_anchor = m_firstAnchor + static_cast<double>(m_period) * m_periodHns;
        m_refusedPeriod = -1;
    }
    m_previousPeriod = m_period;
    m_previousAnchor = m_anchor;
    m_lastWake = at;
    const std::int64_t target = PacedTarget(at);
    if (target <= static_cast<std::int64_t>(m_period)) {
        return m_period;
    }
    // A late or merged event costs nothing while the device still holds
    // what it was given: the periods since are taken one step at a time.
    // Beyond that the device ran dry, and the timeline goes on from now.
    const auto behind = static_cast<std::uint64_t>(target) - m_period;
    m_period = behind > m_catchUpPeriods ? static_cast<std::uint64_t>(target) : m_period + 1;
    m_anchor = m_firstAnchor + static_cast<double>(m_period) * m_periodHns;
    return m_period;
}

bool RenderTimeline::Behind(Hns now) const {
    return m_paced && m_started &&
           PacedTarget(static_cast<double>(now)) > static_cast<std::int64_t>(m_period);
}

void RenderTimeline::Retract() {
    const std::uint64_t refused = m_period;
    m_period = m_previousPeriod;
    m_anchor = m_previousAnchor;
    if (m_paced) {
        // A device with no room plays slower than the counter runs (an
        // engine that takes its periods late, or signals before it took
        // any): the schedule moves back at the next wake so that it finds
        // the refused wake's period again, and the host follows the device
        // instead of falling behind the counter.
        m_refusedPeriod = static_cast<std::int64_t>(refused);
    }
}

Hns RenderTimeline::BoundaryTime(std::uint64_t period) const {
    const double periods = static_cast<double>(period) - static_cast<double>(m_period);
    return static_cast<Hns>(std::llround(m_anchor + periods * m_loopPeriod));
}

std::int64_t RenderTimeline::PeriodFromReading(const ClockReading& reading) const {
    const double frames = static_cast<double>(reading.position) + m_calibration;
    return static_cast<std::int64_t>(std::floor(frames / m_periodFrames + kHysteresis));
}

void RenderTimeline::Calibrate(const ClockReading& reading) {
    // Frames from the boundary of period 0 to the anchor, as the wakes place
    // it, less what the clock said then.
    const double atAnchor = static_cast<double>(reading.position) +
                            (m_anchor - static_cast<double>(reading.qpc)) * m_framesPerHns;
    const double sample = static_cast<double>(m_period * m_periodFrames) - atAnchor;
    ++m_calibrations;
    const double weight =
        m_calibrations <= kFirstCalibrations ? 1.0 / m_calibrations : 1.0 / kFirstCalibrations;
    m_calibration += (sample - m_calibration) * weight;
}

} // namespace kv::engine
