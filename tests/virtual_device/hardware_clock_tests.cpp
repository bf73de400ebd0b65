// The hardware behind the clocks, on a hand-stepped clock: the cable joined by
// time (phase and crystals), the position register's steps and FIFO, and the
// capture packets the device loses.

#include "tests/virtual_device/device_test_support.h"
#include "tests/virtual_device/ramp_client.h"

#include "tests/support/case_label.h"

#include <vector>

namespace kv::vad::test {
namespace {

constexpr UINT32 kFrames = 480;
constexpr REFERENCE_TIME kPeriod = 100000;

// The render frame a captured ramp sample came from (the ramp counts frames
// from 1), or -1 for silence.
LONGLONG RampFrame(INT16 sample) {
    return sample == 0 ? -1 : static_cast<LONGLONG>(sample) - 1;
}

struct CableCase {
    const char* label;
    CableKind cable;
    int phasePercent; // separate clocks
    int renderPpm;
    int capturePpm;
    LONGLONG shift;      // capture frame j carries render frame j + shift at first
    int slip;            // then one render frame skipped (+1) or repeated (-1)...
    UINT64 slipEvery;    // ...about every this many capture frames (0: never)
    UINT64 silentFrames; // first capture frames with no render frame: starved
};

SystemConfig CableConfig(const CableCase& c) {
    SystemConfig config = Unaligned(TimingKind::SeparateClocks);
    config.cable = c.cable;
    config.timing.phasePercent = c.phasePercent;
    config.timing.renderPpm = c.renderPpm;
    config.timing.capturePpm = c.capturePpm;
    return config;
}

class TimeCable : public DeviceTest, public testing::WithParamInterface<CableCase> {
protected:
    TimeCable() : DeviceTest(CableConfig(GetParam())) {}
};

// Both streams start together and step in turn, render first; the capture
// side's ramp tells which render frame each capture frame carries.
TEST_P(TimeCable, CarriesTheRenderFramePlayingWhenEachCaptureFrameWasSampled) {
    const CableCase& c = GetParam();
    constexpr unsigned kPeriods = 10;
    m_system->SetClockMode(ClockMode::Manual);
    Running render = Start(Flow::Render, kPeriod, Stereo());
    Running capture = Start(Flow::Capture, kPeriod, Stereo());
    kv::ComPtr<IAudioRenderClient> renderService;
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(
        capture.client->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
        S_OK);
    // Start handed out the first slot after the silent pre-roll: the ramp
    // from render frame 480 on would leave 0..479 silent, so the ramp's
    // frame numbers are written to match the slots they play in.
    UINT64 written = kFrames;
    std::vector<INT16> captured;
    for (unsigned period = 0; period < kPeriods; ++period) {
        if (Signalled(render.event.Get())) {
            ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
        }
        m_system->Step(Flow::Render);
        m_system->Step(Flow::Capture);
        ASSERT_EQ(DrainCapture(captureService.Get(), captured), S_OK);
    }
    const UINT64 frames = captured.size() / 2;
    ASSERT_EQ(frames, kPeriods * kFrames);
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), c.silentFrames);

    // Render's pre-roll slot played silence; a drifting crystal may reach
    // the first written frame one capture frame early or late.
    const bool drifts = c.renderPpm != c.capturePpm;
    std::vector<UINT64> slips;
    LONGLONG previous = -1;
    for (UINT64 j = 0; j < frames; ++j) {
        const LONGLONG source = RampFrame(captured[2 * j]);
        const LONGLONG expected = static_cast<LONGLONG>(j) + c.shift;
        if (j < c.silentFrames || expected < static_cast<LONGLONG>(kFrames)) {
            ASSERT_EQ(source, -1) << "capture frame " << j;
            continue;
        }
        if (previous == -1) {
            if (source == -1 && drifts && expected == static_cast<LONGLONG>(kFrames)) {
                continue;
            }
            EXPECT_NEAR(static_cast<double>(source), static_cast<double>(expected), drifts ? 1 : 0)
                << "capture frame " << j;
        } else if (source != previous + 1) {
            ASSERT_EQ(source, previous + 1 + c.slip) << "capture frame " << j;
            slips.push_back(j);
        }
        previous = source;
    }
    if (c.slipEvery == 0) {
        EXPECT_TRUE(slips.empty());
        return;
    }
    ASSERT_GE(slips.size(), 1u);
    for (std::size_t s = 1; s < slips.size(); ++s) {
        EXPECT_NEAR(static_cast<double>(slips[s] - slips[s - 1]), static_cast<double>(c.slipEvery),
                    2.0);
    }
    EXPECT_NEAR(static_cast<double>(slips.size()), static_cast<double>(frames) / c.slipEvery, 1.0);
}

