// The period routine on a device that plays what it is given: a shared
// engine with a buffer of its own that takes one engine period at each of
// its ticks and signals when it likes (every tick, after several, late).
// Its clock counts what it took. Simulated time, seeded, no waits.

#include "engine/engine_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using kv::engine::ClockReading;
using kv::engine::GapRecord;
using kv::engine::Hns;
using kv::engine::HostSwitch;
using kv::engine::InputPlan;
using kv::engine::PeriodRoutine;
using kv::engine::RenderStep;
using kv::engine::RoutineConfig;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kHalf = 480;
constexpr Hns kHnsPerFrame = 10000000 / kRate;

struct EngineShape {
    // The engine's ticks, each taking one period of its buffer.
    Hns tickHns = 100000;
    // Ticks per event: events that merge.
    int ticksPerEvent = 1;
    // The thread's wake after an event: up to this late, uniformly.
    Hns wakeJitterHns = 0;
    // Once, at this second, the thread wakes this much late.
    double stallAtSeconds = -1;
    Hns stallHns = 0;
    // Halves written before the start: two, or the engine's whole buffer.
    std::uint32_t prerolled = 2;
    // An engine may signal once at the start, before its first period.
    bool eventAtStart = false;
};

struct Case {
    const char* name;
    EngineShape shape;
    // Gaps the run must count: a stall the engine's buffer cannot cover.
    std::uint32_t gaps = 0;
    // Whether the host's switches keep the counter's time (a device that
    // takes less than its nominal rate leads the host instead).
    bool realTime = true;
};

struct Result {
    std::uint64_t switches = 0;
    std::uint32_t gaps = 0;
    std::uint64_t written = 0;
    std::uint64_t taken = 0;
    // Frames the engine found its buffer without, after the first period.
    std::uint64_t starvedFrames = 0;
    std::uint64_t refused = 0;
};

// The engine and the thread's side of the routine's calls.
class SharedEngine {
public:
    explicit SharedEngine(std::uint32_t bufferFrames) : m_buffer(bufferFrames) {}

    void Tick() {
        const std::uint64_t take = std::min<std::uint64_t>(m_held, kHalf);
        if (take < kHalf && m_taken != 0) {
            m_result.starvedFrames += kHalf - take;
        }
        m_held -= take;
        m_taken += take;
    }

    // What the Io contract asks.
    Hns Now() const { return m_now; }
    bool ReadRenderClock(ClockReading& reading) {
        reading.position = static_cast<kv::engine::Frames>(m_taken);
        reading.qpc = m_now;
        return true;
    }
    bool DrainCapture(PeriodRoutine&) { return true; }
    void FillInput(std::int32_t, const InputPlan&, PeriodRoutine&) {}
    bool Switch(const HostSwitch&, bool, bool) {
        ++m_result.switches;
        return true;
    }
    bool Write(const RenderStep&, bool& accepted) {
        accepted = m_held + kHalf <= m_buffer;
        if (accepted) {
            m_held += kHalf;
            m_result.written += kHalf;
        } else {
            ++m_result.refused;
        }
        return true;
    }
    void Gaps(PeriodRoutine& routine) {
        GapRecord gaps[8];
        const std::uint32_t count = routine.TakeGaps(gaps, 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            m_result.gaps += gaps[i].counted ? 1 : 0;
        }
    }

    void Preroll() {
        m_held += kHalf;
        m_result.written += kHalf;
    }
    void At(Hns now) { m_now = now; }
    Result Finish() {
        m_result.taken = m_taken;
        return m_result;
    }

private:
    const std::uint32_t m_buffer;
    std::uint64_t m_held = 0;
    std::uint64_t m_taken = 0;
    Hns m_now = 0;
    Result m_result;
};

