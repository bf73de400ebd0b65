// Where the routine cuts the host's input half from the captured frames when
// capture comes short: now and then costs nothing, again and again (a slower
// crystal switch after switch, a cut left on the very edge of what has
// arrived every few switches) moves the cut a period back, once. Simulated
// time, no waits.

#include "engine/period_routine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using kv::engine::ClockReading;
using kv::engine::Frames;
using kv::engine::Hns;
using kv::engine::InputPlan;
using kv::engine::PeriodRoutine;
using kv::engine::RenderStep;
using kv::engine::RoutineConfig;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPeriod = 480;
constexpr Hns kPeriodHns = 100000;
constexpr int kSwitches = 600;
constexpr int kFirstShort = 100;

struct Case {
    const char* name;
    // From switch kFirstShort on, while the cut has not moved, a switch is
    // short when (switch - kFirstShort) % every == 0, for `count` of them.
    int every;
    int count;
    bool moves;
};

struct Cut {
    int moves = 0;
    Frames moved = 0;
    int movedAt = -1;
};

Cut CutThroughShortages(const Case& c) {
    RoutineConfig config;
    config.periodFrames = kPeriod;
    config.capturePeriodFrames = kPeriod;
    config.rate = kRate;
    config.render = true;
    config.capture = true;
    config.marginFrames = kRate / 1000;
    config.fifoFrames = kRate;
    PeriodRoutine routine(config);
    routine.Prime();
    routine.Prime();
    const Hns start = 10000000;
    Frames captured = 0;
    Cut cut;
    Frames firstLead = 0;
    int switches = 0;
    int shorts = 0;
    for (int wake = 0; switches < kSwitches; ++wake) {
        const Hns now = start + wake * kPeriodHns;
        const ClockReading reading{static_cast<Frames>(wake) * kPeriod, now};
        const RenderStep step = routine.RenderWake(now, &reading);
        // Every packet whose last frame has been sampled, a period behind.
        while (start + (captured / kPeriod + 2) * kPeriodHns <= now) {
            routine.CapturePacket(captured, kPeriod, start + (captured / kPeriod) * kPeriodHns);
            captured += kPeriod;
        }
        if (step.stale) {
            continue;
        }
        if (step.switchBefore) {
            const InputPlan plan = routine.PlanInput(step.hostSwitch.slot);
            std::uint32_t notYet = 0;
            if (plan.kind == InputPlan::Kind::Direct) {
                const Frames lead =
                    static_cast<Frames>(step.hostSwitch.slot) * kPeriod - plan.first;
                if (firstLead == 0) {
                    firstLead = lead;
                } else if (lead != firstLead && cut.movedAt < 0) {
                    ++cut.moves;
                    cut.moved = lead - firstLead;
                    cut.movedAt = switches;
                }
                const int n = switches - kFirstShort;
                if (cut.movedAt < 0 && n >= 0 && n % c.every == 0 && shorts < c.count) {
                    notYet = kPeriod;
                    ++shorts;
                }
            }
            routine.InputResult(plan, notYet, 0);
            ++switches;
        }
        if (routine.WriteStillDue(step, now)) {
            routine.Written(step, true);
        }
    }
    return cut;
}

class CaptureCut : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureCut, MovesAPeriodBackOnlyWhenCaptureComesShortAgainAndAgain) {
    const Case& c = GetParam();
    const Cut cut = CutThroughShortages(c);
    if (!c.moves) {
        EXPECT_EQ(0, cut.moves);
        return;
    }
    ASSERT_EQ(1, cut.moves);
    EXPECT_EQ(static_cast<Frames>(kPeriod), cut.moved);
    // Within the 64 switches that hold the eight shortages.
    EXPECT_LE(cut.movedAt, kFirstShort + 64);
}

INSTANTIATE_TEST_SUITE_P(Shortages, CaptureCut,
                         ::testing::Values(Case{"SwitchAfterSwitch", 1, 1000, true},
                                           Case{"EveryFewSwitches", 6, 1000, true},
                                           Case{"SevenInARowThenWhole", 1, 7, false},
                                           Case{"NowAndThen", 20, 1000, false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