constexpr CableKind kIndex = CableKind::Index;
constexpr CableKind kTime = CableKind::Time;

const CableCase kCableCases[] = {
    {"IndexIgnoresThePhase", kIndex, 25, 0, 0, 0, 0, 0, 0},
    {"IndexIgnoresTheCrystals", kIndex, 0, 0, -500, 0, 0, 0, 0},
    {"TimeLockedInPhase", kTime, 0, 0, 0, 0, 0, 0, 0},
    {"TimeCaptureAPhaseLate", kTime, 25, 0, 0, 120, 0, 0, 0},
    // Capture's first frames were sampled before render started.
    {"TimeCaptureAPhaseEarly", kTime, -25, 0, 0, -120, 0, 0, 120},
    // A slow capture crystal samples a little later each frame: it skips a
    // render frame every 2000, a fast one takes one twice.
    {"TimeCaptureSlow", kTime, 0, 0, -500, 0, +1, 2000, 0},
    {"TimeCaptureFast", kTime, 0, 0, 500, 0, -1, 2000, 0},
    {"TimeRenderFast", kTime, 0, 1000, 0, 0, +1, 1000, 0},
    {"TimeBothOffsetAlike", kTime, 0, 700, 700, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimeCable, testing::ValuesIn(kCableCases), kv::test::ByLabel());

class SteppedTimeCable : public DeviceTest {
protected:
    static SystemConfig Config() {
        SystemConfig config = Unaligned();
        config.cable = CableKind::Time;
        return config;
    }
    SteppedTimeCable() : DeviceTest(Config()) {}
};

// On a stepped clock a stream that starts later joins at the other flow's
// last boundary, by time as by index: slot 3 was playing when capture began.
TEST_F(SteppedTimeCable, ALaterCaptureJoinsAtRendersLastBoundary) {
    m_system->SetClockMode(ClockMode::Manual);
    Running render = Start(Flow::Render, kPeriod, Stereo());
    kv::ComPtr<IAudioRenderClient> renderService;
    ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()),
              S_OK);
    UINT64 written = 0;
    for (int slot = 1; slot <= 3; ++slot) {
        ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
        m_system->Step(Flow::Render);
    }
    Running capture = Start(Flow::Capture, kPeriod, Stereo());
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(
        capture.client->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
    m_system->Step(Flow::Render);
    m_system->Step(Flow::Capture);
    std::vector<INT16> captured;
    ASSERT_EQ(DrainCapture(captureService.Get(), captured), S_OK);
    EXPECT_TRUE(SameFrames(captured, Ramp(2 * kFrames, kFrames)));
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);
}

struct RegisterCase {
    const char* label;
    UINT32 stepUs;
    UINT32 trailFrames;
    unsigned steps;  // boundaries stepped
    UINT64 expected; // the position reported
};

SystemConfig RegisterConfig(const RegisterCase& c) {
    SystemConfig config = Unaligned();
    config.timing.positionStepUs = c.stepUs;
    config.timing.positionTrailFrames = c.trailFrames;
    return config;
}

class PositionRegister : public DeviceTest, public testing::WithParamInterface<RegisterCase> {
protected:
    PositionRegister() : DeviceTest(RegisterConfig(GetParam())) {}
};

