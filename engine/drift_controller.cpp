#include "engine/drift_controller.h"

#include <algorithm>
#include <cmath>

namespace kv::engine {

namespace {

// Where the offset stands once the first readings are in: the reference
// every later walk is measured from.
constexpr double kSettleSeconds = 0.3;
constexpr std::uint32_t kSettleReadings = 8;
// A walk counts once it is this many times what the fit's end point
// scatters: a position in millisecond steps scatters far more than one in
// frames, and must not look like a second crystal.
constexpr double kScatterFactor = 4.0;
// The loop, on the lag in seconds: proportional with a 2 s time constant,
// integral for the rate difference itself, damped near 0.7. The correction
// never exceeds what any crystal pair plausibly needs.
constexpr double kProportional = 0.5;
constexpr double kIntegral = 0.12;
constexpr double kMaxCorrection = 0.003;

} // namespace

DriftController::DriftController(std::uint32_t rate, double engageFrames)
    : m_rate(static_cast<double>(std::max<std::uint32_t>(rate, 1))), m_engageFrames(engageFrames) {}

void DriftController::ObserveOffset(double offsetFrames, double seconds) {
    if (m_count == 0) {
        m_firstSeconds = seconds;
    }
    m_times[m_next] = seconds;
    m_offsets[m_next] = offsetFrames;
    m_next = (m_next + 1) % kWindow;
    m_count = std::min(m_count + 1, kWindow);
    Fit();
    if (!m_settled) {
        if (m_count >= kSettleReadings && seconds - m_firstSeconds >= kSettleSeconds) {
            m_settled = true;
            m_reference = FittedOffset(seconds);
        }
        return;
    }
    const double threshold =
        std::max(m_engageFrames, kScatterFactor * m_fitScatter * std::sqrt(4.0 / m_count));
    if (!m_engaged && !m_engageDue && std::fabs(Walk(seconds)) > threshold) {
        m_engageDue = true;
        // The walk's slope gives the rate difference to start from, so that
        // the loop has only the remainder to find.
        m_integral = std::clamp(m_fitSlope / m_rate, -kMaxCorrection, kMaxCorrection);
        m_correction = m_integral;
    }
}

void DriftController::Fit() {
    double meanTime = 0;
    double meanOffset = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        meanTime += m_times[i];
        meanOffset += m_offsets[i];
    }
    meanTime /= m_count;
    meanOffset /= m_count;
    double across = 0;
    double along = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        across += (m_times[i] - meanTime) * (m_times[i] - meanTime);
        along += (m_times[i] - meanTime) * (m_offsets[i] - meanOffset);
    }
    m_fitTime = meanTime;
    m_fitValue = meanOffset;
    m_fitSlope = across > 0 ? along / across : 0.0;
    double squares = 0;
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const double residual = m_offsets[i] - (m_fitValue + m_fitSlope * (m_times[i] - m_fitTime));
        squares += residual * residual;
    }
    m_fitScatter = m_count > 2 ? std::sqrt(squares / (m_count - 2)) : 0.0;
}

double DriftController::FittedOffset(double seconds) const {
    return m_fitValue + m_fitSlope * (seconds - m_fitTime);
}

bool DriftController::TakeEngage() {
    const bool due = m_engageDue && !m_engaged;
    m_engageDue = false;
    return due;
}

void DriftController::Steer(double lagFrames, double switchSeconds) {
    const double lag = lagFrames / m_rate;
    m_integral =
        std::clamp(m_integral + kIntegral * lag * switchSeconds, -kMaxCorrection, kMaxCorrection);
    m_correction = std::clamp(kProportional * lag + m_integral, -kMaxCorrection, kMaxCorrection);
}

} // namespace kv::engine
