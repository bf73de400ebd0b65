// The duplex engine in simulated time: a render and a capture device on
// crystals of their own, the wire between them and a host, minutes of audio
// in milliseconds, seeded and deterministic.

#include "engine/clock_units.h"
#include "tests/engine_sim/simulated_device_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using kv::engine::sim::LateShape;
using kv::engine::sim::PairConfig;
using kv::engine::sim::PairResult;
using kv::engine::sim::RunPair;

constexpr double kMinutes = 600;

struct Case {
    const char* name;
    PairConfig config;
    // A clock whose position moves in steps places the phase only to a
    // fraction of its step.
    std::int64_t roundTripTolerance = 0;
};

// The margin the simulated driver keeps between a capture packet's last
// frame and the switch that hands it on: a millisecond and the resampler's
// reach.
std::int64_t Margin(const PairConfig& config) {
    return config.rate / 1000 + 16;
}

PairConfig Locked() {
    PairConfig config;
    config.seconds = kMinutes;
    return config;
}

PairConfig With(PairConfig config, void (*change)(PairConfig&)) {
    change(config);
    return config;
}

// To the frame, unless the true phase lies within a fiftieth of a frame of a
// frame's edge, where the capture frame carries either render frame.
std::int64_t Tolerance(const Case& c, const PairResult& r) {
    return std::max<std::int64_t>(c.roundTripTolerance, r.phaseFromEdge < 0.02 ? 1 : 0);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

std::string Describe(const PairResult& r) {
    return "switches " + std::to_string(r.switches) + ", gaps " + std::to_string(r.gaps) +
           ", lost " + std::to_string(r.lostPeriods) + ", underruns " +
           std::to_string(r.underrunPeriods) + ", refused " + std::to_string(r.refusedWrites) +
           ", round trip " + std::to_string(r.firstRoundTrip) + " measured / " +
           std::to_string(r.reportedRoundTrip) + " reported, broken " +
           std::to_string(r.brokenFrames) + ", silent " + std::to_string(r.silentFrames) +
           ", longest silence " + std::to_string(r.longestSilence) + ", resampled " +
           std::to_string(r.resampled) + " at " + std::to_string(r.steeredPpm) + " ppm, wander " +
           std::to_string(r.latencyWander);
}

// Clocks on one crystal: the audio is bit-exact from the first frame the
// host wrote, the round trip is two periods and the phase, and it is what
// the routine reports, however the wakes, positions and phase look.
class LockedClocks : public ::testing::TestWithParam<Case> {};

TEST_P(LockedClocks, BitExactFromTheFirstFrameAtTheReportedRoundTrip) {
    const PairConfig& config = GetParam().config;
    const PairResult r = RunPair(config);
    SCOPED_TRACE(Describe(r));
    EXPECT_TRUE(r.startWhole);
    EXPECT_LE(std::llabs(r.firstRoundTrip - r.reportedRoundTrip), Tolerance(GetParam(), r));
    EXPECT_EQ(r.brokenFrames, 0u);
    EXPECT_EQ(r.silentFrames, 0u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_EQ(r.underrunPeriods, 0u);
    EXPECT_EQ(r.halfRepeats, 0u);
    EXPECT_EQ(r.positionJumps, 0u);
    EXPECT_EQ(r.wrongHalves, 0u);
    EXPECT_FALSE(r.resampled);
    // Two periods (plus one with the safety offset) and the phase, which is
    // the margin and less than a period more.
    const auto period = static_cast<std::int64_t>(config.period);
    const std::int64_t base = (2 + config.safetyOffset) * period + Margin(config);
    EXPECT_GE(r.firstRoundTrip, base);
    EXPECT_LT(r.firstRoundTrip, base + period + GetParam().roundTripTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LockedClocks,
    ::testing::Values(
        Case{"exact", Locked()},
        Case{"both_crystals_300ppm_fast", With(Locked(),
                                               [](PairConfig& c) {
                                                   c.renderPpm = 300;
                                                   c.capturePpm = 300;
                                               })},
        Case{"jitter_1ms", With(Locked(), [](PairConfig& c) { c.jitterUs = 1000; })},
        Case{"position_in_1ms_steps",
             With(Locked(),
                  [](PairConfig& c) {
                      c.positionStepUs = 1000;
                      c.jitterUs = 300;
                  }),
             6},
        Case{"position_trails_by_a_fifo",
             With(Locked(), [](PairConfig& c) { c.trailFrames = 40; })},
        Case{"phase_a_third", With(Locked(), [](PairConfig& c) { c.extraPhasePeriods = 0.33; })},
        Case{"phase_seven_eighths",
             With(Locked(), [](PairConfig& c) { c.extraPhasePeriods = 0.875; })},
        Case{"safety_offset", With(Locked(), [](PairConfig& c) { c.safetyOffset = 1; })},
        Case{"ten_ms_at_44100", With(Locked(),
                                     [](PairConfig& c) {
                                         c.rate = 44100;
                                         c.period = 441;
                                         c.jitterUs = 2000;
                                     })}),
    CaseName);

// Clocks apart: the inputs never fall silent, nothing repeats or jumps, and
// once the resampler has locked on the latency stays within a few frames of
// the one reported.
class DriftingClocks : public ::testing::TestWithParam<Case> {};

TEST_P(DriftingClocks, TheInputsNeverFallSilent) {
    const PairConfig& config = GetParam().config;
    const PairResult r = RunPair(config);
    SCOPED_TRACE(Describe(r));
    EXPECT_TRUE(r.startWhole);
    EXPECT_TRUE(r.resampled);
    EXPECT_EQ(r.silentFrames, 0u);
    // The resampler takes over one packet further back: one period heard
    // twice, one counted gap, and the host told of the latency.
    EXPECT_LE(r.brokenFrames, 2u);
    EXPECT_EQ(r.gaps, 1u);
    EXPECT_EQ(r.resyncs, 1u);
    EXPECT_GE(r.latencyChanges, 1u);
    EXPECT_EQ(r.underrunPeriods, 0u);
    // A few frames: the offset of a walking clock is placed only as well as
    // its readings allow (far less well in millisecond steps).
    EXPECT_LE(r.latencyWander, config.positionStepUs > 0 ? 16.0 : 8.0);
    const double expected = config.capturePpm - config.renderPpm;
    EXPECT_NEAR(r.steeredPpm, expected, 5.0 + 0.05 * std::fabs(expected));
}

PairConfig Apart(double capturePpm, double renderPpm = 0) {
    PairConfig config = Locked();
    config.capturePpm = capturePpm;
    config.renderPpm = renderPpm;
    config.jitterUs = 500;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriftingClocks,
    ::testing::Values(Case{"capture_50ppm_slow", Apart(-50)}, Case{"capture_50ppm_fast", Apart(50)},
                      Case{"capture_500ppm_slow", Apart(-500)},
                      Case{"capture_500ppm_fast", Apart(500)},
                      Case{"capture_1000ppm_slow", Apart(-1000)},
                      Case{"capture_1000ppm_fast", Apart(1000)},
                      Case{"render_800ppm_fast", Apart(0, 800)},
                      Case{"capture_500ppm_slow_1ms_steps",
                           With(Apart(-500), [](PairConfig& c) { c.positionStepUs = 1000; })}),
    CaseName);

// Every way a wake comes late costs one counted gap per late wake, exactly
// the periods the device played unwritten, and the latency after it is what
// it was.
class LateWakes : public ::testing::TestWithParam<Case> {};

TEST_P(LateWakes, EachIsOneCountedGapAndTheLatencyStays) {
    const PairConfig& config = GetParam().config;
    const PairResult r = RunPair(config);
    SCOPED_TRACE(Describe(r));
    // A start whose first periods were lost loses its first frames with them.
    EXPECT_TRUE(r.startWhole || config.firstWakeLatePeriods > 0);
    EXPECT_GT(r.gaps, 0u);
    EXPECT_EQ(r.resyncs, r.gaps);
    // What the device played empty is what the routine said was lost.
    EXPECT_EQ(r.underrunPeriods, r.lostPeriods);
    EXPECT_EQ(r.brokenFrames, 0u);
    EXPECT_EQ(r.silentFrames, 0u);
    EXPECT_EQ(r.halfRepeats, 0u);
    EXPECT_EQ(r.wrongHalves, 0u);
    EXPECT_LE(std::llabs(r.firstRoundTrip - r.reportedRoundTrip), Tolerance(GetParam(), r));
    // One gap per late wake, never a gap where none was made.
    const double wakes = config.seconds * config.rate / config.period;
    const double late = config.lateEvery != 0 ? wakes / config.lateEvery : 0.0;
    EXPECT_LE(r.gaps, static_cast<std::uint64_t>(late) + 1);
}

PairConfig Late(LateShape shape) {
    PairConfig config = Locked();
    config.late = shape;
    config.lateEvery = 150;
    config.jitterUs = 200;
    return config;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateWakes,
    ::testing::Values(
        Case{"delayed_event", Late(LateShape::Delay)},
        Case{"coalesced_events", Late(LateShape::Coalesce)},
        Case{"host_overruns", Late(LateShape::HostOverrun)},
        Case{"host_overruns_safety_offset",
             With(Late(LateShape::HostOverrun), [](PairConfig& c) { c.safetyOffset = 1; })},
        Case{"delayed_event_position_in_1ms_steps",
             With(Late(LateShape::Delay), [](PairConfig& c) { c.positionStepUs = 1000; }), 6},
        Case{"coalesced_events_trailing_position",
             With(Late(LateShape::Coalesce), [](PairConfig& c) { c.trailFrames = 100; })},
        // The thread first wakes when the device already plays period 2.
        Case{"first_wake_late", With(Late(LateShape::None),
                                     [](PairConfig& c) {
                                         c.lateEvery = 0;
                                         c.firstWakeLatePeriods = 2.3;
                                     })}),
    CaseName);

// A clock that counts 100-ns units, 60 days into a run at 384 kHz: the
// product of position and rate no longer fits 64 bits, the frames do.
TEST(PositionFrames, NeverOverflowsOnALongRun) {
    constexpr std::uint64_t kFrequency = 10000000;
    constexpr std::uint64_t kRate = 384000;
    constexpr std::uint64_t kSeconds = 60ull * 24 * 3600;
    const std::uint64_t position = kSeconds * kFrequency + kFrequency / 2;
    EXPECT_EQ(kv::engine::PositionFrames(position, kFrequency, kRate),
              static_cast<kv::engine::Frames>(kSeconds * kRate + kRate / 2));
    EXPECT_EQ(kv::engine::PositionFrames(position, 0, kRate), 0);
}

} // namespace
