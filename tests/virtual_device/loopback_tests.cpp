/*
 * Plays known samples into a virtual device's render stream and checks what its capture stream and
 * its recorder make of them. Most tests switch the clock to manual before any stream starts, so
 * nothing moves until a Step: a test queues a render period, steps the two flows in a chosen
 * order, drains capture and compares sample by sample. The parameterized suites vary formats,
 * delays, timing models and the order of starts and steps. The remaining tests cover a capture
 * with nothing to hear, a recording to a file, and a capture that joins late.
 */
#include "tests/virtual_device/device_test_support.h"
#include "tests/virtual_device/ramp_client.h"

#include "tests/support/case_label.h"

#include <cstring>
#include <vector>

namespace kv::vad::test {
namespace {

// A ramp that changes every bit position of every sample over a few periods:
// channel 0 counts frames up, channel 1 down, both in the container's top bits.
UINT32 RampSample(UINT64 frame, unsigned channel) {
    // The low half of n is frame + 1, and the return copies it into both halves, so even a 2-byte
    // container sees the count. Frame 0 gives 0x00010001 on channel 0 and 0xFFFEFFFE on channel 1.
    // Inside this unnamed namespace the function hides the 16-bit RampSample of ramp_client.h.
    const auto n = static_cast<UINT32>(frame * 0x10001u + 1);
    return channel == 0 ? n << 16 | (n & 0xFFFF) : ~(n << 16 | (n & 0xFFFF));
}

// Stores the top `bytes` bytes of the value, least significant first. With 2 bytes the shifts are
// 16 and 24, so 0x00010001 becomes 01 00 and its low half is dropped. `bytes` must be 1 to 4, or
// the unsigned shift count wraps.
void WriteContainer(BYTE* p, unsigned bytes, UINT32 value) {
    for (unsigned b = 0; b < bytes; ++b) {
        p[b] = static_cast<BYTE>(value >> (8 * (4 - bytes + b)));
    }
}

// The inverse of WriteContainer: it puts the bytes back at the top and leaves the dropped low bits
// zero. 01 00 reads back as 0x00010000, so values from containers of different widths compare
// directly.
UINT32 ReadContainer(const BYTE* p, unsigned bytes) {
    UINT32 value = 0;
    for (unsigned b = 0; b < bytes; ++b) {
        value |= static_cast<UINT32>(p[b]) << (8 * (4 - bytes + b));
    }
    return value;
}

// What a value looks like after a trip through a container of `bytes` bytes. For 2 bytes the mask
// clears the low 16 bits, for 3 the low 8.
UINT32 TopBits(UINT32 value, unsigned bytes) {
    return bytes >= 4 ? value : value & ~((1u << (8 * (4 - bytes))) - 1);
}

// One pairing of formats; `delay` is in frames and need not be a multiple of the period.
struct CableCase {
    const char* label;
    WAVEFORMATEXTENSIBLE render;
    WAVEFORMATEXTENSIBLE capture;
    UINT32 delay;
};

// The index cable, frame j to frame j whatever the clocks do: what a stepped
// test drives period by period. Written against the ring, whose client
// queues each period after Start.
SystemConfig IndexCable(SystemConfig config) {
    config.cable = CableKind::Index;
    return config;
}

class Cable : public DeviceTest, public testing::WithParamInterface<CableCase> {
protected:
    Cable() : DeviceTest(IndexCable(Unaligned(TimingKind::Lenient))) {}
};

// The cable carries the rendered ramp to the capture endpoint bit for bit (as
// far as the capture width holds), without a gap, `delay` frames late.
TEST_P(Cable, DeliversTheRenderedRampGaplessAfterTheDelay) {
    const CableCase& c = GetParam();
    constexpr UINT32 kFrames = 480;
    constexpr unsigned kPeriods = 8;
    // The manual clock and the delay are set before either stream starts, so no period runs on its
    // own.
    m_system->SetClockMode(ClockMode::Manual);
    m_system->SetLoopbackDelay(c.delay);
    // 100000 units of 100 ns are 10 ms, which is 480 frames at 48 kHz and matches kFrames.
    Running capture = Start(Flow::Capture, 100000, c.capture);
    Running render = Start(Flow::Render, 100000, c.render);
    kv::ComPtr<IAudioRenderClient> renderService;
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(
        capture.client->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
        S_OK);
    // wBitsPerSample is the container size, so 24 valid bits in 32 still take 4 bytes a sample.
    const unsigned renderBytes = c.render.Format.wBitsPerSample / 8;
    const unsigned captureBytes = c.capture.Format.wBitsPerSample / 8;

    std::vector<UINT32> captured;
    UINT64 written = 0;
    for (unsigned period = 0; period < kPeriods; ++period) {
        BYTE* data = nullptr;
        ASSERT_EQ(renderService->GetBuffer(kFrames, &data), S_OK);
        // `written` runs on across periods, so a lost or repeated period shifts all that follows
        // and shows in the comparison.
        for (UINT32 f = 0; f < kFrames; ++f, ++written) {
            for (unsigned ch = 0; ch < 2; ++ch) {
                WriteContainer(data + (f * 2 + ch) * renderBytes, renderBytes,
                               RampSample(written, ch));
            }
        }
        ASSERT_EQ(renderService->ReleaseBuffer(kFrames, 0), S_OK);
        m_system->Step(Flow::Render);
        m_system->Step(Flow::Capture);
        UINT32 frames = 0;
        DWORD flags = 0;
        // An empty endpoint answers AUDCLNT_S_BUFFER_EMPTY, a success code other than S_OK, so
        // this also requires a packet after each capture step.
        ASSERT_EQ(captureService->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
        for (UINT32 f = 0; f < frames * 2; ++f) {
            captured.push_back(ReadContainer(data + f * captureBytes, captureBytes));
        }
        ASSERT_EQ(captureService->ReleaseBuffer(frames), S_OK);
    }

    // 8 periods of 480 stereo frames are 7680 samples. The check comes first because the loop
    // below indexes by that count.
    ASSERT_EQ(captured.size(), kPeriods * kFrames * 2);
    for (UINT64 frame = 0; frame < kPeriods * kFrames; ++frame) {
        for (unsigned ch = 0; ch < 2; ++ch) {
            // With a delay of 97, frames 0 to 96 must be silent and frame 97 must carry ramp frame
            // 0. The render width cuts the value first, then the capture width.
            const UINT32 expected =
                frame < c.delay
                    ? 0
                    : TopBits(TopBits(RampSample(frame - c.delay, ch), renderBytes), captureBytes);
            ASSERT_EQ(captured[frame * 2 + ch], expected) << "frame " << frame << " ch " << ch;
        }
    }
    // The silence of the delay itself must not count as starvation.
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);

    // The recorder kept what was played, in the render format.
    const Recording recording = m_system->RecordedRender();
    ASSERT_EQ(recording.bytes.size(), kPeriods * kFrames * 2 * renderBytes);
    EXPECT_EQ(recording.format.Format.nBlockAlign, c.render.Format.nBlockAlign);
    for (UINT64 frame = 0; frame < kPeriods * kFrames; ++frame) {
        // Frame 0 of the recording is ramp frame 0 whatever the delay, which applies to the cable
        // alone. Only channel 0 is compared.
        ASSERT_EQ(ReadContainer(&recording.bytes[frame * 2 * renderBytes], renderBytes),
                  TopBits(RampSample(frame, 0), renderBytes));
    }
}

// The delays cover none, exactly one period, and two that make a rendered period straddle two
// captured ones.
INSTANTIATE_TEST_SUITE_P(Cases, Cable,
                         testing::Values(CableCase{"Same16NoDelay", Stereo(), Stereo(), 0},
                                         CableCase{"Same16OnePeriod", Stereo(), Stereo(), 480},
                                         CableCase{"Same16OddDelay", Stereo(), Stereo(), 97},
                                         CableCase{"Render24In32To16", Stereo(48000, 24, 32),
                                                   Stereo(), 300}),
                         kv::test::ByLabel());

// No render stream exists, so the single 10 ms capture step finds none of its 480 frames on the
// cable.
TEST_F(DeviceTest, ACaptureAheadOfTheRenderSideIsPaddedAndCounted) {
    m_system->SetClockMode(ClockMode::Manual);
    Running capture = Start(Flow::Capture, 100000, Stereo());
    m_system->Step(Flow::Capture);
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 480u);
}

TEST_F(DeviceTest, TheRenderStreamIsRecordedToAFileWhenAsked) {
    wchar_t directory[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, directory), 0u);
    // GetTempPathW ends its path with a backslash, so the name is appended directly. The process
    // id keeps concurrent runs from sharing a file.
    const std::wstring path = std::wstring(directory) + L"kv_vad_record_" +
                              std::to_wstring(GetCurrentProcessId()) + L".raw";
    {
        // The file name is part of the configuration, so this test builds its own system instead
        // of using the fixture's. The scope destroys that system before the file is read; the COM
        // pointers, declared after it, are released first.
        SystemConfig config = Lenient();
        config.recordFile = path;
        VirtualAudioSystem system(config);
        system.SetClockMode(ClockMode::Manual);
        kv::ComPtr<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(system.CreateEnumerator(enumerator.Receive()), S_OK);
        kv::ComPtr<IMMDevice> device;
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.Receive()), S_OK);
        kv::ComPtr<IAudioClient> client;
        ASSERT_EQ(
            device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid()),
            S_OK);
        ASSERT_EQ(InitEvent(client.Get(), 100000, Stereo()), S_OK);
        kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);
        kv::ComPtr<IAudioRenderClient> service;
        ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), service.ReceiveVoid()), S_OK);
        BYTE* data = nullptr;
        ASSERT_EQ(service->GetBuffer(480, &data), S_OK);
        std::memset(data, 0x5A, 480 * 4);
        ASSERT_EQ(service->ReleaseBuffer(480, 0), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        // Only one period was queued, so the second step has nothing from the client and must be
        // recorded as silence.
        system.Step(Flow::Render, 2);
    }
    // Sharing for reading alone makes this open fail while another handle can still write to the
    // file.
    kv::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // The 16 spare bytes let a file that is too long show up in `read`.
    std::vector<BYTE> bytes(4 * 480 * 2 + 16);
    DWORD read = 0;
    ASSERT_TRUE(
        ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr));
    // The handle does not share deletion, so it must close before DeleteFileW. Deleting ahead of
    // the checks below leaves no file behind when they fail.
    file.Reset();
    DeleteFileW(path.c_str());
    ASSERT_EQ(read, 4u * 480 * 2);
    EXPECT_EQ(bytes[0], 0x5A);
    // Bytes 0 to 1919 are the first period, at 4 bytes a frame; byte 1920 opens the silent second
    // one.
    EXPECT_EQ(bytes[4 * 480 - 1], 0x5A);
    EXPECT_EQ(bytes[4 * 480], 0);
}

