// What a render client sees of each timing model, on a hand-stepped clock:
// which writes the device takes, when its events come and what it plays.

#include "tests/virtual_device/device_test_support.h"
#include "tests/virtual_device/ramp_client.h"

#include "tests/support/case_label.h"

#include <cstring>

namespace kv::vad::test {
namespace {

constexpr UINT32 kFrames = 480;
constexpr REFERENCE_TIME kPeriod = 100000;

struct ModelCase {
    const char* label;
    TimingKind kind;
    bool eventAtStart;                // the first event comes with Start
    unsigned buffersBeforeFirstEvent; // whole buffers the device takes until then
    bool pingPong;                    // two one-period buffers, not a ring
};

const ModelCase kModels[] = {
    {"PingPong", TimingKind::PingPong, true, 1, true},
    {"PingPongLateStart", TimingKind::PingPongLateStart, false, 1, true},
    {"SeparateClocks", TimingKind::SeparateClocks, true, 1, true},
    {"LatePeriod", TimingKind::LatePeriod, true, 1, true},
    {"Lenient", TimingKind::Lenient, false, 2, false},
};

class RenderModel : public DeviceTest, public testing::WithParamInterface<ModelCase> {
protected:
    RenderModel() : DeviceTest(Unaligned(GetParam().kind)) {}

    void SetUp() override {
        DeviceTest::SetUp();
        m_system->SetClockMode(ClockMode::Manual);
        m_client = Client(Flow::Render);
        m_event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(InitEvent(m_client.Get(), kPeriod, Stereo()), S_OK);
        ASSERT_EQ(m_client->SetEventHandle(m_event.Get()), S_OK);
        ASSERT_EQ(m_client->GetService(__uuidof(IAudioRenderClient), m_render.ReceiveVoid()), S_OK);
    }
    void TearDown() override {
        m_render.Reset();
        m_client.Reset();
        DeviceTest::TearDown();
    }

    HRESULT Write() { return WriteRamp(m_render.Get(), kFrames, m_next); }
    // Starts the stream and runs its clock to the first event.
    void StartToFirstEvent() {
        ASSERT_EQ(m_client->Start(), S_OK);
        if (!GetParam().eventAtStart) {
            ASSERT_FALSE(Signalled(m_event.Get()));
            m_system->Step(Flow::Render);
        }
        ASSERT_TRUE(Signalled(m_event.Get()));
    }
    StreamStats Stats() const { return *m_system->ActiveStreamStats(Flow::Render); }
    std::vector<INT16> Played() const { return Samples(m_system->RecordedRender()); }