Result RunEngine(const EngineShape& shape, double seconds, std::uint32_t seed) {
    RoutineConfig config;
    config.periodFrames = kHalf;
    config.capturePeriodFrames = kHalf;
    config.rate = kRate;
    config.render = true;
    config.paced = true;
    config.catchUpPeriods = 3;
    config.prerollPeriods = shape.prerolled;
    PeriodRoutine routine(config);
    // The engine's buffer: three halves, as a shared stream of a 10 ms
    // engine period commonly gets.
    SharedEngine engine(3 * kHalf);
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(shape.prerolled, 2); ++i) {
        routine.Prime();
    }
    for (std::uint32_t i = 0; i < shape.prerolled; ++i) {
        engine.Preroll();
    }

    std::mt19937 random(seed);
    std::uniform_int_distribution<Hns> jitter(0, shape.wakeJitterHns);
    const Hns start = 1000000;
    const auto ticks = static_cast<std::int64_t>(seconds * 1e7 / shape.tickHns);
    bool stalled = false;
    Hns lastWake = 0;
    if (shape.eventAtStart) {
        engine.At(start);
        kv::engine::ServeRenderWake(routine, engine);
        lastWake = start;
    }
    for (std::int64_t tick = 1; tick <= ticks; ++tick) {
        engine.Tick();
        // A stream's first event comes after its first period; later ones
        // may merge.
        if (tick != 1 && tick % shape.ticksPerEvent != 0) {
            continue;
        }
        const Hns event = start + tick * shape.tickHns;
        Hns wake = event + jitter(random);
        if (!stalled && shape.stallAtSeconds >= 0 &&
            event >= start + static_cast<Hns>(shape.stallAtSeconds * 1e7)) {
            stalled = true;
            // The ticks of the stall go on without the thread.
            const Hns until = event + shape.stallHns;
            while (start + (tick + 1) * shape.tickHns <= until && tick < ticks) {
                ++tick;
                engine.Tick();
            }
            wake = until;
        }
        // An auto-reset event wakes the thread once, however many ticks
        // signalled it meanwhile; and never before its last wake.
        wake = std::max(wake, lastWake);
        lastWake = wake;
        engine.At(wake);
        kv::engine::ServeRenderWake(routine, engine);
    }
    return engine.Finish();
}

std::string Describe(const Result& r) {
    return "switches " + std::to_string(r.switches) + ", gaps " + std::to_string(r.gaps) +
           ", written " + std::to_string(r.written) + ", taken " + std::to_string(r.taken) +
           ", starved " + std::to_string(r.starvedFrames) + ", refused " +
           std::to_string(r.refused);
}

class PacedRoutine : public ::testing::TestWithParam<Case> {};

TEST_P(PacedRoutine, KeepsTheHostsTimeAndTheEngineFedWithoutCountingEventsAsPeriods) {
    const Case& c = GetParam();
    constexpr double kSeconds = 120;
    const Result r = RunEngine(c.shape, kSeconds, 7);
    EXPECT_EQ(c.gaps, r.gaps) << Describe(r);
    if (c.gaps == 0) {
        // Fed from the first period to the last: nothing the host wrote
        // waits behind silence, so the latency never moves.
        EXPECT_EQ(0u, r.starvedFrames) << Describe(r);
    }
    // Every half the host filled is written (the primed ones before the
    // start), however the events came.
    EXPECT_NEAR(static_cast<double>(r.written / kHalf),
                static_cast<double>(r.switches + c.shape.prerolled), 1.0)
        << Describe(r);
    // The host's timeline keeps time; a gap skips the periods it lost.
    const double due = c.realTime ? kSeconds * kRate / kHalf : static_cast<double>(r.taken) / kHalf;
    EXPECT_NEAR(due, static_cast<double>(r.switches), 4.0 + 8.0 * c.gaps) << Describe(r);
    // A device with no room holds the writes back once a wake, not in a
    // loop.
    EXPECT_LE(r.refused, r.switches) << Describe(r);
}

