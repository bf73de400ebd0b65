#include "engine/period_routine.h"

#include <algorithm>
#include <bitset>
#include <cmath>

namespace kv::engine {

namespace {

constexpr double kHnsPerSecond = 1e7;
// Stamps in 100-ns units and a rate measured in doubles leave the offset
// between the two timelines this far from the truth at most.
constexpr double kSubFrame = 1e-3;
// Readings that place the offset between the two timelines: the first ones,
// before a drift between them adds up, and enough of them (each reading's
// position is whole frames, its time anywhere within one) to place it to a
// hundredth of a frame.
constexpr std::uint32_t kOffsetReadings = 128;
constexpr std::uint32_t kFirstOffsetReadings = 32;
// Switches whose input half capture had not delivered in time, among the
// last 64, before the cut moves a period back.
constexpr std::size_t kShortSwitchesToRealign = 8;

// How far the offset may walk before the clocks count as two: a quarter of a
// millisecond, several times what the smoothed readings wander on one
// crystal.
double EngageFrames(std::uint32_t rate) {
    return std::max(4.0, static_cast<double>(rate) / 4000.0);
}

// The least step of a paced render clock that counts as a stall: half of
// the engine's period (its clock steps a period at each tick, its ticks
// jitter), a millisecond at the least.
std::uint32_t StallFrames(const RoutineConfig& config) {
    const std::uint32_t period =
        config.capturePeriodFrames != 0 ? config.capturePeriodFrames : config.periodFrames;
    return std::max(period / 2, config.rate / 1000);
}

} // namespace

PeriodRoutine::PeriodRoutine(const RoutineConfig& config)
    : m_config(config), m_render(config.periodFrames, config.rate, config.paced,
                                 config.catchUpPeriods, config.paced ? config.prerollPeriods : 1),
      m_capture(config.rate), m_drift(config.rate, EngageFrames(config.rate)),
      m_lastHalf(1 - (config.firstHalf & 1)), m_stallWatch(config.rate, StallFrames(config)) {
    m_halfOf[0] = config.firstHalf & 1;
    m_halfOf[1] = 1 - m_halfOf[0];
    m_nextWrite = config.paced ? std::max<std::uint32_t>(config.prerollPeriods, 1) : 1;
}

HostSwitch PeriodRoutine::Prime() {
    return NextSwitch(m_handed);
}

HostSwitch PeriodRoutine::NextSwitch(std::uint64_t slot) {
    m_handed = slot + 1;
    m_lastHalf = 1 - m_lastHalf;
    m_halfOf[slot & 1] = m_lastHalf;
    return HostSwitch{slot, m_lastHalf};
}

RenderStep PeriodRoutine::RenderWake(Hns now, const ClockReading* reading) {
    BeginWake();
    m_wakeNow = now;
    RenderStep step;
    // The offset is placed from the readings the timeline's own schedule
    // asks for; a paced clock read at every other wake feeds the stall watch.
    const bool scheduled = m_render.WantsReading(now);
    const std::uint64_t playing = m_render.Wake(now, reading);
    if (reading && m_config.paced) {
        const std::int64_t stalled = m_stallWatch.Reading(*reading);
        if (stalled != 0) {
            RenderStalled(stalled, now);
        }
    }
    if (reading && scheduled && m_config.capture && m_capture.Known()) {
        ObserveOffset(*reading);
    }
    // The buffer this event handed out plays in the next period.
    const std::uint64_t due = playing + 1;
    if (due < m_nextWrite) {
        step.stale = true;
        return step;
    }
    step.lostPeriods = due - m_nextWrite;
    if (step.lostPeriods != 0) {
        m_skippedFrames += static_cast<std::int64_t>(step.lostPeriods * m_config.periodFrames);
        m_skippedAt = now;
    }
    if (m_handed < due) {
        // The host's timeline moves on with the device's: the slots that
        // played unwritten are never handed out, so the latency stays.
        m_handed = due;
    }
    step.writeSlot = due;
    if (m_config.safetyOffset == 0) {
        if (m_handed == due) {
            step.switchBefore = true;
            step.hostSwitch = NextSwitch(due);
        }
        step.writeHalf = m_halfOf[due & 1];
    } else {
        if (m_handed > due) {
            step.writeHalf = m_halfOf[due & 1];
        } else {
            // The host's half for this period went with the periods lost:
            // the buffer plays silence and the host fills the one after it.
            step.silence = true;
            ++step.lostPeriods;
            m_handed = due + 1;
        }
        if (m_handed <= due + 1) {
            step.switchAfter = true;
            step.hostSwitch = NextSwitch(due + 1);
        }
    }
    if (step.lostPeriods != 0) {
        // After a host that returned late, the periods its wake could not
        // reach are the same gap.
        Gap("render late", step.lostPeriods, m_hostLate);
    }
    m_hostLate = false;
    return step;
}

bool PeriodRoutine::WriteStillDue(const RenderStep& step, Hns now) {
    // A host that returned after the buffer's period began: written now, its
    // half would play a period late, in the next one's place. A paced device
    // still holds what it was given, and a later wake catches up.
    if (m_config.paced ||
        static_cast<double>(now) < static_cast<double>(m_render.BoundaryTime(step.writeSlot))) {
        return true;
    }
    m_nextWrite = step.writeSlot + 1;
    Gap("host returned late", 1);
    m_hostLate = true;
    return false;
}

void PeriodRoutine::Written(const RenderStep& step, bool accepted) {
    m_writeRefused = !accepted;
    if (accepted) {
        m_nextWrite = step.writeSlot + 1;
        return;
    }
    // The device had not handed that buffer out: the wake was taken for a
    // boundary that had not come. The half stays for the next event.
    m_render.Retract();
}

void PeriodRoutine::CapturePacket(Frames position, std::uint32_t frames, Hns qpc) {
    m_capture.Packet(position, frames, qpc);
}

void PeriodRoutine::CaptureLost(std::uint64_t frames) {
    if (frames != 0) {
        Gap("capture packets lost", 1);
    }
}

double PeriodRoutine::SwitchTime(std::uint64_t slot) const {
    // The switch of `slot` comes at the wake of the period that plays
    // `1 + safetyOffset` periods before it.
    const std::uint64_t back = 1 + m_config.safetyOffset;
    const std::uint64_t period = slot > back ? slot - back : 0;
    return static_cast<double>(m_render.BoundaryTime(period));
}

bool PeriodRoutine::ChooseLead(std::uint64_t slot) {
    if (!m_capture.Known() || !m_render.Started()) {
        return false;
    }
    const std::int64_t period = m_config.periodFrames;
    const std::int64_t packet =
        m_config.capturePeriodFrames != 0 ? m_config.capturePeriodFrames : period;
    // The newest packet whose last frame was sampled at least the margin
    // before the switch: the shortest path from the wire to the host that
    // the capture side's jitter cannot break.
    const double cutoff =
        SwitchTime(slot) - static_cast<double>(m_config.marginFrames) / m_capture.FramesPerHns();
    const auto sampled = static_cast<Frames>(std::floor(m_capture.FrameAt(cutoff)));
    Frames end = sampled - sampled % packet;
    end = std::min(end, m_capture.End() - m_capture.End() % packet);
    m_lead = static_cast<Frames>(slot) * period - (end - period);
    m_haveLead = true;
    return true;
}

void PeriodRoutine::MeasureRoundTrip() {
    if (!m_config.render || !m_config.capture || !m_haveLead || m_offsetReadings == 0) {
        return;
    }
    // Render frame 0 starts playing while capture frame D is sampled; the
    // capture frame sampled while render frame x plays is the first one at
    // or after x + D, and the host's input sample y is capture frame
    // y - lead.
    // Once resampled, the offset walks: the latency the resampler holds is
    // the one of the moment it took over, from the fitted line.
    const double offset = m_drift.Engaged() ? m_offsetAtEngage : Offset();
    const std::int64_t roundTrip = m_lead +
                                   static_cast<std::int64_t>(std::ceil(offset - kSubFrame)) +
                                   m_hiddenLatency + m_stalledFrames;
    if (roundTrip != m_roundTrip) {
        m_roundTrip = roundTrip;
    }
    // Reported once a first share of the readings is in, and again if the
    // rest move it: a host hears of the phase within a few tenths of a
    // second, and of the last frame of it later, never of every reading in
    // between (a host may reset at each).
    const bool first = m_offsetReadings >= kFirstOffsetReadings && !m_firstMeasured;
    const bool settled = m_offsetReadings >= kOffsetReadings;
    if ((first || settled) && m_roundTrip != m_reportedRoundTrip) {
        m_reportedRoundTrip = m_roundTrip;
        m_latencyChangeDue = true;
    }
    m_firstMeasured = m_firstMeasured || first;
    m_measured = settled;
}

void PeriodRoutine::SetHiddenLatency(std::int64_t frames) {
    if (frames == m_hiddenLatency) {
        return;
    }
    m_hiddenLatency = frames;
    if (m_firstMeasured) {
        ReportRoundTrip();
    }
}

void PeriodRoutine::RenderStalled(std::int64_t frames, Hns now) {
    // What plays from here on plays that much later: the host hears the
    // silence the server played as a gap and of the longer round trip. A
    // step back is a late tick the engine did catch up after all. The watch
    // confirms a step a few blocks after it: a gap counted in that time
    // (the late wake that starved the engine) is the same one.
    constexpr Hns kConfirmHns = 5000000;
    const std::int64_t before = m_stalledFrames;
    // The periods the host's timeline skipped over the same stall are never
    // written: the stream after it lies that much closer.
    const std::int64_t skipped = now - m_skippedAt <= kConfirmHns ? m_skippedFrames : 0;
    m_skippedFrames = 0;
    m_stalledFrames = std::max<std::int64_t>(0, m_stalledFrames + frames - skipped);
    if (frames > 0) {
        const std::int64_t period = std::max<std::uint32_t>(m_config.periodFrames, 1);
        const bool same = m_gapCounted && now - m_lastGapAt <= kConfirmHns;
        Gap("render engine stalled", static_cast<std::uint64_t>((frames + period - 1) / period),
            same);
    }
    if (m_stalledFrames != before && m_firstMeasured) {
        ReportRoundTrip();
    }
}

void PeriodRoutine::ReportRoundTrip() {
    MeasureRoundTrip();
    m_latencyChangeDue = m_latencyChangeDue || m_roundTrip != m_reportedRoundTrip;
    m_reportedRoundTrip = m_roundTrip;
}

void PeriodRoutine::ObserveOffset(const ClockReading& reading) {
    // The capture frame being sampled when the reading was valid, less the
    // render frames played then: an upper bound of the offset, since the
    // position counts whole frames (or coarser steps).
    // A stall of the server moves the offset by what it added: that much is
    // counted apart, and the offset stays the one of the timelines.
    const double bound = m_capture.FrameAt(static_cast<double>(reading.qpc)) -
                         static_cast<double>(reading.position) -
                         static_cast<double>(m_stalledFrames);
    if (reading.position <= 0) {
        return;
    }
    const double seconds = static_cast<double>(reading.qpc) / kHnsPerSecond;
    m_drift.ObserveOffset(bound, seconds);
    // Interpolated between packets at the nominal rate until the rate is
    // measured, a capture frame is placed a few hundredths off: too coarse
    // for the round trip to the frame.
    if (m_offsetReadings < kOffsetReadings && m_capture.RateMeasured()) {
        m_offsetEarliest = m_offsetReadings == 0 ? bound : std::min(m_offsetEarliest, bound);
        m_offsetLatest = m_offsetReadings == 0 ? bound : std::max(m_offsetLatest, bound);
        ++m_offsetReadings;
    }
    m_lastReadingSeconds = seconds;
}

double PeriodRoutine::Offset() const {
    // Readings at scattered moments spread their bounds over one step of the
    // position; the smallest lies that spread over n - 1 readings above the
    // truth.
    const double spread = m_offsetLatest - m_offsetEarliest;
    return m_offsetEarliest - (m_offsetReadings > 1 ? spread / (m_offsetReadings - 1) : 0.0);
}

InputPlan PeriodRoutine::PlanInput(std::uint64_t slot) {
    InputPlan plan;
    if (!m_config.capture) {
        return plan;
    }
    const std::int64_t period = m_config.periodFrames;
    if (!m_config.render) {
        // Capture keeps time: its half is cut at the input latency.
        plan.kind = InputPlan::Kind::Direct;
        plan.first = static_cast<Frames>(slot) * period - m_config.captureOnlyLead;
        return plan;
    }
    if (!m_haveLead && !ChooseLead(slot)) {
        return plan;
    }
    if (!m_measured) {
        MeasureRoundTrip();
    }
    const Frames direct = static_cast<Frames>(slot) * period - m_lead;
    if (m_drift.TakeEngage() && m_config.resamplerAvailable) {
        // The resampler reads a little beyond the frames it gives out, and
        // capture delivers whole packets: it starts one packet further back
        // than the direct cut, once, and the host hears of the latency. From
        // there the loop holds it where the offset says it belongs.
        m_drift.Engage();
        m_lead += period;
        m_walkAtEngage = m_drift.Walk(m_lastReadingSeconds);
        // The offset has walked since it was placed: the latency from here
        // on is the one at this moment.
        // A reading's bound lies half its step above the offset on average:
        // half a frame, or half a millisecond on a clock in such steps. The
        // scatter about the fitted line tells the step (a step's uniform
        // scatter is the step over the square root of 12).
        m_offsetAtEngage =
            m_drift.FittedOffset(m_lastReadingSeconds) - m_drift.Scatter() * std::sqrt(3.0);
        m_readFrame = static_cast<double>(direct - period);
        m_restartDue = true;
        Gap("capture clock apart, resampled from here", 1);
        ReportRoundTrip();
        return PlanInput(slot);
    }
    if (!m_drift.Engaged()) {
        plan.kind = InputPlan::Kind::Direct;
        plan.first = direct;
        // Audio the FIFO no longer holds (capture ran on while render was
        // held up): the cut comes forward by the whole periods it needs to
        // be held again, once, counted, never closer than a period.
        const Frames end = m_capture.End();
        const Frames room = static_cast<Frames>(m_config.fifoFrames) - period;
        if (end - direct > room) {
            const Frames periods = (end - direct - room + period - 1) / period;
            const Frames forward = std::min(periods * period, std::max<Frames>(m_lead - period, 0));
            if (forward > 0) {
                m_lead -= forward;
                Gap("capture ahead of render", static_cast<std::uint64_t>(forward / period));
                ReportRoundTrip();
                plan.first = direct + forward;
            }
        }
        return plan;
    }
    // The resampler gives out frames its reach behind the last one it read.
    const double position = m_readFrame - static_cast<double>(m_config.resamplerLookahead);
    m_drift.Steer(static_cast<double>(direct) +
                      (m_drift.Walk(m_lastReadingSeconds) - m_walkAtEngage) - position,
                  static_cast<double>(period) / static_cast<double>(m_config.rate));
    plan.kind = InputPlan::Kind::Resampled;
    plan.first = static_cast<Frames>(std::llround(m_readFrame));
    plan.ratio = m_drift.Ratio();
    plan.restart = m_restartDue;
    m_restartDue = false;
    return plan;
}

void PeriodRoutine::InputResult(const InputPlan& plan, std::uint32_t notYetCaptured,
                                std::uint32_t missing) {
    if (plan.kind == InputPlan::Kind::Silence) {
        return;
    }
    const bool late = notYetCaptured != 0;
    m_shortHistory = (m_shortHistory << 1) | (late ? 1u : 0u);
    if (notYetCaptured == 0 && missing == 0) {
        m_captureShort = false;
        return;
    }
    // A capture side that falls behind costs one counted gap, not one a
    // period, until it catches up.
    if (!m_captureShort) {
        m_captureShort = true;
        Gap(notYetCaptured != 0 ? "capture late" : "capture overwritten", 1);
    }
    // A late wake, a stalled machine or a packet the device held back leave
    // one half short now and then, and the next is whole again: the latency
    // stays. Only capture that comes short again and again (a slower crystal
    // with no resampler to take it, switch after switch; a cut left on the
    // very edge of what has arrived, every few switches) moves the cut a
    // period back, and the host hears of the latency.
    if (!late || plan.kind != InputPlan::Kind::Direct || !m_config.render) {
        return;
    }
    if (std::bitset<64>(m_shortHistory).count() < kShortSwitchesToRealign) {
        return;
    }
    m_shortHistory = 0;
    m_lead += m_config.periodFrames;
    ReportRoundTrip();
}

void PeriodRoutine::Resampled(std::uint32_t consumed) {
    m_readFrame = std::floor(m_readFrame + 0.5) + consumed;
}

bool PeriodRoutine::CaptureSwitchDue(HostSwitch& next) {
    BeginWake();
    const std::int64_t period = m_config.periodFrames;
    if (period == 0) {
        return false;
    }
    const Frames newestWhole =
        m_capture.End() + static_cast<Frames>(m_config.captureOnlyLead) - period;
    if (newestWhole < static_cast<Frames>(m_handed) * period) {
        return false;
    }
    const auto newestSlot = static_cast<std::uint64_t>(newestWhole / period);
    // A paced engine delivers in bursts, or faster than real time over a
    // source that is not paced: every whole half goes to the host in order
    // while the FIFO still holds it.
    const Frames first =
        static_cast<Frames>(m_handed) * period - static_cast<Frames>(m_config.captureOnlyLead);
    const bool held = m_capture.End() - first <= static_cast<Frames>(m_config.fifoFrames);
    if (newestSlot > m_handed && !(m_config.paced && held)) {
        Gap("capture clock late", newestSlot - m_handed);
        m_handed = newestSlot;
    }
    next = NextSwitch(m_handed);
    return true;
}

void PeriodRoutine::Gap(const char* what, std::uint64_t periods, bool continued) {
    const bool counted = !m_gapThisWake && !continued;
    m_resyncDue = m_resyncDue || counted;
    if (counted) {
        m_gapCounted = true;
        m_lastGapAt = m_wakeNow;
    }
    if (m_gapCount < sizeof(m_gaps) / sizeof(m_gaps[0])) {
        m_gaps[m_gapCount++] = GapRecord{what, periods, counted};
    }
    m_gapThisWake = true;
}

std::uint32_t PeriodRoutine::TakeGaps(GapRecord* out, std::uint32_t capacity) {
    const std::uint32_t count = std::min(capacity, m_gapCount);
    std::copy(m_gaps, m_gaps + count, out);
    m_gapCount = 0;
    return count;
}

bool PeriodRoutine::TakeResyncDue() {
    const bool due = m_resyncDue;
    m_resyncDue = false;
    return due;
}

bool PeriodRoutine::TakeLatencyChange() {
    const bool due = m_latencyChangeDue;
    m_latencyChangeDue = false;
    return due;
}

} // namespace kv::engine
