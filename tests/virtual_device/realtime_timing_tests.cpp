// The timing models on the device's own clock: when boundaries fall and when
// their events come, against the performance counter. Lower bounds are exact
// (nothing may come early); upper bounds allow for a waiter that Wine wakes a
// few milliseconds late.

#include "tests/virtual_device/device_test_support.h"
#include "tests/virtual_device/ramp_client.h"

#include "tests/support/case_label.h"

#include <algorithm>
#include <vector>

namespace kv::vad::test {
namespace {

constexpr UINT32 kFrames = 960;
constexpr REFERENCE_TIME kPeriod = 200000; // 20 ms, in 100-ns units
constexpr LONGLONG kSlackHns = 80000;      // how late a waiter may wake
constexpr DWORD kWaitMs = 500;

LONGLONG HnsSince(LONGLONG from, LONGLONG to) {
    return static_cast<LONGLONG>(CounterHns(to)) - static_cast<LONGLONG>(CounterHns(from));
}

// The non-negative remainder of `value` in periods.
LONGLONG WithinPeriod(LONGLONG value) {
    return (value % kPeriod + kPeriod) % kPeriod;
}

// An event-driven 20 ms 16-bit stereo stream and its service.
template <typename Service> struct Side {
    kv::ComPtr<IAudioClient> client;
    kv::UniqueHandle event;
    kv::ComPtr<Service> service;
};

class RealTime : public DeviceTest {
protected:
    explicit RealTime(SystemConfig config) : DeviceTest(std::move(config)) {}

    template <typename Service> void Open(Flow flow, Side<Service>& side) {
        side.client = Client(flow);
        side.event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(InitEvent(side.client.Get(), kPeriod, Stereo()), S_OK);
        ASSERT_EQ(side.client->SetEventHandle(side.event.Get()), S_OK);
        ASSERT_EQ(side.client->GetService(__uuidof(Service), side.service.ReceiveVoid()), S_OK);
    }
};

struct ClocksCase {
    const char* label;
    TimingKind kind;
    int phasePercent;   // configured
    LONGLONG phaseHns;  // capture's boundaries after render's
    LONGLONG jitterHns; // the latest an event may be set after its boundary
};

// On the index cable, which joins the two timelines frame for frame
// whatever the phase: this checks the clocks, not the wire (the time cable's
// own cases do that).
SystemConfig ClocksConfig(const ClocksCase& c) {
    SystemConfig config = Unaligned(c.kind);
    config.timing.phasePercent = c.phasePercent;
    config.cable = CableKind::Index;
    return config;
}

class Clocks : public RealTime, public testing::WithParamInterface<ClocksCase> {
protected:
    Clocks() : RealTime(ClocksConfig(GetParam())) {}
};

// Render and capture run a correct client on both sides. Capture's packets
// fall a phase after render's boundaries; every event comes after its
// boundary's data and at most the jitter later; and capture frame j is render
// frame j, with no frame missing from the cable.
TEST_P(Clocks, KeepTheirPhaseAndJitterAndCarryTheFramesOnOneTimeline) {
    const ClocksCase& c = GetParam();
    Side<IAudioRenderClient> render;
    Side<IAudioCaptureClient> capture;
    Open(Flow::Render, render);
    Open(Flow::Capture, capture);
    UINT64 written = 0;
    ASSERT_EQ(WriteRamp(render.service.Get(), kFrames, written), S_OK);

    const LONGLONG t0 = Counter();
    ASSERT_EQ(render.client->Start(), S_OK);
    ASSERT_EQ(capture.client->Start(), S_OK);
    const LONGLONG t1 = Counter();
    const LONGLONG startWindow = HnsSince(t0, t1);

    std::vector<LONGLONG> renderLateness;
    std::vector<INT16> captured;
    std::vector<PacketInfo> packets;
    unsigned emptyCaptureEvents = 0;
    const HANDLE events[] = {render.event.Get(), capture.event.Get()};
    while (packets.size() < 12) {
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, kWaitMs);
        const LONGLONG woke = Counter();
        ASSERT_LT(which, WAIT_OBJECT_0 + 2);
        if (which == WAIT_OBJECT_0) {
            renderLateness.push_back(WithinPeriod(HnsSince(t0, woke)));
            EXPECT_EQ(WriteRamp(render.service.Get(), kFrames, written), S_OK);
            continue;
        }
        const std::size_t before = packets.size();
        ASSERT_EQ(DrainCapture(capture.service.Get(), captured, &packets), S_OK);
        if (packets.size() == before) {
            ++emptyCaptureEvents;
            continue;
        }
        // The latest packet became readable at its boundary, a period after
        // its first frame, and its event followed within the jitter.
        const LONGLONG boundary = static_cast<LONGLONG>(packets.back().qpc) + kPeriod;
        const LONGLONG late = static_cast<LONGLONG>(CounterHns(woke)) - boundary;
        EXPECT_GE(late, 0) << "packet " << packets.size() - 1;
        EXPECT_LE(late, c.jitterHns + kSlackHns) << "packet " << packets.size() - 1;
    }
    ASSERT_EQ(render.client->Stop(), S_OK);
    ASSERT_EQ(capture.client->Stop(), S_OK);

