#pragma once

#include <cstdint>

namespace kv::engine {

// Decides whether capture runs on render's crystal and, when it does not,
// steers the resampling ratio that brings captured audio onto render's
// clock. It watches the offset between the two timelines (which capture
// frame is sampled while render plays frame 0, from the render clock's
// readings and the capture packets' stamps): on one crystal the offset
// stands still whatever the jitter; on two it walks by the rate difference.
// A line fitted through the recent readings gives the offset and its walk
// without the lag of a smoothing filter; once it has walked further than
// the readings scatter, the ratio is steered (integral for the rate itself,
// proportional on how far the resampler's read position lags where the walk
// says it belongs) so that the latency stays what it was. Locked clocks are
// left alone: their audio stays bit-exact.
class DriftController {
public:
    // `engageFrames`: how far the offset may walk from where it settled
    // before the clocks count as two, at the least.
    DriftController(std::uint32_t rate, double engageFrames);

    // An offset measured at `seconds` into the run, in frames.
    void ObserveOffset(double offsetFrames, double seconds);
    // The fitted offset at `seconds` (carrying the readings' own bias).
    double FittedOffset(double seconds) const;
    // How far the offset has walked at `seconds` since it settled.
    double Walk(double seconds) const {
        return m_settled ? FittedOffset(seconds) - m_reference : 0.0;
    }
    bool Settled() const { return m_settled; }
    // How far the readings scatter about the fitted line, in frames.
    double Scatter() const { return m_fitScatter; }

    // True once, when the clocks are found to be two.
    bool TakeEngage();
    void Engage() { m_engaged = true; }
    bool Engaged() const { return m_engaged; }

    // Engaged, at every switch: the resampler reads `lagFrames` behind where
    // the walk says it belongs (negative: ahead); `switchSeconds` apart.
    void Steer(double lagFrames, double switchSeconds);
    // Output frames per input frame for the next switch.
    double Ratio() const { return 1.0 / (1.0 + m_correction); }
    // Capture's rate against render's, as steered, in ppm.
    double Ppm() const { return m_correction * 1e6; }

private:
    static constexpr std::uint32_t kWindow = 32;
    void Fit();

    const double m_rate;
    const double m_engageFrames;
    double m_times[kWindow] = {};
    double m_offsets[kWindow] = {};
    std::uint32_t m_count = 0;
    std::uint32_t m_next = 0;
    double m_firstSeconds = 0;
    // The fitted line: value at m_fitTime, slope per second, scatter.
    double m_fitTime = 0;
    double m_fitValue = 0;
    double m_fitSlope = 0;
    double m_fitScatter = 0;
    bool m_settled = false;
    bool m_engaged = false;
    bool m_engageDue = false;
    double m_reference = 0;
    double m_integral = 0;
    double m_correction = 0;
};

} // namespace kv::engine