// The two flags order the Start calls and the steps within each period independently of each
// other.
struct TimelineCase {
    const char* label;
    TimingKind kind;
    bool renderStartsFirst;
    bool captureStepsFirst;
    UINT32 delay;
};

class CableTimeline : public DeviceTest, public testing::WithParamInterface<TimelineCase> {
protected:
    // googletest sets the parameter before it constructs the fixture, so GetParam already works
    // here.
    CableTimeline() : DeviceTest(IndexCable(Unaligned(GetParam().kind))) {}
};

// Capture frame j carries render frame j, whichever stream starts first and
// whichever clock's boundary runs first: a render slot is on the cable from
// the moment it starts playing, a period before capture needs it. The ring
// puts a period on the cable only once it has played, so there render must
// step first.
TEST_P(CableTimeline, CarriesRenderFrameJToCaptureFrameJ) {
    const TimelineCase& c = GetParam();
    constexpr UINT32 kFrames = 480;
    constexpr unsigned kPeriods = 8;
    m_system->SetClockMode(ClockMode::Manual);
    m_system->SetLoopbackDelay(c.delay);
    kv::ComPtr<IAudioClient> render = Client(Flow::Render);
    kv::ComPtr<IAudioClient> capture = Client(Flow::Capture);
    kv::UniqueHandle renderEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    kv::UniqueHandle captureEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(InitEvent(render.Get(), 100000, Stereo()), S_OK);
    ASSERT_EQ(InitEvent(capture.Get(), 100000, Stereo()), S_OK);
    ASSERT_EQ(render->SetEventHandle(renderEvent.Get()), S_OK);
    ASSERT_EQ(capture->SetEventHandle(captureEvent.Get()), S_OK);
    kv::ComPtr<IAudioRenderClient> renderService;
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(render->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()), S_OK);
    ASSERT_EQ(capture->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
              S_OK);

    UINT64 written = 0;
    std::vector<INT16> captured;
    // Acts as a client on both sides: at most one render buffer per event, and every packet
    // capture holds. An ASSERT in here leaves only the lambda; the test goes on but is marked
    // failed.
    const auto serve = [&]() {
        if (Signalled(renderEvent.Get())) {
            ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
        }
        ASSERT_EQ(DrainCapture(captureService.Get(), captured), S_OK);
    };
    // Queued before Start, so that the first period played already carries ramp frame 0.
    ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
    IAudioClient* first = c.renderStartsFirst ? render.Get() : capture.Get();
    IAudioClient* second = c.renderStartsFirst ? capture.Get() : render.Get();
    ASSERT_EQ(first->Start(), S_OK);
    ASSERT_EQ(second->Start(), S_OK);
    // Answers a render event that Start itself may have set, before the first boundary is stepped.
    serve();
    for (unsigned period = 0; period < kPeriods; ++period) {
        m_system->Step(c.captureStepsFirst ? Flow::Capture : Flow::Render);
        m_system->Step(c.captureStepsFirst ? Flow::Render : Flow::Capture);
        serve();
    }

    const UINT64 frames = captured.size() / 2;
    // One period fewer than was stepped is accepted, which leaves room for a timeline that begins
    // a period after Start.
    ASSERT_GE(frames, (kPeriods - 1) * kFrames);
    // For 3840 frames and a delay of 97 this is 97 silent frames and 3743 of the ramp. The min
    // keeps the unsigned subtraction from wrapping when the delay exceeds what was captured.
    std::vector<INT16> expected = Silence(std::min<UINT64>(c.delay, frames));
    expected += Ramp(0, frames - std::min<UINT64>(c.delay, frames));
    EXPECT_TRUE(SameFrames(captured, expected));
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->underruns, 0u);
}