    EXPECT_EQ(emptyCaptureEvents, 0u);
    for (const LONGLONG late : renderLateness) {
        EXPECT_LE(late, c.jitterHns + kSlackHns + startWindow);
    }
    const LONGLONG origin = static_cast<LONGLONG>(CounterHns(t0));
    for (std::size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].position, k * kFrames);
        const LONGLONG expected = origin + static_cast<LONGLONG>(k) * kPeriod + c.phaseHns;
        const LONGLONG qpc = static_cast<LONGLONG>(packets[k].qpc);
        EXPECT_GE(qpc, expected - 1) << "packet " << k;
        EXPECT_LE(qpc, expected + startWindow + 1) << "packet " << k;
    }
    const StreamStats stats = *m_system->ActiveStreamStats(Flow::Render);
    EXPECT_EQ(stats.refusedGetBuffers, 0u);
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);
    // Capture carries what render played, silence included, frame for frame.
    const std::vector<INT16> played = Samples(m_system->RecordedRender());
    auto samples = captured.begin();
    for (const PacketInfo& packet : packets) {
        const std::size_t first = packet.position * 2;
        const std::size_t count = packet.frames * 2;
        ASSERT_LE(first + count, played.size());
        EXPECT_TRUE(
            SameFrames(std::vector<INT16>(samples, samples + count),
                       std::vector<INT16>(played.begin() + first, played.begin() + first + count)))
            << "packet at " << packet.position;
        samples += count;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Clocks,
    testing::Values(ClocksCase{"CaptureAhead", TimingKind::SeparateClocks, 40, 80000, 10000},
                    ClocksCase{"CaptureBehind", TimingKind::SeparateClocks, -40, -80000, 10000},
                    // One clock: a phase means nothing, and events come on
                    // their boundaries.
                    ClocksCase{"OneClock", TimingKind::PingPong, 40, 0, 0}),
    kv::test::ByLabel());

class Jitter : public RealTime {
protected:
    static SystemConfig Config() {
        SystemConfig config = Unaligned(TimingKind::SeparateClocks);
        config.timing.jitterUs = 15000;
        return config;
    }
    Jitter() : RealTime(Config()) {}
};