EngineShape Shape(void (*change)(EngineShape&)) {
    EngineShape shape;
    change(shape);
    return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, PacedRoutine,
    ::testing::Values(
        Case{"EveryTick", EngineShape{}},
        // The whole buffer written before the start, and an event at the
        // start that finds it still full.
        Case{"WholeBufferPrerolled", Shape([](EngineShape& s) { s.prerolled = 3; })},
        Case{"WholeBufferPrerolledEventAtStart", Shape([](EngineShape& s) {
                 s.prerolled = 3;
                 s.eventAtStart = true;
             })},
        Case{"WholeBufferPrerolledEngineTicksSlow", Shape([](EngineShape& s) {
                 s.prerolled = 3;
                 s.eventAtStart = true;
                 s.tickHns = 156000;
             }),
             0, false},
        Case{"EventsMergeInPairs", Shape([](EngineShape& s) { s.ticksPerEvent = 2; })},
        Case{"LateWakesUpToAlmostAPeriod", Shape([](EngineShape& s) { s.wakeJitterHns = 90000; })},
        // An engine that takes its period every 15.6 ms: it plays slower
        // than its rate, and the host follows it rather than the counter.
        Case{"EngineTicksSlow", Shape([](EngineShape& s) { s.tickHns = 156000; }), 0, false},
        // A stall the engine's buffer covers costs nothing; one beyond it
        // is one counted gap and the timeline goes on from there.
        Case{"StallWithinTheBuffer", Shape([](EngineShape& s) {
                 s.stallAtSeconds = 30;
                 s.stallHns = 150000;
             })},
        Case{"StallBeyondTheBuffer", Shape([](EngineShape& s) {
                 s.stallAtSeconds = 30;
                 s.stallHns = 600000;
             }),
             1}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The loop through a sound server: a shared engine that hands the host's
// periods on to the server at once, takes one period off its clock at each
// of its ticks and stamps a captured packet at the tick that takes it off
// the server; the server's sink takes one period of its queue at each of its
// own blocks and its monitor delivers that period as it takes it. Neither
// clock shows the server, and the ticks and blocks keep phases of their own.

constexpr std::uint32_t kEnginePeriod = 480;
constexpr Hns kEngineTickHns = 100000;
// The sink's latency is the least its streams ask: the engine's render
// stream asks half of its target (three engine periods) less two periods,
// half a period, and the sink takes that much at each of its blocks.
constexpr std::uint32_t kBlockFrames = kEnginePeriod / 2;
constexpr Hns kBlockHns = kEngineTickHns / 2;

// The engine starts capture, then render; each of its streams ticks a
// period after its start, a little late. Render's start uncorks the sink,
// which takes its blocks from then on.
struct ServerPhases {
    std::uint32_t half = kEnginePeriod;
    // How late each stream's ticks come after the period.
    Hns renderLate = 0;
    Hns captureLate = 0;
    // How long before render's start capture started.
    Hns captureFirst = 0;
    // Once, at this time, the render engine's timer is held up this long.
    Hns stallAt = 0;
    Hns stallHns = 0;
    // Whether the engine, finding the server ran dry, fills the server's
    // target with silence before what it holds.
    bool prebuffer = false;
};

class ServerLoop {
public:
    explicit ServerLoop(const ServerPhases& phases)
        : m_phases(phases), m_buffer(3 * phases.half),
          // The server's target for the render stream: three engine periods
          // asked, less what it gives the sink.
          m_serverTarget(5 * kEnginePeriod / 2) {}

    // What the Io contract asks.
    Hns Now() const { return m_now; }
    bool ReadRenderClock(ClockReading& reading) {
        reading.position = static_cast<kv::engine::Frames>(m_taken);
        reading.qpc = m_now;
        return true;
    }
    bool DrainCapture(PeriodRoutine& routine) {
        for (const Packet& packet : m_packets) {
            routine.CapturePacket(static_cast<kv::engine::Frames>(m_captured.size()), kEnginePeriod,
                                  packet.qpc);
            m_captured.insert(m_captured.end(), packet.frames.begin(), packet.frames.end());
        }
        m_packets.clear();
        return true;
    }
    void FillInput(std::int32_t, const InputPlan& plan, PeriodRoutine& routine) {
        m_input.assign(m_phases.half, -1);
        std::uint32_t notYet = 0;
        if (plan.kind == InputPlan::Kind::Direct) {
            for (std::uint32_t i = 0; i < m_phases.half; ++i) {
                const kv::engine::Frames frame = plan.first + i;
                if (frame >= static_cast<kv::engine::Frames>(m_captured.size())) {
                    ++notYet;
                } else if (frame >= 0) {
                    m_input[i] = m_captured[static_cast<std::size_t>(frame)];
                }
            }
        }
        routine.InputResult(plan, notYet, 0);
    }
    bool Switch(const HostSwitch& next, bool, bool) {
        // The host's input sample y carries its output sample v: the round
        // trip a loopback measures is y - v.
        for (std::uint32_t i = 0; i < m_phases.half; ++i) {
            if (m_input[i] >= 0) {
                m_roundTrip = static_cast<std::int64_t>(next.slot * m_phases.half + i) - m_input[i];
            }
        }
        return true;
    }
    bool Write(const RenderStep& step, bool& accepted) {
        // The driver keeps the engine a half and a period ahead, no more.
        accepted =
            m_held <= std::max(kEnginePeriod, m_phases.half) && m_held + m_phases.half <= m_buffer;
        if (accepted) {
            Load(step.silence ? -1 : static_cast<std::int64_t>(step.writeSlot));
        }
        return true;
    }
    void Gaps(PeriodRoutine& routine) {
        GapRecord gaps[8];
        const std::uint32_t count = routine.TakeGaps(gaps, 8);
        for (std::uint32_t i = 0; i < count; ++i) {
            m_gaps += gaps[i].counted ? 1 : 0;
        }
    }

    // A half written before the start.
    void Load(std::int64_t slot) {
        for (std::uint32_t i = 0; i < m_phases.half; ++i) {
            m_pending.push_back(slot < 0 ? -1 : slot * m_phases.half + i);
        }
        m_held += m_phases.half;
        Push();
    }

    // Simulated time up to `until`: the server's blocks and the capture
    // engine's ticks; the render engine's ticks wake the thread.
    void Run(PeriodRoutine& routine, Hns until) {
        Hns block = kBlockHns;
        Hns capture = kEngineTickHns + m_phases.captureLate - m_phases.captureFirst;
        Hns render = kEngineTickHns + m_phases.renderLate;
        // Uncorked, the sink renders its latency ahead at once, into a
        // block it had begun without the stream.
        Block();
        // Where the render engine's ticks are due: a late tick is caught up
        // half a period a tick, unless the server ran dry meanwhile, when
        // the ticks start again from the late one.
        Hns due = render;
        bool stalled = m_phases.stallHns == 0;
        std::uint64_t underruns = 0;
        while (render <= until) {
            const Hns next = std::min({block, capture, render});
            m_now = next;
            if (next == block) {
                Block();
                block += kBlockHns;
            } else if (next == capture) {
                CaptureTick();
                capture += kEngineTickHns;
            } else if (!stalled && render >= m_phases.stallAt) {
                stalled = true;
                underruns = m_underruns;
                render += m_phases.stallHns;
            } else {
                if (m_underruns != underruns) {
                    underruns = m_underruns;
                    due = render;
                    while (m_phases.prebuffer &&
                           m_queue.size() + m_pending.size() < m_serverTarget) {
                        m_queue.push_back(-1);
                        ++m_prebuffered;
                    }
                }
                m_held -= std::min<std::uint64_t>(m_held, kEnginePeriod);
                m_taken += kEnginePeriod;
                Push();
                kv::engine::ServeRenderWake(routine, *this);
                due += kEngineTickHns;
                render = std::max(due, render + kEngineTickHns / 2);
            }
        }
    }

    std::int64_t RoundTrip() const { return m_roundTrip; }
    std::uint32_t Gaps() const { return m_gaps; }
    std::uint64_t Underruns() const { return m_underruns; }
    std::int64_t Prebuffered() const { return m_prebuffered; }

private:
    struct Packet {
        Hns qpc = 0;
        std::vector<std::int64_t> frames;
    };

    // The engine hands the server as much as its target has room for.
    void Push() {
        while (!m_pending.empty() && m_queue.size() < m_serverTarget) {
            m_queue.push_back(m_pending.front());
            m_pending.pop_front();
        }
    }
    void Block() {
        std::vector<std::int64_t> block(kBlockFrames, -1);
        for (std::uint32_t i = 0; i < kBlockFrames && !m_queue.empty(); ++i) {
            block[i] = m_queue.front();
            m_queue.pop_front();
        }
        if (m_taken > kEnginePeriod && block.back() < 0 && m_queue.empty()) {
            ++m_underruns;
        }
        m_delivered.insert(m_delivered.end(), block.begin(), block.end());
    }
    // The capture engine takes every whole period the server has delivered.
    void CaptureTick() {
        while (m_delivered.size() >= kEnginePeriod) {
            m_packets.push_back(
                Packet{m_now, std::vector<std::int64_t>(m_delivered.begin(),
                                                        m_delivered.begin() + kEnginePeriod)});
            m_delivered.erase(m_delivered.begin(), m_delivered.begin() + kEnginePeriod);
        }
    }

    const ServerPhases m_phases;
    const std::uint32_t m_buffer;
    const std::size_t m_serverTarget;
    Hns m_now = 0;
    std::uint64_t m_held = 0;
    std::uint64_t m_taken = 0;
    std::deque<std::int64_t> m_pending;
    std::deque<std::int64_t> m_queue;
    std::vector<std::int64_t> m_delivered;
    std::vector<Packet> m_packets;
    std::vector<std::int64_t> m_captured;
    std::vector<std::int64_t> m_input;
    std::int64_t m_roundTrip = 0;
    std::uint32_t m_gaps = 0;
    std::uint64_t m_underruns = 0;
    std::int64_t m_prebuffered = 0;
};

struct LoopResult {
    std::int64_t measured = 0;
    std::int64_t reported = 0;
    std::uint32_t gaps = 0;
    std::uint64_t underruns = 0;
    std::int64_t prebuffered = 0;
};

LoopResult RunServerLoop(const ServerPhases& phases, std::int64_t unseen) {
    RoutineConfig config;
    config.periodFrames = phases.half;
    config.capturePeriodFrames = kEnginePeriod;
    config.rate = kRate;
    config.render = true;
    config.capture = true;
    config.marginFrames = kRate / 1000;
    config.fifoFrames = kRate;
    config.paced = true;
    config.catchUpPeriods = 3;
    config.prerollPeriods = 3;
    PeriodRoutine routine(config);
    routine.SetHiddenLatency(unseen);
    ServerLoop loop(phases);
    // The two priming switches and a third, each half written before the
    // streams start.
    for (std::int64_t slot = 0; slot < 3; ++slot) {
        routine.Prime();
        loop.Load(slot);
    }
    loop.Run(routine, 30000000);
    LoopResult result;
    result.measured = loop.RoundTrip();
    result.reported = routine.MeasuredRoundTrip();
    result.gaps = loop.Gaps();
    result.underruns = loop.Underruns();
    result.prebuffered = loop.Prebuffered();
    return result;
}

// Behind a server the round trip the routine publishes, with one engine
// period for what neither clock shows, is what the loop measures within one
// server period, whatever the host's half and however the engine's ticks
// fall.
TEST(ServerLoop, RoundTripWithOneEnginePeriodUnseenIsWhatTheLoopMeasures) {
    const Hns late[] = {500, 2000, 5000};
    const Hns first[] = {1000, 5000};
    for (const std::uint32_t half : {kEnginePeriod, 2 * kEnginePeriod, 3 * kEnginePeriod}) {
        for (const Hns renderLate : late) {
            for (const Hns captureLate : late) {
                for (const Hns captureFirst : first) {
                    SCOPED_TRACE(testing::Message()
                                 << "half " << half << ", render " << renderLate
                                 << " late, capture " << captureLate << " late, started "
                                 << captureFirst << " first");
                    const LoopResult r = RunServerLoop(
                        ServerPhases{half, renderLate, captureLate, captureFirst}, kEnginePeriod);
                    EXPECT_EQ(0u, r.gaps);
                    EXPECT_EQ(0u, r.underruns);
                    ASSERT_NE(0, r.measured);
                    EXPECT_NEAR(static_cast<double>(r.measured), static_cast<double>(r.reported),
                                kEnginePeriod)
                        << "measured " << r.measured << ", reported " << r.reported;
                }
            }
        }
    }
}

// The engine's timer held up: within what the server has queued it costs
// nothing; beyond it the server plays silence, everything after comes that
// much later, and the engine's clock falls behind the counter by as much for
// good. The routine counts that one gap, and the round trip it then reports
// is again what the loop measures, but for the silence an engine may put
// before the audio it still holds when it finds the server dry: no clock
// shows that.
TEST(ServerLoop, AStallThatRunsTheServerDryIsOneGapAndTheRoundTripFollows) {
    struct Row {
        Hns stallHns;
        bool prebuffer;
        std::uint32_t gaps;
    };
    const Row rows[] = {{50000, false, 0},
                        {300000, false, 1},
                        {600000, false, 1},
                        {1500000, false, 1},
                        {600000, true, 1}};
    // A half of the engine's period, as kvhost and most hosts run shared.
    for (const std::uint32_t half : {kEnginePeriod}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "half " << half << ", stall " << row.stallHns
                                            << (row.prebuffer ? ", silence prebuffered" : ""));
            ServerPhases phases{half, 2000, 2000, 1000};
            phases.stallAt = 15000000;
            phases.stallHns = row.stallHns;
            phases.prebuffer = row.prebuffer;
            const LoopResult r = RunServerLoop(phases, kEnginePeriod);
            EXPECT_EQ(row.gaps, r.gaps);
            EXPECT_EQ(row.gaps != 0, r.underruns != 0);
            ASSERT_NE(0, r.measured);
            EXPECT_NEAR(static_cast<double>(r.measured - r.prebuffered),
                        static_cast<double>(r.reported), kEnginePeriod)
                << "measured " << r.measured << ", reported " << r.reported << ", prebuffered "
                << r.prebuffered;
        }
    }
}

} // namespace
