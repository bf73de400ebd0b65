/*
 * Checks what IAudioClock reports while the device's clock is stepped by hand. One parameterised
 * test takes a stream through its life, from creation through Start, four steps and Stop to Reset,
 * and compares the position with the number of completed periods at each point. A second test
 * covers null arguments, an invalidated endpoint and the reference the clock holds on its client.
 * Manual stepping makes each expected position an exact multiple of 480 frames.
 */
#include "tests/virtual_device/device_test_support.h"
#include "tests/virtual_device/ramp_client.h"

#include "tests/support/case_label.h"

namespace kv::vad::test {
namespace {

// One period in frames: 100000 units of 100 ns are 10 ms, and 48000 frames per second times 0.01 s
// gives 480.
constexpr UINT32 kFrames = 480;
constexpr REFERENCE_TIME kPeriod = 100000;

struct ClockCase {
    const char* label;
    TimingKind kind;
    Flow flow;
    unsigned lateSteps; // steps before the timeline starts
};

class StreamClock : public DeviceTest, public testing::WithParamInterface<ClockCase> {
protected:
    StreamClock() : DeviceTest(Unaligned(GetParam().kind)) {}
};

// On a stepped clock the position stands at the frames of the periods
// completed: it steps by a period at each boundary, from 0 until the timeline
// starts, and holds while stopped.
TEST_P(StreamClock, StepsAPeriodAtEveryBoundaryFromTheTimelinesStart) {
    const ClockCase& c = GetParam();
    m_system->SetClockMode(ClockMode::Manual);
    kv::ComPtr<IAudioClient> client = Client(c.flow);
    kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(InitEvent(client.Get(), kPeriod, Stereo()), S_OK);
    // An event-driven stream needs its event handle before Start, even though this test never
    // waits on it.
    ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);
    kv::ComPtr<IAudioClock> clock;
    ASSERT_EQ(client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);

    UINT64 frequency = 0;
    // Starts non-zero so that the 0 expected below proves the call wrote it.
    DWORD characteristics = 7;
    EXPECT_EQ(clock->GetFrequency(&frequency), S_OK);
    // The frequency equals the sample rate, so positions can be compared directly with frame
    // counts.
    EXPECT_EQ(frequency, 48000u);
    EXPECT_EQ(clock->GetCharacteristics(&characteristics), S_OK);
    EXPECT_EQ(characteristics, 0u);

    const auto position = [&]() {
        UINT64 frames = 99;
        UINT64 qpc = 0;
        // The reported time must fall between two counter readings taken around the call, both
        // converted to the 100 ns units that GetPosition uses.
        const UINT64 before = CounterHns(Counter());
        EXPECT_EQ(clock->GetPosition(&frames, &qpc), S_OK);
        const UINT64 after = CounterHns(Counter());
        EXPECT_GE(qpc, before);
        EXPECT_LE(qpc, after);
        return frames;
    };
    EXPECT_EQ(position(), 0u);
    ASSERT_EQ(client->Start(), S_OK);
    for (unsigned steps = 0; steps <= 4; ++steps) {
        if (steps > 0) {
            m_system->Step(c.flow);
        }
        // The comparison keeps the unsigned subtraction from wrapping while steps is below
        // lateSteps. With lateSteps 1, steps 0 to 4 give 0, 0, 1, 2 and 3 periods, so positions 0,
        // 0, 480, 960 and 1440.
        const UINT64 periods = steps > c.lateSteps ? steps - c.lateSteps : 0;
        EXPECT_EQ(position(), periods * kFrames) << steps << " steps";
    }
    ASSERT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(position(), (4 - c.lateSteps) * kFrames);
    // Stop holds the position, and Reset, which needs a stopped stream, returns it to 0.
    ASSERT_EQ(client->Reset(), S_OK);
    EXPECT_EQ(position(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamClock,
    testing::Values(ClockCase{"PingPongRender", TimingKind::PingPong, Flow::Render, 0},
                    ClockCase{"PingPongCapture", TimingKind::PingPong, Flow::Capture, 0},
                    ClockCase{"LateStartRender", TimingKind::PingPongLateStart, Flow::Render, 1},
                    ClockCase{"LateStartCapture", TimingKind::PingPongLateStart, Flow::Capture, 1},
                    ClockCase{"SeparateClocksCapture", TimingKind::SeparateClocks, Flow::Capture,
                              0},
                    ClockCase{"LenientRender", TimingKind::Lenient, Flow::Render, 0}),
    kv::test::ByLabel());

TEST_F(DeviceTest, TheClockRefusesNullPointersAndAnswersInvalidatedWithItsEndpoint) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Capture);
    ASSERT_EQ(InitEvent(client.Get(), kPeriod, Stereo()), S_OK);
    kv::ComPtr<IAudioClock> clock;
    ASSERT_EQ(client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);
    EXPECT_EQ(clock->GetFrequency(nullptr), E_POINTER);
    EXPECT_EQ(clock->GetPosition(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(clock->GetCharacteristics(nullptr), E_POINTER);
    UINT64 position = 0;
    // The time output is optional; only the position pointer is required.
    EXPECT_EQ(clock->GetPosition(&position, nullptr), S_OK);
    m_system->Invalidate(Flow::Capture);
    UINT64 frequency = 0;
    EXPECT_EQ(clock->GetPosition(&position, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(clock->GetFrequency(&frequency), AUDCLNT_E_DEVICE_INVALIDATED);
    // The clock keeps its client alive.
    client.Reset();
    EXPECT_EQ(m_system->LiveObjects(ObjectKind::AudioClient), 1);
}

} // namespace
} // namespace kv::vad::test