// Data moves on the boundary; only the event is late: a client that polls
// sees the packet before the event is set.
TEST_F(Jitter, APacketIsReadableBeforeItsLateEvent) {
    Side<IAudioCaptureClient> capture;
    Open(Flow::Capture, capture);
    ASSERT_EQ(capture.client->Start(), S_OK);
    unsigned readableFirst = 0;
    for (int packet = 0; packet < 10; ++packet) {
        UINT32 frames = 0;
        for (int poll = 0; poll < 200 && frames == 0; ++poll) {
            ASSERT_EQ(capture.service->GetNextPacketSize(&frames), S_OK);
            if (frames == 0) {
                Sleep(1);
            }
        }
        ASSERT_EQ(frames, kFrames);
        const bool eventFirst = Signalled(capture.event.Get());
        readableFirst += eventFirst ? 0 : 1;
        std::vector<INT16> samples;
        ASSERT_EQ(DrainCapture(capture.service.Get(), samples), S_OK);
        if (!eventFirst) {
            ASSERT_EQ(WaitForSingleObject(capture.event.Get(), kWaitMs), WAIT_OBJECT_0);
        }
    }
    EXPECT_GT(readableFirst, 0u);
}

struct LateCase {
    const char* label;
    LateKind kind;
    std::vector<LONGLONG> lateHns; // after each injected boundary, when its event comes
};

SystemConfig LateConfig(LateKind kind) {
    SystemConfig config = Unaligned(TimingKind::LatePeriod);
    config.timing.lateEvery = 4;
    config.timing.lateKind = kind;
    return config;
}

class LateEvents : public RealTime, public testing::WithParamInterface<LateCase> {
protected:
    LateEvents() : RealTime(LateConfig(GetParam().kind)) {}
};

// Every fourth render boundary's event is 1.5 periods late, or left out for
// the next boundary's; the events in between keep their time.
TEST_P(LateEvents, ComeWhenTheirKindSays) {
    const LateCase& c = GetParam();
    Side<IAudioRenderClient> render;
    Open(Flow::Render, render);
    UINT64 written = 0;
    ASSERT_EQ(WriteRamp(render.service.Get(), kFrames, written), S_OK);
    const LONGLONG t0 = Counter();
    ASSERT_EQ(render.client->Start(), S_OK);
    std::vector<LONGLONG> wakes;
    const LONGLONG last = static_cast<LONGLONG>(4 * c.lateHns.size() + 2) * kPeriod;
    while (wakes.empty() || wakes.back() < last) {
        ASSERT_EQ(WaitForSingleObject(render.event.Get(), kWaitMs), WAIT_OBJECT_0);
        wakes.push_back(HnsSince(t0, Counter()));
        WriteRamp(render.service.Get(), kFrames, written);
    }
    ASSERT_EQ(render.client->Stop(), S_OK);
    for (std::size_t i = 0; i < c.lateHns.size(); ++i) {
        const LONGLONG boundary = static_cast<LONGLONG>(4 * (i + 1)) * kPeriod;
        const auto next = std::find_if(wakes.begin(), wakes.end(), [&](LONGLONG wake) {
            return wake > boundary - kPeriod / 2;
        });
        ASSERT_NE(next, wakes.end());
        EXPECT_GE(*next, boundary + c.lateHns[i]) << "injection " << i;
        EXPECT_LE(*next, boundary + c.lateHns[i] + kSlackHns) << "injection " << i;
    }
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->lateEvents, c.lateHns.size());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LateEvents,
    testing::Values(LateCase{"Delay", LateKind::Delay, {15 * kPeriod / 10, 15 * kPeriod / 10}},
                    LateCase{"Coalesce", LateKind::Coalesce, {kPeriod, kPeriod}},
                    LateCase{"Alternate",
                             LateKind::Alternate,
                             {15 * kPeriod / 10, kPeriod, 15 * kPeriod / 10}}),
    kv::test::ByLabel());

struct PositionCase {
    const char* label;
    TimingKind kind;
    Flow flow;
    LONGLONG originHns; // from Start to the timeline's start
};

class Position : public RealTime, public testing::WithParamInterface<PositionCase> {
protected:
    Position() : RealTime(Unaligned(GetParam().kind)) {}
};

