#pragma once

#include "engine/capture_timeline.h"
#include "engine/drift_controller.h"
#include "engine/engine_types.h"
#include "engine/render_stall_watch.h"
#include "engine/render_timeline.h"

#include <cstdint>

namespace kv::engine {

// What the streams are and how the host is served.
struct RoutineConfig {
    // Render's buffer, which is the host's half; capture's packets.
    std::uint32_t periodFrames = 0;
    std::uint32_t capturePeriodFrames = 0;
    std::uint32_t rate = 0;
    bool render = false;
    bool capture = false;
    // Periods more between the host's switch and the buffer its half goes
    // into: 0, or 1 for a machine that wakes late.
    std::uint32_t safetyOffset = 0;
    // How long before a switch the newest frame of its input half must have
    // been sampled: the capture side's jitter, and room for the resampler to
    // read ahead and for a drift to be seen before it costs anything.
    std::uint32_t marginFrames = 0;
    // Frames the resampler reads beyond the frames it has given out; 0
    // without a resampler, which leaves drift to whole-period realignment.
    std::uint32_t resamplerLookahead = 0;
    bool resamplerAvailable = false;
    // Capture frames the FIFO holds.
    std::uint32_t fifoFrames = 0;
    // The capture lead of a capture-only run: its input latency.
    std::uint32_t captureOnlyLead = 0;
    // The half the host fills first (a run that resumes the host's timeline
    // goes on with the half after its last).
    std::int32_t firstHalf = 0;
    // A render device that plays what it is given (shared mode): the host's
    // timeline keeps the counter's time, and a late wake catches up on up to
    // this many periods before any counts as lost.
    bool paced = false;
    std::uint32_t catchUpPeriods = 0;
    // Buffers written before the streams start: one, or both primed halves
    // for a paced device, whose server would otherwise run dry before the
    // first event.
    std::uint32_t prerollPeriods = 1;
};

// One host switch: the timeline slot it stands for (its sample position in
// periods) and the half the host fills.
struct HostSwitch {
    std::uint64_t slot = 0;
    std::int32_t half = 0;
};

// What the thread does at one render wake, in order: the switch before the
// write (when the host fills the buffer the event handed out), the write,
// the switch after it (when the host works a period ahead).
struct RenderStep {
    // Nothing handed out since the last write: a second event for one
    // boundary, or an early one.
    bool stale = false;
    // Periods the device played that the host's audio was due in.
    std::uint64_t lostPeriods = 0;
    bool switchBefore = false;
    bool switchAfter = false;
    HostSwitch hostSwitch;
    // The half written into the buffer handed out, or silence when no half
    // is due in it.
    bool silence = false;
    std::int32_t writeHalf = 0;
    std::uint64_t writeSlot = 0;
};

// Where the host's input half for a switch comes from.
struct InputPlan {
    enum class Kind {
        Silence,   // nothing captured that belongs there yet
        Direct,    // frames [first, first + period) of the capture timeline
        Resampled, // the resampler, from capture frame `first`, at `ratio`
    };
    Kind kind = Kind::Silence;
    Frames first = 0;
    double ratio = 1.0;
    // True for the first resampled half: the resampler starts afresh there.
    bool restart = false;
};

// A gap: audio the host hears as silence or never hears, counted once per
// wake however many causes it has.
struct GapRecord {
    const char* what = nullptr;
    std::uint64_t periods = 0;
    bool counted = false; // false: the same gap as one already counted
};

// The one routine that decides every period, for every mode: what the
// device gets, what the host gets, what is a gap and when the host is asked
// to resync. It is fed with what the thread observed (wake times, clock
// readings, capture packets, what a copy found) and never waits, calls a
// device or takes a lock, so a test runs it in simulated time exactly as the
// streaming thread does.
class PeriodRoutine {
public:
    explicit PeriodRoutine(const RoutineConfig& config);

    // The host's two priming switches, before the streams start.
    HostSwitch Prime();

    // Render wakes (render keeps time).
    // A paced clock is read at every wake: a stall of the server behind it
    // shows only there.
    bool WantsRenderReading(Hns now) const { return m_config.paced || m_render.WantsReading(now); }
    RenderStep RenderWake(Hns now, const ClockReading* reading);
    // Paced: another step is due in this wake.
    // A refused write ends the wake: the device has no room before its next
    // event.
    bool RenderBehind(Hns now) const { return !m_writeRefused && m_render.Behind(now); }
    // Before the write, once the host has filled the half: false (and the
    // period counted lost) when the buffer's period has already begun.
    bool WriteStillDue(const RenderStep& step, Hns now);
    // The device took (true) or refused the write of the step.
    void Written(const RenderStep& step, bool accepted);