// The Lenient row must keep captureStepsFirst false, since its cable needs render to step first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CableTimeline,
    testing::Values(
        TimelineCase{"PingPongCaptureStartsFirst", TimingKind::PingPong, false, false, 0},
        TimelineCase{"PingPongCaptureStepsFirst", TimingKind::PingPong, true, true, 0},
        TimelineCase{"PingPongOddDelay", TimingKind::PingPong, false, true, 97},
        TimelineCase{"LateStart", TimingKind::PingPongLateStart, true, true, 0},
        TimelineCase{"LateStartCaptureFirst", TimingKind::PingPongLateStart, false, false, 0},
        TimelineCase{"SeparateClocks", TimingKind::SeparateClocks, false, true, 0},
        TimelineCase{"LatePeriodOnePeriodDelay", TimingKind::LatePeriod, true, false, 480},
        TimelineCase{"Lenient", TimingKind::Lenient, false, false, 0}),
    kv::test::ByLabel());

// A capture stream that joins a render stream already some periods in hears
// what plays from then on, not what played before it started.
TEST_F(DeviceTest, ACaptureStreamStartedLaterJoinsTheRenderTimelineWhereItIs) {
    constexpr UINT32 kFrames = 480;
    m_system->SetClockMode(ClockMode::Manual);
    Running render = Start(Flow::Render, 100000, Stereo());
    kv::ComPtr<IAudioRenderClient> renderService;
    ASSERT_EQ(render.client->GetService(__uuidof(IAudioRenderClient), renderService.ReceiveVoid()),
              S_OK);
    // Slot 0 played silence; the ramp from frame 0 is written into slot 1 on.
    UINT64 written = 0;
    // Slots 1, 2 and 3 take ramp frames 0, 480 and 960 on. After the third step slot 3 is the one
    // playing.
    for (int slot = 1; slot <= 3; ++slot) {
        ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
        m_system->Step(Flow::Render);
    }
    Running capture = Start(Flow::Capture, 100000, Stereo());
    kv::ComPtr<IAudioCaptureClient> captureService;
    ASSERT_EQ(
        capture.client->GetService(__uuidof(IAudioCaptureClient), captureService.ReceiveVoid()),
        S_OK);
    // Feeds the slot after the one playing. Only capture is stepped next, so these frames, 1440
    // on, must not appear in what it reads.
    ASSERT_EQ(WriteRamp(renderService.Get(), kFrames, written), S_OK);
    m_system->Step(Flow::Capture);
    std::vector<INT16> captured;
    ASSERT_EQ(DrainCapture(captureService.Get(), captured), S_OK);
    // Slot 3 was playing when capture started.
    EXPECT_TRUE(SameFrames(captured, Ramp(2 * kFrames, kFrames)));
    EXPECT_EQ(m_system->LoopbackStarvedFrames(), 0u);
}

} // namespace
} // namespace kv::vad::test
