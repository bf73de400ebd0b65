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
//
// A paced timeline is for a device that plays what it is given (a shared
// engine, a sound server): its clock counts the frames written, its events
// come when the engine likes, in bursts or slow, and only the counter keeps
// real time. Its periods follow the counter at the nominal rate, one per
// wake while the timeline is behind, and a device reading never places them.
class RenderTimeline {
public:
    // A paced timeline's first wake is the period of the last buffer written
    // before the start (`prerolled` of them).
    RenderTimeline(std::uint32_t periodFrames, std::uint32_t rate, bool paced = false,
                   std::uint32_t catchUpPeriods = 0, std::uint32_t prerolled = 1);

    // Whether the wake at `now` should bring a clock reading: it is off the
    // schedule, or the calibration wants one.
    bool WantsReading(Hns now) const;

    // The period playing at `now`. The first wake is period 0 (the device
    // plays the pre-roll and has handed out the buffer of period 1); the
    // answer never goes back.
    std::uint64_t Wake(Hns now, const ClockReading* reading);

    // Paced: whether the counter is already past the boundary of the period
    // after the current one, so that another step is due in this wake.
    bool Behind(Hns now) const;
    bool Paced() const { return m_paced; }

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

    std::uint64_t PacedWake(Hns now);
    // Paced: the period whose boundary the counter has reached at `at`.
    std::int64_t PacedTarget(double at) const;

    const std::uint32_t m_periodFrames;
    const bool m_paced;
    const std::uint32_t m_catchUpPeriods;
    const std::uint32_t m_prerolled;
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
    // Paced: the counter at the last wake, and the period of a wake whose
    // write the device refused, -1 when none.
    double m_lastWake = 0;
    std::int64_t m_refusedPeriod = -1;
    // What to add to a reading so that it counts frames from the boundary
    // of period 0 as the wakes place it.
    double m_calibration = 0;
    std::uint32_t m_calibrations = 0;
};

} // namespace kv::engine