    // A capture packet taken off the device, placed on the FIFO's timeline,
    // with the stamp of its first frame.
    void CapturePacket(Frames position, std::uint32_t frames, Hns qpc);
    // Frames missing inside the timeline (a hole the FIFO found).
    void CaptureLost(std::uint64_t frames);

    // Capture wakes (capture keeps time): the next switch, if one is due.
    bool CaptureSwitchDue(HostSwitch& next);

    // The input half of `slot`, at its switch.
    InputPlan PlanInput(std::uint64_t slot);
    // What the copy of the plan found: frames not yet captured, frames lost.
    void InputResult(const InputPlan& plan, std::uint32_t notYetCaptured, std::uint32_t missing);
    // The resampler consumed this many capture frames for the half.
    void Resampled(std::uint32_t consumed);

    // Gaps since the last call (the thread logs them), and whether a resync
    // request is due before the coming switch.
    std::uint32_t TakeGaps(GapRecord* out, std::uint32_t capacity);
    bool TakeResyncDue();
    // The round trip as measured, once known; true once after it changed
    // from what was reported.
    bool TakeLatencyChange();
    // Frames from a host's output sample to the input sample that carries
    // it; 0 until measured.
    std::int64_t MeasuredRoundTrip() const { return m_roundTrip; }
    void SetReportedRoundTrip(std::int64_t frames) { m_reportedRoundTrip = frames; }
    // Frames of the round trip that neither clock shows: a shared engine
    // whose render clock counts what it took, not what it played, and that
    // stamps captured packets when it took them, has the server between its
    // ticks and the server's blocks out of sight.
    void SetHiddenLatency(std::int64_t frames);
    // Frames the paced render clock fell behind the counter for good: what
    // the server's stalls added to the round trip.
    std::int64_t StalledFrames() const { return m_stalledFrames; }

    const RenderTimeline& Render() const { return m_render; }
    const CaptureTimeline& Capture() const { return m_capture; }
    const DriftController& Drift() const { return m_drift; }

    // The next wake begins: a gap is counted once per wake.
    void BeginWake() { m_gapThisWake = false; }

private:
    HostSwitch NextSwitch(std::uint64_t slot);
    // `continued`: the rest of a gap an earlier wake counted.
    void Gap(const char* what, std::uint64_t periods, bool continued = false);
    bool ChooseLead(std::uint64_t slot);
    void MeasureRoundTrip();
    double SwitchTime(std::uint64_t slot) const;
    void ObserveOffset(const ClockReading& reading);
    void RenderStalled(std::int64_t frames, Hns now);
    // The round trip measured again, and the host told when it moved.
    void ReportRoundTrip();
    // Which capture frame is sampled while render frame 0 plays, in frames.
    double Offset() const;

    const RoutineConfig m_config;
    RenderTimeline m_render;
    CaptureTimeline m_capture;
    DriftController m_drift;

    // Slots the host has been handed: 0 .. m_handed - 1.
    std::uint64_t m_handed = 0;
    std::int32_t m_lastHalf;
    // The half of each of the last two handed slots, by slot parity.
    std::int32_t m_halfOf[2] = {0, 1};
    // The render slot the next buffer handed out should carry.
    std::uint64_t m_nextWrite = 1;

    bool m_haveLead = false;
    Frames m_lead = 0;
    // Resampled: the next capture frame the resampler reads.
    double m_readFrame = 0;
    // How far the offset had walked when the resampler took over: the
    // latency it keeps from then on.
    double m_walkAtEngage = 0;
    double m_offsetAtEngage = 0;
    double m_lastReadingSeconds = 0;
    bool m_restartDue = false;
    bool m_captureShort = false;
    // Which of the last 64 switches found their input half not yet
    // captured, newest in the lowest bit.
    std::uint64_t m_shortHistory = 0;
    double m_offsetEarliest = 0;
    double m_offsetLatest = 0;
    std::uint32_t m_offsetReadings = 0;

    GapRecord m_gaps[8];
    std::uint32_t m_gapCount = 0;
    bool m_gapThisWake = false;
    bool m_resyncDue = false;
    bool m_hostLate = false;
    bool m_writeRefused = false;

    std::int64_t m_roundTrip = 0;
    std::int64_t m_reportedRoundTrip = 0;
    bool m_latencyChangeDue = false;
    bool m_measured = false;
    bool m_firstMeasured = false;
    std::int64_t m_hiddenLatency = 0;
    RenderStallWatch m_stallWatch;
    std::int64_t m_stalledFrames = 0;
    // When a render wake last counted a gap.
    Hns m_wakeNow = 0;
    bool m_gapCounted = false;
    Hns m_lastGapAt = 0;
    // Render periods the host's timeline skipped lately, and when: they took
    // back that much of what a stall of the engine added.
    std::int64_t m_skippedFrames = 0;
    Hns m_skippedAt = 0;
};

} // namespace kv::engine
