#pragma once

#include "engine/period_routine.h"

namespace kv::engine {

// The order of one wake, shared by the streaming thread and the simulated
// device pair: read the clocks, ask the routine, do the I/O. `Io` is the
// thread's side of it:
//
//   Hns Now();                                   the performance counter
//   bool ReadRenderClock(ClockReading&);         IAudioClock::GetPosition
//   bool DrainCapture(PeriodRoutine&);           every ready packet into the
//                                                FIFO and the routine; false
//                                                when the stream is gone
//   void FillInput(std::int32_t half, const InputPlan&, PeriodRoutine&);
//   bool Switch(const HostSwitch&, bool resync, bool latencies);
//                                                the host's callback; false
//                                                once streaming should stop
//   bool Write(const RenderStep&, bool& accepted);
//                                                the buffer handed out; false
//                                                when the stream is gone
//   void Gaps(PeriodRoutine&);                   logs and counts the gaps
//
// Returns false when the thread should end.
template <typename Io> bool HandToHost(PeriodRoutine& routine, Io& io, const HostSwitch& next) {
    const InputPlan plan = routine.PlanInput(next.slot);
    io.FillInput(next.half, plan, routine);
    io.Gaps(routine);
    // The request comes before the switch whose half carries the gap: the
    // host may stop after any switch, and would never hear of the last one.
    const bool resync = routine.TakeResyncDue();
    return io.Switch(next, resync, routine.TakeLatencyChange());
}

template <typename Io> bool ServeRenderStep(PeriodRoutine& routine, Io& io) {
    const Hns now = io.Now();
    ClockReading reading;
    const bool haveReading = routine.WantsRenderReading(now) && io.ReadRenderClock(reading);
    const RenderStep step = routine.RenderWake(now, haveReading ? &reading : nullptr);
    // Capture packets are taken as late as possible before the host's
    // callback, and at every wake: the device holds only a few.
    if (!io.DrainCapture(routine)) {
        return false;
    }
    if (step.stale) {
        io.Gaps(routine);
        return true;
    }
    if (step.switchBefore && !HandToHost(routine, io, step.hostSwitch)) {
        return false;
    }
    if (routine.WriteStillDue(step, io.Now())) {
        bool accepted = false;
        if (!io.Write(step, accepted)) {
            return false;
        }
        routine.Written(step, accepted);
    }
    if (step.switchAfter && !HandToHost(routine, io, step.hostSwitch)) {
        return false;
    }
    io.Gaps(routine);
    return true;
}

// A paced device's wake serves every period the counter says has passed
// since the last one, bounded so that a stop is never held up.
template <typename Io> bool ServeRenderWake(PeriodRoutine& routine, Io& io) {
    constexpr int kMaxStepsPerWake = 8;
    for (int step = 0; step < kMaxStepsPerWake; ++step) {
        if (!ServeRenderStep(routine, io)) {
            return false;
        }
        if (!routine.RenderBehind(io.Now())) {
            break;
        }
    }
    return true;
}

// Capture keeps time: a switch once the next half is whole, each one that
// is whole in a wake that finds several (bounded, as render's).
template <typename Io> bool ServeCaptureWake(PeriodRoutine& routine, Io& io) {
    constexpr int kMaxSwitchesPerWake = 8;
    if (!io.DrainCapture(routine)) {
        return false;
    }
    for (int handed = 0; handed < kMaxSwitchesPerWake; ++handed) {
        HostSwitch next;
        if (!routine.CaptureSwitchDue(next)) {
            break;
        }
        if (!HandToHost(routine, io, next)) {
            return false;
        }
    }
    io.Gaps(routine);
    return true;
}

} // namespace kv::engine