    kv::ComPtr<IAudioClient> m_client;
    kv::UniqueHandle m_event;
    kv::ComPtr<IAudioRenderClient> m_render;
    UINT64 m_next = 0;
};

// Pre-roll, then one whole buffer per event: everything written plays, in
// order, from the pre-roll on.
TEST_P(RenderModel, ACorrectClientPlaysBitExactAndGaplessFromThePreroll) {
    constexpr unsigned kEvents = 8;
    ASSERT_EQ(Write(), S_OK);
    StartToFirstEvent();
    for (unsigned e = 0; e < kEvents; ++e) {
        ASSERT_EQ(Write(), S_OK) << e;
        m_system->Step(Flow::Render);
        ASSERT_TRUE(Signalled(m_event.Get())) << e;
    }
    EXPECT_EQ(m_next, (kEvents + 1) * kFrames);
    EXPECT_TRUE(SameFrames(Played(), Ramp(0, m_next)));
    EXPECT_EQ(Stats().underruns, 0u);
    EXPECT_EQ(Stats().refusedGetBuffers, 0u);
}

// Until the first event only the pre-roll fits (the ring takes two periods);
// a write with no buffer free is refused, and what was taken still plays.
TEST_P(RenderModel, BeforeTheFirstEventOnlyWhatFitsIsTakenAndKept) {
    const ModelCase& c = GetParam();
    const auto fill = [this]() {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (const HRESULT hr = Write(); hr != S_OK) {
                return hr;
            }
        }
        return S_OK;
    };
    EXPECT_EQ(fill(), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(m_client->Start(), S_OK);
    if (!c.eventAtStart) {
        // Started, but nothing more is handed out before the first event.
        EXPECT_EQ(fill(), AUDCLNT_E_BUFFER_TOO_LARGE);
        m_system->Step(Flow::Render);
    }
    ASSERT_TRUE(Signalled(m_event.Get()));
    EXPECT_EQ(m_next, c.buffersBeforeFirstEvent * kFrames);
    ASSERT_EQ(Write(), S_OK);
    m_system->Step(Flow::Render);
    EXPECT_TRUE(SameFrames(Played(), Ramp(0, 2 * kFrames)));
    EXPECT_EQ(Stats().underruns, 0u);
    EXPECT_EQ(Stats().refusedGetBuffers, c.eventAtStart ? 1u : 2u);
}

// The client sleeps through one event: that period plays silence, and the
// buffer it writes late plays in the period after.
TEST_P(RenderModel, AMissedEventPlaysSilenceAndTheLateWritePlaysNext) {
    ASSERT_EQ(Write(), S_OK);
    StartToFirstEvent();
    m_system->Step(Flow::Render);
    ASSERT_TRUE(Signalled(m_event.Get()));
    ASSERT_EQ(Write(), S_OK);
    m_system->Step(Flow::Render);
    std::vector<INT16> expected = Ramp(0, kFrames);
    expected += Silence(kFrames);
    expected += Ramp(kFrames, kFrames);
    EXPECT_TRUE(SameFrames(Played(), expected));
    EXPECT_EQ(Stats().underruns, 1u);
    EXPECT_EQ(Stats().underrunSlots, GetParam().pingPong ? 1u : 0u);
}

// A buffer still in the client's hands when its slot starts is too late: the
// slot plays silence, the release lands nowhere and the next buffer handed
// out belongs to the next slot. The ring just queues it late.
TEST_P(RenderModel, ABufferHeldAcrossItsBoundaryIsLate) {
    ASSERT_EQ(Write(), S_OK);
    StartToFirstEvent();
    BYTE* data = nullptr;
    ASSERT_EQ(m_render->GetBuffer(kFrames, &data), S_OK);
    const std::vector<INT16> held = Ramp(kFrames, kFrames);
    std::memcpy(data, held.data(), held.size() * sizeof(INT16));
    m_system->Step(Flow::Render);
    ASSERT_EQ(m_render->ReleaseBuffer(kFrames, 0), S_OK);
    ASSERT_TRUE(Signalled(m_event.Get()));
    m_next = 2 * kFrames;
    ASSERT_EQ(Write(), S_OK);
    m_system->Step(Flow::Render);
    std::vector<INT16> expected = Ramp(0, kFrames);
    expected += Silence(kFrames);
    expected += GetParam().pingPong ? Ramp(2 * kFrames, kFrames) : held;
    EXPECT_TRUE(SameFrames(Played(), expected));
    EXPECT_EQ(Stats().underruns, 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, RenderModel, testing::ValuesIn(kModels), kv::test::ByLabel());

struct LateCase {
    const char* label;
    LateKind kind;
};

class LateEvents : public DeviceTest, public testing::WithParamInterface<LateCase> {
protected:
    static SystemConfig Config() {
        SystemConfig config = Unaligned(TimingKind::LatePeriod);
        config.timing.lateEvery = 3;
        config.timing.lateKind = GetParam().kind;
        return config;
    }
    LateEvents() : DeviceTest(Config()) {}
};

// On a stepped clock a late event can only come with the next boundary's, so
// every kind leaves out the event of each third slot; a client writing on
// events then misses the slot after it, once per injected event.
TEST_P(LateEvents, LeaveOutOneEventEveryNSlotsOnASteppedClock) {
    m_system->SetClockMode(ClockMode::Manual);
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(InitEvent(client.Get(), kPeriod, Stereo()), S_OK);
    ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);
    kv::ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), render.ReceiveVoid()), S_OK);
    UINT64 next = 0;
    ASSERT_EQ(WriteRamp(render.Get(), kFrames, next), S_OK);
    ASSERT_EQ(client->Start(), S_OK);
    std::vector<unsigned> silentBoundaries;
    for (unsigned boundary = 0; boundary <= 10; ++boundary) {
        if (boundary > 0) {
            m_system->Step(Flow::Render);
        }
        if (Signalled(event.Get())) {
            ASSERT_EQ(WriteRamp(render.Get(), kFrames, next), S_OK);
        } else {
            silentBoundaries.push_back(boundary);
        }
    }
    EXPECT_EQ(silentBoundaries, (std::vector<unsigned>{3, 6, 9}));
    const StreamStats stats = *m_system->ActiveStreamStats(Flow::Render);
    EXPECT_EQ(stats.lateEvents, 3u);
    EXPECT_EQ(stats.underrunSlots, 3u);
    EXPECT_EQ(stats.refusedGetBuffers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateEvents,
                         testing::Values(LateCase{"Delay", LateKind::Delay},
                                         LateCase{"Coalesce", LateKind::Coalesce},
                                         LateCase{"Alternate", LateKind::Alternate}),
                         kv::test::ByLabel());

} // namespace
} // namespace kv::vad::test