// The clock reads the frame now played or captured: never ahead of the time
// since the timeline started, behind it only by how late the device's thread
// runs, never backwards, 0 until the timeline starts and still once stopped.
TEST_P(Position, FollowsTheTimelineMonotonically) {
    const PositionCase& c = GetParam();
    Side<IAudioRenderClient> render;
    Side<IAudioCaptureClient> capture;
    IAudioClient* client = nullptr;
    if (c.flow == Flow::Render) {
        Open(Flow::Render, render);
        client = render.client.Get();
    } else {
        Open(Flow::Capture, capture);
        client = capture.client.Get();
    }
    kv::ComPtr<IAudioClock> clock;
    ASSERT_EQ(client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);
    const LONGLONG t0 = Counter();
    ASSERT_EQ(client->Start(), S_OK);
    const LONGLONG t1 = Counter();
    const auto frames = [](LONGLONG hns) {
        return hns <= 0 ? 0 : static_cast<LONGLONG>(hns * 48000 / 10000000);
    };
    UINT64 previous = 0;
    UINT64 previousQpc = 0;
    const LONGLONG from = static_cast<LONGLONG>(CounterHns(t0)) + c.originHns;
    const LONGLONG to = static_cast<LONGLONG>(CounterHns(t1)) + c.originHns;
    int readings = 0;
    int lagging = 0;
    while (HnsSince(t0, Counter()) < 8 * kPeriod) {
        UINT64 position = 0;
        UINT64 qpc = 0;
        ASSERT_EQ(clock->GetPosition(&position, &qpc), S_OK);
        const auto at = static_cast<LONGLONG>(qpc);
        EXPECT_GE(position, previous);
        EXPECT_GE(qpc, previousQpc);
        EXPECT_LE(static_cast<LONGLONG>(position), frames(at - from) + 1);
        // The device's thread may miss a wake by more than the slack on a
        // loaded machine, and the clock then waits at the boundary with it:
        // a few such readings are scheduling, a clock that started late or
        // runs slow lags in most of them or by more than a period.
        ++readings;
        if (static_cast<LONGLONG>(position) < frames(at - to - kSlackHns) - 1) {
            ++lagging;
            EXPECT_GE(static_cast<LONGLONG>(position), frames(at - to - kSlackHns - kPeriod) - 1);
        }
        previous = position;
        previousQpc = qpc;
        Sleep(1);
    }
    EXPECT_LE(lagging, readings / 4) << "readings behind the timeline";
    ASSERT_EQ(client->Stop(), S_OK);
    UINT64 stopped = 0;
    UINT64 later = 0;
    ASSERT_EQ(clock->GetPosition(&stopped, nullptr), S_OK);
    EXPECT_GE(stopped, previous);
    Sleep(20);
    ASSERT_EQ(clock->GetPosition(&later, nullptr), S_OK);
    EXPECT_EQ(later, stopped);
    ASSERT_EQ(client->Reset(), S_OK);
    ASSERT_EQ(clock->GetPosition(&later, nullptr), S_OK);
    EXPECT_EQ(later, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Position,
    testing::Values(
        PositionCase{"PingPongRender", TimingKind::PingPong, Flow::Render, 0},
        PositionCase{"PingPongCapture", TimingKind::PingPong, Flow::Capture, 0},
        PositionCase{"LateStartRender", TimingKind::PingPongLateStart, Flow::Render, kPeriod},
        PositionCase{"LateStartCapture", TimingKind::PingPongLateStart, Flow::Capture, kPeriod},
        PositionCase{"LenientRender", TimingKind::Lenient, Flow::Render, 0}),
    kv::test::ByLabel());

struct PacketTimeCase {
    const char* label;
    TimingKind kind;
    LONGLONG firstFrameHns; // from Start to the first frame captured
};

class PacketTimes : public RealTime, public testing::WithParamInterface<PacketTimeCase> {
protected:
    PacketTimes() : RealTime(Unaligned(GetParam().kind)) {}
};

// Each packet carries the capture frame index of its first frame and the
// counter when that frame was captured, a period apart, from the timeline's
// start on.
TEST_P(PacketTimes, CarryTheirFirstFramesPositionAndTime) {
    const PacketTimeCase& c = GetParam();
    Side<IAudioCaptureClient> capture;
    Open(Flow::Capture, capture);
    const LONGLONG t0 = Counter();
    ASSERT_EQ(capture.client->Start(), S_OK);
    const LONGLONG t1 = Counter();
    std::vector<INT16> samples;
    std::vector<PacketInfo> packets;
    while (packets.size() < 3) {
        ASSERT_EQ(WaitForSingleObject(capture.event.Get(), kWaitMs), WAIT_OBJECT_0);
        ASSERT_EQ(DrainCapture(capture.service.Get(), samples, &packets), S_OK);
    }
    for (std::size_t k = 0; k < packets.size(); ++k) {
        EXPECT_EQ(packets[k].position, k * kFrames);
        const LONGLONG offset = c.firstFrameHns + static_cast<LONGLONG>(k) * kPeriod;
        EXPECT_GE(static_cast<LONGLONG>(packets[k].qpc),
                  static_cast<LONGLONG>(CounterHns(t0)) + offset - 1);
        EXPECT_LE(static_cast<LONGLONG>(packets[k].qpc),
                  static_cast<LONGLONG>(CounterHns(t1)) + offset + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketTimes,
                         testing::Values(PacketTimeCase{"PingPong", TimingKind::PingPong, 0},
                                         PacketTimeCase{"LateStart", TimingKind::PingPongLateStart,
                                                        kPeriod},
                                         PacketTimeCase{"Lenient", TimingKind::Lenient, 0}),
                         kv::test::ByLabel());

struct CrystalCase {
    const char* label;
    Flow flow;
    int ppm;
};

SystemConfig CrystalConfig(const CrystalCase& c) {
    SystemConfig config = Unaligned();
    (c.flow == Flow::Render ? config.timing.renderPpm : config.timing.capturePpm) = c.ppm;
    // With steps the clock's counter is when its position was reached.
    config.timing.positionStepUs = 1000;
    return config;
}

class Crystal : public RealTime, public testing::WithParamInterface<CrystalCase> {
protected:
    Crystal() : RealTime(CrystalConfig(GetParam())) {}
};

// 100-ns units that `frames` take at 48 kHz on a crystal `ppm` off.
double CrystalHns(double frames, int ppm) {
    return frames * 1e7 / (48000.0 * (1.0 + ppm * 1e-6));
}

// The position register and capture's packet times follow the flow's crystal:
// over 0.6 s, 500 ppm is 3000 units of 100 ns, against 2 of rounding.
TEST_P(Crystal, PacesThePositionAndThePacketTimes) {
    const CrystalCase& c = GetParam();
    Side<IAudioRenderClient> render;
    Side<IAudioCaptureClient> capture;
    IAudioClient* client = nullptr;
    if (c.flow == Flow::Render) {
        Open(Flow::Render, render);
        client = render.client.Get();
    } else {
        Open(Flow::Capture, capture);
        client = capture.client.Get();
    }
    kv::ComPtr<IAudioClock> clock;
    ASSERT_EQ(client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    Sleep(50);
    UINT64 first = 0;
    UINT64 firstQpc = 0;
    ASSERT_EQ(clock->GetPosition(&first, &firstQpc), S_OK);
    std::vector<INT16> samples;
    std::vector<PacketInfo> packets;
    const LONGLONG until = Counter() + CounterFrequency() * 6 / 10;
    while (Counter() < until) {
        if (c.flow == Flow::Capture &&
            WaitForSingleObject(capture.event.Get(), kWaitMs) == WAIT_OBJECT_0) {
            ASSERT_EQ(DrainCapture(capture.service.Get(), samples, &packets), S_OK);
        } else if (c.flow == Flow::Render) {
            Sleep(10);
        }
    }
    UINT64 last = 0;
    UINT64 lastQpc = 0;
    ASSERT_EQ(clock->GetPosition(&last, &lastQpc), S_OK);
    ASSERT_EQ(client->Stop(), S_OK);
    ASSERT_GT(last, first + 20000);
    EXPECT_EQ(first % 48, 0u);
    EXPECT_NEAR(static_cast<double>(lastQpc - firstQpc),
                CrystalHns(static_cast<double>(last - first), c.ppm), 2.0);
    if (c.flow == Flow::Capture) {
        ASSERT_GE(packets.size(), 20u);
        for (std::size_t k = 1; k < packets.size(); ++k) {
            EXPECT_EQ(packets[k].position, k * kFrames);
            EXPECT_NEAR(static_cast<double>(packets[k].qpc - packets[0].qpc),
                        CrystalHns(static_cast<double>(k * kFrames), c.ppm), 2.0)
                << "packet " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Crystal,
                         testing::Values(CrystalCase{"RenderFast", Flow::Render, 500},
                                         CrystalCase{"CaptureSlow", Flow::Capture, -500},
                                         CrystalCase{"CaptureFastest", Flow::Capture, 2000}),
                         kv::test::ByLabel());

struct SkewCase {
    const char* label;
    CableKind cable;
};

SystemConfig SkewConfig(const SkewCase& c) {
    SystemConfig config = Unaligned();
    config.cable = c.cable;
    return config;
}

class StartSkew : public RealTime, public testing::WithParamInterface<SkewCase> {
protected:
    StartSkew() : RealTime(SkewConfig(GetParam())) {}
};

// Capture starts 30 ms after render. By time, capture frame 0 carries the
// render frame playing when capture started; by index, the first frame of
// the render period under way then.
TEST_P(StartSkew, ShowsOnTheTimeCableAndNotOnTheIndexOne) {
    const SkewCase& c = GetParam();
    Side<IAudioRenderClient> render;
    Side<IAudioCaptureClient> capture;
    Open(Flow::Render, render);
    Open(Flow::Capture, capture);
    UINT64 written = 0;
    ASSERT_EQ(WriteRamp(render.service.Get(), kFrames, written), S_OK);
    const LONGLONG r0 = Counter();
    ASSERT_EQ(render.client->Start(), S_OK);
    const LONGLONG r1 = Counter();
    while (HnsSince(r0, Counter()) < 300000) {
        if (WaitForSingleObject(render.event.Get(), 1) == WAIT_OBJECT_0) {
            WriteRamp(render.service.Get(), kFrames, written);
        }
    }
    const LONGLONG c0 = Counter();
    ASSERT_EQ(capture.client->Start(), S_OK);
    const LONGLONG c1 = Counter();
    std::vector<INT16> captured;
    const HANDLE events[] = {render.event.Get(), capture.event.Get()};
    while (captured.empty()) {
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, kWaitMs);
        ASSERT_LT(which, WAIT_OBJECT_0 + 2);
        if (which == WAIT_OBJECT_0) {
            WriteRamp(render.service.Get(), kFrames, written);
        } else {
            ASSERT_EQ(DrainCapture(capture.service.Get(), captured), S_OK);
        }
    }
    ASSERT_EQ(render.client->Stop(), S_OK);
    ASSERT_EQ(capture.client->Stop(), S_OK);
    ASSERT_NE(captured[0], 0);
    const LONGLONG source = captured[0] - 1;
    const auto frames = [](LONGLONG hns) { return hns * 48000 / 10000000; };
    if (c.cable == CableKind::Time) {
        EXPECT_GE(source, frames(HnsSince(r1, c0)) - 1);
        EXPECT_LE(source, frames(HnsSince(r0, c1)) + 1);
    } else {
        EXPECT_EQ(source % kFrames, 0);
        EXPECT_GT(source, 0);
    }
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartSkew,
                         testing::Values(SkewCase{"Time", CableKind::Time},
                                         SkewCase{"Index", CableKind::Index}),
                         kv::test::ByLabel());

} // namespace
} // namespace kv::vad::test
