#include "tests/engine_sim/simulated_device_pair.h"

#include "engine/engine_loop.h"
#include "engine/period_routine.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <random>
#include <set>
#include <string_view>
#include <vector>

namespace kv::engine::sim {

namespace {

constexpr double kHnsPerSecond = 1e7;
constexpr double kHnsPerUs = 10.0;
// What the driver's FIFO holds, in periods.
constexpr std::uint32_t kFifoPeriods = 12;
// The resampler model reads this far ahead of what it gives out.
constexpr std::uint32_t kLookahead = 16;
// The resampled path is judged once the loop has had this long to lock on.
constexpr double kLockOnSeconds = 10;

// The floor and ceiling of a frame position, inline: the simulation takes
// them for every frame of minutes of audio, and the platform's library calls
// cost more than all the rest.
std::int64_t Floor(double x) {
    const auto truncated = static_cast<std::int64_t>(x);
    return truncated - (x < static_cast<double>(truncated) ? 1 : 0);
}
std::int64_t Ceil(double x) {
    const auto truncated = static_cast<std::int64_t>(x);
    return truncated + (x > static_cast<double>(truncated) ? 1 : 0);
}

// The whole simulated world, and the thread's side of it (the routine's
// `Io`): every call the streaming thread makes lands here.
class Pair {
public:
    explicit Pair(const PairConfig& config)
        : m_config(config), m_random(config.seed),
          m_renderRate(config.rate * (1.0 + config.renderPpm * 1e-6) / kHnsPerSecond),
          m_captureRate(config.rate * (1.0 + config.capturePpm * 1e-6) / kHnsPerSecond),
          m_routine(MakeConfig(config)) {}

    PairResult Run();

    // The routine's Io.
    Hns Now() const { return static_cast<Hns>(m_now); }
    bool ReadRenderClock(ClockReading& reading);
    bool DrainCapture(PeriodRoutine& routine);
    void FillInput(std::int32_t half, const InputPlan& plan, PeriodRoutine& routine);
    bool Switch(const HostSwitch& next, bool resync, bool latencies);
    bool Write(const RenderStep& step, bool& accepted);
    void Gaps(PeriodRoutine& routine);

private:
    static RoutineConfig MakeConfig(const PairConfig& config) {
        RoutineConfig out;
        out.periodFrames = config.period;
        out.capturePeriodFrames = config.period;
        out.rate = config.rate;
        out.render = config.render;
        out.capture = config.capture;
        out.safetyOffset = config.safetyOffset;
        out.marginFrames = config.rate / 1000 + kLookahead;
        out.resamplerLookahead = kLookahead;
        out.resamplerAvailable = config.resampler;
        out.fifoFrames = kFifoPeriods * config.period;
        out.captureOnlyLead = 2 * config.period;
        return out;
    }

    // From the generator's own words: the standard distributions take a
    // long-double logarithm per draw, which some C runtimes make slower than
    // the whole simulation.
    double Uniform(double upTo) {
        return upTo <= 0 ? 0.0 : static_cast<double>(m_random()) / 4294967296.0 * upTo;
    }
    double Boundary(std::uint64_t k) const {
        return m_renderStart + static_cast<double>(k * m_config.period) / m_renderRate;
    }
    double PacketDone(std::uint64_t j) const {
        return static_cast<double>((j + 1) * m_config.period) / m_captureRate;
    }
    bool LateOne(std::uint64_t k) const {
        return m_config.lateEvery != 0 && k % m_config.lateEvery == m_config.lateEvery - 1;
    }
    void ScheduleEvents(double until);
    double NextWake();
    // The value on the wire when capture frame `c` was sampled: the host
    // frame the render device played then, plus one; 0 for silence.
    double Wire(double c, bool continuous) const;
    double RenderFrameValue(std::int64_t r) const;
    void Record(std::uint64_t slot, const std::vector<double>& input);

