#pragma once

#include "engine/engine_types.h"

#include <cstdint>

namespace kv::engine {

// A reading of the render device's IAudioClock, in frames, with the
// performance counter at which it was valid.
struct ClockReading {
    Frames position = 0;
    Hns qpc = 0;
};

// Which render period the device plays now. The events are the device's
// boundaries, but a wake tells only that an event came, not which: events
// coalesce, come late, or come twice for one boundary. So each wake is placed
// on a schedule of boundaries that a delay-locked loop keeps from the on-time
// wakes (their jitter averages out, the device's rate against the counter is
// followed), and only a wake that lands off that schedule is checked against
// the device's clock. A reading taken at a boundary may trail it (a hardware
// FIFO, a position that moves in milliseconds): readings are calibrated
// against on-time wakes and rounded with a quarter period of hysteresis,
// never floored.
class RenderTimeline {
public:
    RenderTimeline(std::uint32_t periodFrames, std::uint32_t rate);

    // Whether the wake at `now` should bring a clock reading: it is off the
    // schedule, or the calibration wants one.
    bool WantsReading(Hns now) const;

    // The period playing at `now`. The first wake is period 0 (the device
    // plays the pre-roll and has handed out the buffer of period 1); the
    // answer never goes back.
    std::uint64_t Wake(Hns now, const ClockReading* reading);

    // The last wake's period was one the device had not reached (it refused
    // the buffer): the timeline goes back to where it was before that wake.
    void Retract();

    // When the boundary of `period` came, as far as the wakes tell.
    Hns BoundaryTime(std::uint64_t period) const;
    bool Started() const { return m_started; }
    std::uint64_t Period() const { return m_period; }

private:
    // The period a reading says plays, -1 when uncalibrated.
    std::int64_t PeriodFromReading(const ClockReading& reading) const;
    void Calibrate(const ClockReading& reading);

    const std::uint32_t m_periodFrames;
    const double m_framesPerHns;
    const double m_periodHns;
    bool m_started = false;
    std::uint64_t m_period = 0;
    // The loop: the boundary time of m_period and the period's length, both
    // as the on-time wakes place them (late by the wakes' mean latency).
    double m_anchor = 0;
    double m_loopPeriod = 0;
    std::uint64_t m_previousPeriod = 0;
    double m_previousAnchor = 0;
    std::uint64_t m_wakes = 0;
    double m_firstAnchor = 0;
    // What to add to a reading so that it counts frames from the boundary
    // of period 0 as the wakes place it.
    double m_calibration = 0;
    std::uint32_t m_calibrations = 0;
};

} // namespace kv::engine