// On a stepped clock the boundary is at whole periods of 480 frames; the
// register shows it in steps (7 ms: 336 frames, rounded down), a FIFO behind,
// and never below 0; read now.
TEST_P(PositionRegister, ShowsTheBoundaryInStepsAndBehindByItsFifo) {
    const RegisterCase& c = GetParam();
    m_system->SetClockMode(ClockMode::Manual);
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        Running stream = Start(flow, kPeriod, Stereo());
        kv::ComPtr<IAudioClock> clock;
        ASSERT_EQ(stream.client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);
        m_system->Step(flow, c.steps);
        UINT64 position = 0;
        UINT64 qpc = 0;
        const UINT64 before = CounterHns(Counter());
        ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
        EXPECT_EQ(position, c.expected) << (flow == Flow::Render ? "render" : "capture");
        EXPECT_GE(qpc, before);
        EXPECT_LE(qpc, CounterHns(Counter()));
        ASSERT_EQ(stream.client->Stop(), S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PositionRegister,
                         testing::Values(RegisterCase{"Exact", 0, 0, 2, 960},
                                         RegisterCase{"MillisecondSteps", 1000, 0, 2, 960},
                                         RegisterCase{"StepsRoundDown", 7000, 0, 2, 672},
                                         RegisterCase{"StepsThenFifo", 7000, 100, 2, 572},
                                         RegisterCase{"Fifo", 0, 64, 3, 1376},
                                         RegisterCase{"FifoNeverBelowZero", 0, 1000, 2, 0},
                                         RegisterCase{"NothingBeforeTheFirstBoundary", 0, 64, 0,
                                                      0}),
                         kv::test::ByLabel());

struct DropCase {
    const char* label;
    UINT32 every;
    bool readEachPeriod;           // false: the client reads nothing until the end
    std::vector<UINT64> positions; // of the packets the client gets, in periods
    std::vector<UINT64> flagged;   // of those that say a packet was lost before
    UINT64 dropped;
    UINT64 overruns;
};

SystemConfig DropConfig(const DropCase& c) {
    SystemConfig config = Unaligned();
    config.timing.dropCaptureEvery = c.every;
    return config;
}

class LostPackets : public DeviceTest, public testing::WithParamInterface<DropCase> {
protected:
    LostPackets() : DeviceTest(DropConfig(GetParam())) {}
};

// Capture from a render ramp: every packet the client gets holds the frames
// of its true device position, and the first one after a loss says so.
TEST_P(LostPackets, LeaveAGapThatTheNextPacketFlagsWithItsTruePosition) {
    const DropCase& c = GetParam();
    constexpr unsigned kPeriods = 7;
    m_system->SetClockMode(ClockMode::Manual);
    Running render = Start(Flow::Render, kPeriod, Stereo());
    Running capture = Start(Flow::Capture, kPeriod, Stereo());
    kv::ComPtr<IAudioRenderClient> renderService;
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(
        capture.client->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
        S_OK);
    UINT64 written = kFrames;
    std::vector<INT16> samples;
    std::vector<PacketInfo> packets;
    for (unsigned period = 0; period < kPeriods; ++period) {
        if (Signalled(render.event.Get())) {
            ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
        }
        m_system->Step(Flow::Render);
        m_system->Step(Flow::Capture);
        if (c.readEachPeriod) {
            ASSERT_EQ(DrainCapture(captureService.Get(), samples, &packets), S_OK);
        }
    }
    ASSERT_EQ(DrainCapture(captureService.Get(), samples, &packets), S_OK);
    std::vector<UINT64> positions;
    std::vector<UINT64> flagged;
    for (std::size_t p = 0; p < packets.size(); ++p) {
        const UINT64 period = packets[p].position / kFrames;
        positions.push_back(period);
        if (packets[p].flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
            flagged.push_back(period);
        }
        if (packets[p].position >= kFrames) {
            EXPECT_EQ(RampFrame(samples[p * kFrames * 2]),
                      static_cast<LONGLONG>(packets[p].position))
                << "packet at " << packets[p].position;
        }
    }
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(flagged, c.flagged);
    const StreamStats stats = *m_system->ActiveStreamStats(Flow::Capture);
    EXPECT_EQ(stats.droppedPackets, c.dropped);
    EXPECT_EQ(stats.overruns, c.overruns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostPackets,
    testing::Values(DropCase{"NoneLost", 0, true, {0, 1, 2, 3, 4, 5, 6}, {}, 0, 0},
                    DropCase{"EveryThird", 3, true, {0, 1, 3, 4, 6}, {3, 6}, 2, 0},
                    DropCase{"EverySecond", 2, true, {0, 2, 4, 6}, {2, 4, 6}, 3, 0},
                    // Unread, the two-packet queue keeps the newest two.
                    DropCase{"Overrun", 0, false, {5, 6}, {5}, 0, 5},
                    DropCase{"OverrunAndEveryFourth", 4, false, {5, 6}, {5}, 1, 4}),
    kv::test::ByLabel());

} // namespace
} // namespace kv::vad::test