    const PairConfig m_config;
    std::mt19937 m_random;
    const double m_renderRate;  // frames per 100 ns
    const double m_captureRate; // frames per 100 ns
    PeriodRoutine m_routine;

    double m_now = 0;
    double m_renderStart = 0;
    bool m_renderStarted = false;
    std::multiset<double> m_events;
    std::uint64_t m_scheduled = 0; // boundaries with their events scheduled
    double m_lastReset = -1;

    // The host slot each render period carries, -1 unwritten.
    std::vector<std::int64_t> m_periodSlot;
    std::int64_t m_halfSlot[2] = {-1, -1};
    std::int32_t m_lastHalf = -1;
    std::int64_t m_lastSlot = -1;
    // Host slots a render period played.
    std::vector<bool> m_playedSlots;
    std::vector<double> m_pendingInput;

    std::uint64_t m_packetsDone = 0;
    std::int64_t m_capturedEnd = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_lost;

    // The resampler model's position on the capture timeline and the next
    // frame it would read.
    double m_resamplePosition = 0;
    std::int64_t m_resampleFed = 0;
    double m_resampleSteps = 1;

    bool m_overrunDue = false;
    PairResult m_result;
    std::int64_t m_firstArrival = -1;
    double m_lastValue = 0;
    std::int64_t m_lastInputFrame = -1;
    std::uint64_t m_silenceRun = 0;
    double m_lockedAt = 0;
};

void Pair::ScheduleEvents(double until) {
    while (m_renderStarted && Boundary(m_scheduled) <= until) {
        const std::uint64_t k = m_scheduled++;
        double at = Boundary(k) + Uniform(m_config.jitterUs * kHnsPerUs);
        if (LateOne(k)) {
            if (m_config.late == LateShape::Delay) {
                at = Boundary(k) + 1.5 * static_cast<double>(m_config.period) / m_renderRate;
            } else if (m_config.late == LateShape::Coalesce) {
                continue;
            }
        }
        m_events.insert(at);
    }
}

double Pair::NextWake() {
    ScheduleEvents(m_now + 4.0 * m_config.period / m_renderRate);
    // Events set while the thread worked leave the event signalled: the wait
    // returns at once and takes them all.
    auto pending = m_events.upper_bound(m_lastReset);
    if (pending != m_events.end() && *pending <= m_now) {
        m_events.erase(m_events.begin(), m_events.upper_bound(m_now));
        m_lastReset = m_now;
        return m_now;
    }
    if (m_events.empty()) {
        ScheduleEvents(m_now + 16.0 * m_config.period / m_renderRate);
    }
    const double at = *m_events.begin();
    m_events.erase(m_events.begin());
    m_lastReset = at;
    return at + Uniform(m_config.wakeLatencyUs * kHnsPerUs);
}

bool Pair::ReadRenderClock(ClockReading& reading) {
    double frames = (m_now - m_renderStart) * m_renderRate - m_config.trailFrames;
    if (m_config.positionStepUs > 0) {
        const double step = m_config.positionStepUs * kHnsPerUs * m_renderRate;
        frames = std::floor(frames / step) * step;
    }
    reading.position = static_cast<Frames>(std::max(0.0, std::floor(frames)));
    reading.qpc = static_cast<Hns>(m_now);
    return true;
}

bool Pair::DrainCapture(PeriodRoutine& routine) {
    if (!m_config.capture) {
        return true;
    }
    while (PacketDone(m_packetsDone) <= m_now) {
        const std::uint64_t j = m_packetsDone++;
        const auto first = static_cast<std::int64_t>(j * m_config.period);
        if (m_config.dropCaptureEvery != 0 &&
            j % m_config.dropCaptureEvery == m_config.dropCaptureEvery - 1) {
            continue;
        }
        if (first > m_capturedEnd) {
            m_lost.emplace_back(m_capturedEnd, first);
            routine.CaptureLost(static_cast<std::uint64_t>(first - m_capturedEnd));
        }
        const double sampled = static_cast<double>(first) / m_captureRate;
        routine.CapturePacket(first, m_config.period, static_cast<Hns>(std::llround(sampled)));
        m_capturedEnd = first + m_config.period;
    }
    return true;
}

double Pair::RenderFrameValue(std::int64_t r) const {
    if (r < 0) {
        return 0;
    }
    const auto k = static_cast<std::size_t>(r / m_config.period);
    if (k >= m_periodSlot.size() || m_periodSlot[k] < 0) {
        return 0;
    }
    return static_cast<double>(m_periodSlot[k] * m_config.period + r % m_config.period + 1);
}

double Pair::Wire(double c, bool continuous) const {
    // When capture frame c was sampled, and the render frame then at the
    // wire (a FIFO delays the wire as much as it delays the position).
    const double sampled = c / m_captureRate;
    const double playing = (sampled - m_renderStart) * m_renderRate - m_config.trailFrames;
    const std::int64_t r = Floor(playing);
    if (!continuous) {
        return RenderFrameValue(r);
    }
    // The resampler hears the ramp as the wire carried it: a straight line
    // through the render frames, at any point between two capture frames.
    const double value = RenderFrameValue(r);
    return value == 0 ? 0.0 : value + (playing - static_cast<double>(r));
}

void Pair::FillInput(std::int32_t, const InputPlan& plan, PeriodRoutine& routine) {
    std::vector<double> input(m_config.period, 0.0);
    std::uint32_t notYet = 0;
    std::uint32_t missing = 0;
    const auto lost = [&](std::int64_t c) {
        if (c < m_capturedEnd - static_cast<std::int64_t>(kFifoPeriods * m_config.period)) {
            return true;
        }
        return std::any_of(m_lost.begin(), m_lost.end(),
                           [c](const auto& range) { return c >= range.first && c < range.second; });
    };
    if (plan.kind == InputPlan::Kind::Direct) {
        for (std::uint32_t i = 0; i < m_config.period; ++i) {
            const std::int64_t c = plan.first + i;
            if (c < 0) {
                continue;
            }
            if (c >= m_capturedEnd) {
                ++notYet;
            } else if (lost(c)) {
                ++missing;
            } else {
                input[i] = Wire(static_cast<double>(c), false);
            }
        }
    } else if (plan.kind == InputPlan::Kind::Resampled) {
        if (plan.restart) {
            m_resamplePosition = static_cast<double>(plan.first);
            m_resampleFed = plan.first;
        }
        m_resampleSteps = 1.0 / plan.ratio;
        const std::int64_t fedBefore = m_resampleFed;
        for (std::uint32_t i = 0; i < m_config.period; ++i) {
            const double c = m_resamplePosition;
            const auto needs = Ceil(c) + kLookahead;
            if (needs > m_capturedEnd) {
                ++notYet;
            } else {
                m_resampleFed = std::max(m_resampleFed, needs);
                input[i] = lost(static_cast<std::int64_t>(c)) ? 0.0 : Wire(c, true);
                m_resamplePosition += m_resampleSteps;
            }
        }
        routine.Resampled(static_cast<std::uint32_t>(m_resampleFed - fedBefore));
        m_result.resampled = true;
    }
    routine.InputResult(plan, notYet, missing);
    m_pendingInput = std::move(input);
}

bool Pair::Switch(const HostSwitch& next, bool resync, bool latencies) {
    ++m_result.switches;
    if (next.half == m_lastHalf) {
        ++m_result.halfRepeats;
    }
    if (m_lastSlot >= 0 && next.slot != static_cast<std::uint64_t>(m_lastSlot) + 1) {
        ++m_result.positionJumps;
    }
    m_lastHalf = next.half;
    m_lastSlot = static_cast<std::int64_t>(next.slot);
    m_halfSlot[next.half & 1] = static_cast<std::int64_t>(next.slot);
    m_result.resyncs += resync ? 1 : 0;
    m_result.latencyChanges += latencies ? 1 : 0;
    Record(next.slot, m_pendingInput);
    m_pendingInput.assign(m_config.period, 0.0);
    double work = m_config.hostUs * kHnsPerUs;
    if (m_overrunDue) {
        m_overrunDue = false;
        work += m_config.overrunPeriods * m_config.period / m_renderRate;
    }
    m_now += work;
    return true;
}

bool Pair::Write(const RenderStep& step, bool& accepted) {
    const std::uint64_t w = step.writeSlot;
    // The buffer of period w is handed out at boundary w - 1.
    if (w == 0 || m_now < Boundary(w - 1)) {
        accepted = false;
        ++m_result.refusedWrites;
        return true;
    }
    accepted = true;
    if (m_periodSlot.size() <= w) {
        m_periodSlot.resize(w + 1024, -1);
    }
    if (m_now >= Boundary(w)) {
        // Written after its period began: the device played it empty.
        return true;
    }
    if (step.silence) {
        return true;
    }
    const std::int64_t slot = m_halfSlot[step.writeHalf & 1];
    if (slot != static_cast<std::int64_t>(w)) {
        ++m_result.wrongHalves;
    }
    m_periodSlot[w] = slot;
    if (slot >= 0) {
        if (m_playedSlots.size() <= static_cast<std::size_t>(slot)) {
            m_playedSlots.resize(static_cast<std::size_t>(slot) + 1024, false);
        }
        m_playedSlots[static_cast<std::size_t>(slot)] = true;
    }
    return true;
}

void Pair::Gaps(PeriodRoutine& routine) {
    GapRecord gaps[8];
    const std::uint32_t count = routine.TakeGaps(gaps, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        m_result.gaps += gaps[i].counted ? 1 : 0;
        if (gaps[i].what == std::string_view("render late") ||
            gaps[i].what == std::string_view("host returned late")) {
            m_result.lostPeriods += gaps[i].periods;
        }
    }
}

void Pair::Record(std::uint64_t slot, const std::vector<double>& input) {
    if (!m_config.capture) {
        return;
    }
    const std::int64_t rt = m_routine.MeasuredRoundTrip();
    for (std::uint32_t i = 0; i < m_config.period; ++i) {
        const auto y = static_cast<std::int64_t>(slot * m_config.period + i);
        const double v = input[i];
        if (v != 0 && m_firstArrival < 0) {
            m_firstArrival = y;
            m_result.firstRoundTrip = y - static_cast<std::int64_t>(v) + 1;
            m_result.startWhole = v == 1;
        }
        if (m_firstArrival < 0) {
            continue;
        }
        if (v == 0) {
            // Silence where the output due there was played is a fault;
            // after a lost render period the wire itself carried silence.
            const std::int64_t x =
                y - (m_result.resampled && rt != 0 ? rt : m_result.firstRoundTrip);
            const auto slotOut =
                static_cast<std::size_t>(std::max<std::int64_t>(x, 0)) / m_config.period;
            if (slotOut < m_playedSlots.size() && m_playedSlots[slotOut]) {
                ++m_result.silentFrames;
                ++m_silenceRun;
                m_result.longestSilence = std::max(m_result.longestSilence, m_silenceRun);
            }
            continue;
        }
        m_silenceRun = 0;
        const bool apart = m_config.capturePpm != m_config.renderPpm;
        if (!apart) {
            if (y - static_cast<std::int64_t>(v) + 1 != m_result.firstRoundTrip) {
                ++m_result.brokenFrames;
            }
        } else if (m_lastInputFrame == y - 1 && m_lastValue != 0) {
            // Before the resampler takes over, a frame slips now and then as
            // on the wire itself; after it, the ramp runs smoothly.
            const double allowed = m_result.resampled ? 0.01 : 1.01;
            if (std::fabs(v - m_lastValue - 1.0) > allowed) {
                ++m_result.brokenFrames;
            }
        }
        const double seconds = m_now / kHnsPerSecond;
        if (m_result.resampled && seconds > kLockOnSeconds) {
            m_result.latencyWander =
                std::max(m_result.latencyWander,
                         std::fabs((static_cast<double>(y) - v + 1) -
                                   static_cast<double>(m_routine.MeasuredRoundTrip())));
        }
        m_lastValue = v;
        m_lastInputFrame = y;
    }
}

PairResult Pair::Run() {
    m_playedSlots.assign(1024, false);
    m_pendingInput.assign(m_config.period, 0.0);
    // Both halves go to the host before any audio flows; the first is the
    // pre-roll, in the device before it starts.
    const HostSwitch first = m_routine.Prime();
    Switch(first, false, false);
    const HostSwitch second = m_routine.Prime();
    Switch(second, false, false);
    m_periodSlot.assign(1024, -1);
    m_periodSlot[0] = m_halfSlot[first.half];
    m_playedSlots[0] = true;

    // Capture starts at 0; render once capture's first packet is in and the
    // margin has passed, plus any phase the machine adds.
    const double margin =
        static_cast<double>(m_config.rate / 1000 + kLookahead) / (m_config.rate / kHnsPerSecond);
    const double period = static_cast<double>(m_config.period) / m_renderRate;
    m_now = m_config.capture ? PacketDone(0) + Uniform(m_config.wakeLatencyUs * kHnsPerUs) : 0;
    DrainCapture(m_routine);
    if (m_config.capture) {
        m_now = std::max(m_now, PacketDone(0) + margin);
    }
    // Start returns somewhere inside a frame, never on its edge.
    m_renderStart = m_now + m_config.extraPhasePeriods * period +
                    Uniform(1.0 / (m_config.rate / kHnsPerSecond));
    m_renderStarted = m_config.render;
    const double offset = m_renderStart * m_config.rate / kHnsPerSecond + m_config.trailFrames;
    m_result.phaseFromEdge = std::fabs(offset - std::round(offset));
    m_result.reportedRoundTrip = 0;

    const double end = m_config.seconds * kHnsPerSecond;
    std::uint64_t wakes = 0;
    if (m_config.render && m_config.firstWakeLatePeriods > 0) {
        m_now = m_renderStart + m_config.firstWakeLatePeriods * period;
    }
    while (m_now < end) {
        if (m_config.render) {
            m_now = std::max(m_now, NextWake());
            if (m_config.late == LateShape::HostOverrun &&
                LateOne(++wakes + 1)) { // every lateEvery wakes the host blocks once
                m_overrunDue = true;
            }
            ServeRenderWake(m_routine, *this);
        } else {
            const double next = PacketDone(m_packetsDone) + Uniform(m_config.jitterUs * kHnsPerUs) +
                                Uniform(m_config.wakeLatencyUs * kHnsPerUs);
            m_now = std::max(m_now, next);
            ServeCaptureWake(m_routine, *this);
        }
        if (m_result.reportedRoundTrip == 0 && m_routine.MeasuredRoundTrip() != 0 &&
            m_routine.MeasuredRoundTrip() != 0) {
            m_result.reportedRoundTrip = m_routine.MeasuredRoundTrip();
        }
    }
    m_result.reportedRoundTrip = m_routine.MeasuredRoundTrip();
    // Every render period from the first the host filled to the last one
    // written that the device played empty.
    std::uint64_t lastWritten = 0;
    for (std::size_t k = 0; k < m_periodSlot.size(); ++k) {
        if (m_periodSlot[k] >= 0) {
            lastWritten = k;
        }
    }
    for (std::size_t k = 0; k <= lastWritten; ++k) {
        m_result.underrunPeriods += m_periodSlot[k] < 0 ? 1 : 0;
    }
    m_result.steeredPpm = m_routine.Drift().Ppm();
    return m_result;
}

} // namespace

PairResult RunPair(const PairConfig& config) {
    Pair pair(config);
    return pair.Run();
}

} // namespace kv::engine::sim
