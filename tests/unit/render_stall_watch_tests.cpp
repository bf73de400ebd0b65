// The stall watch on an engine clock that steps a period at each tick: a
// stretch it falls behind for good counts once, at its size; a late tick
// the engine catches up, jitter and an engine that runs at its own rate
// count nothing. Simulated time, seeded, no waits.

#include "engine/render_stall_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using kv::engine::ClockReading;
using kv::engine::Hns;
using kv::engine::RenderStallWatch;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 480;
constexpr Hns kTickHns = 100000;

struct Stall {
    double atSeconds;
    Hns hns;
    // Caught up half a period a tick afterwards, or the ticks start again
    // from the late one.
    bool forGood;
};

struct Case {
    const char* name;
    std::vector<Stall> stalls;
    // The engine's tick, against the counter's 10 ms.
    Hns tickHns = kTickHns;
    Hns jitterHns = 5000;
    // The steps the watch must report, in order, each within a quarter
    // period of its size.
    std::vector<std::int64_t> steps;
};

std::vector<std::int64_t> WatchClock(const Case& c) {
    RenderStallWatch watch(kRate, kPeriod / 2);
    std::mt19937 random(11);
    std::uniform_int_distribution<Hns> jitter(0, c.jitterHns);
    std::vector<std::int64_t> steps;
    Hns due = 1000000;
    Hns tick = due;
    std::size_t next = 0;
    std::int64_t position = 0;
    while (tick < 1000000 + 100000000) {
        if (next < c.stalls.size() &&
            tick >= 1000000 + static_cast<Hns>(c.stalls[next].atSeconds * 1e7)) {
            tick += c.stalls[next].hns;
            if (c.stalls[next].forGood) {
                due = tick;
            }
            ++next;
        }
        position += kPeriod;
        const std::int64_t step = watch.Reading(ClockReading{position, tick + jitter(random)});
        if (step != 0) {
            steps.push_back(step);
        }
        due += c.tickHns;
        tick = std::max(due, tick + c.tickHns / 2);
    }
    return steps;
}

class StallWatch : public ::testing::TestWithParam<Case> {};

TEST_P(StallWatch, CountsWhatTheClockLostForGoodAndNothingElse) {
    const Case& c = GetParam();
    const std::vector<std::int64_t> steps = WatchClock(c);
    ASSERT_EQ(c.steps.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(c.steps[i]), static_cast<double>(steps[i]), kPeriod / 4)
            << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, StallWatch,
    ::testing::Values(Case{"Steady", {}, kTickHns, 5000, {}},
                      Case{"JitterOfHalfAPeriod", {}, kTickHns, 50000, {}},
                      Case{"LateTickCaughtUp", {{3.0, 400000, false}}, kTickHns, 5000, {}},
                      Case{"EngineSlowerThanTheCounter", {}, 105000, 5000, {}},
                      Case{"EngineFasterThanTheCounter", {}, 97000, 5000, {}},
                      Case{"StallForGood", {{3.0, 300000, true}}, kTickHns, 5000, {1440}},
                      Case{"StallInTheFirstBlock", {{0.02, 300000, true}}, kTickHns, 5000, {1440}},
                      Case{"TwoStallsASecondApart",
                           {{3.0, 300000, true}, {4.0, 600000, true}},
                           kTickHns,
                           5000,
                           {1440, 2880}},
                      // Off its rate, an engine's clock has no stall to
                      // tell: its lag never stands still.
                      Case{"StallOnAnEngineOffItsRate", {{5.0, 500000, true}}, 105000, 5000, {}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
