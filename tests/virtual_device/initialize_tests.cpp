/*
 * Tests how Initialize answers and what state it leaves the client and the endpoint in. The first
 * table checks the result for one combination of endpoint settings, flags, durations and format at
 * a time, along with the buffer size reported afterwards. The realignment tests follow a refused
 * size through to a second client that succeeds. The rest cover retrying on the same client, who
 * occupies an endpoint, the order of calls that a stream demands, and the log of attempts.
 * Durations are in units of 100 ns.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <cmath>
#include <functional>

namespace kv::vad::test {
namespace {

struct InitCase {
    const char* label;
    // Changes the endpoint's settings before the client is created; Keep leaves them at their
    // defaults.
    std::function<void(EndpointConfig&)> configure;
    DWORD flags;
    REFERENCE_TIME duration;
    REFERENCE_TIME period;
    WAVEFORMATEXTENSIBLE format;
    HRESULT expected;
    UINT32 frames; // GetBufferSize afterwards (the proposal after NOT_ALIGNED)
};

constexpr DWORD kEvent = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

void Keep(EndpointConfig&) {}

class InitializeRule : public DeviceTest, public testing::WithParamInterface<InitCase> {};

TEST_P(InitializeRule, AnswersAsAnExclusiveEndpoint) {
    const InitCase& c = GetParam();
    // Works on a copy that is handed back through SetEndpoint, so a row changes just the settings
    // it names.
    EndpointConfig config = m_system->Endpoint(Flow::Render);
    c.configure(config);
    m_system->SetEndpoint(Flow::Render, config);
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, c.flags, c.duration, c.period,
                                 &c.format.Format, nullptr),
              c.expected);
    UINT32 frames = 0;
    // Asked after a failure too, because the answer differs. A size that was not aligned leaves a
    // proposal to read, while any other refusal in the table leaves the client as if Initialize
    // had not been called.
    const HRESULT size = client->GetBufferSize(&frames);
    if (c.expected == S_OK || c.expected == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        EXPECT_EQ(size, S_OK);
        EXPECT_EQ(frames, c.frames);
    } else {
        EXPECT_EQ(size, AUDCLNT_E_NOT_INITIALIZED);
    }
}

// An event-driven row needs equal duration and period, while a timer-driven one may ask for 44 ms
// with a period of 22 ms and gets its 2112 frames. 11 ms is 528 frames: at 4 bytes each that is
// 2112 bytes, no multiple of 128, so 544 is proposed, but at 8 bytes each it is 4224 bytes,
// exactly 33 blocks. With the limit of 256 frames, the 480 frames of 10 ms are too many.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitializeRule,
    testing::Values(
        InitCase{"EventTenMs", Keep, kEvent, 100000, 100000, Stereo(), S_OK, 480},
        InitCase{"EventDefaultPeriod", Keep, kEvent, 0, 0, Stereo(), S_OK, 480},
        InitCase{"EventElevenMs16BitNotAligned", Keep, kEvent, 110000, 110000, Stereo(),
                 AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 544},
        InitCase{"EventElevenMs24In32Aligned", Keep, kEvent, 110000, 110000, Stereo(48000, 24, 32),
                 S_OK, 528},
        InitCase{"EventFrameRule44k",
                 [](EndpointConfig& e) { e.alignment = Alignment::Frames(32); }, kEvent, 100000,
                 100000, Stereo(44100), AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 448},
        InitCase{"EventPeriodNotDuration", Keep, kEvent, 200000, 100000, Stereo(),
                 AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL, 0},
        InitCase{"EventBelowMinimumPeriod", Keep, kEvent, 20000, 20000, Stereo(),
                 AUDCLNT_E_INVALID_DEVICE_PERIOD, 0},
        InitCase{"EventBelowMinimumClamped",
                 [](EndpointConfig& e) {
                     e.belowMinimum = BelowMinimumPeriod::Clamp;
                     // The period of 2 ms is raised to the minimum of 3 ms, which is 144 frames or
                     // 576 bytes. That is 4.5 blocks of 128 bytes, so with the default alignment
                     // this row would answer not aligned instead of showing the clamp.
                     e.alignment = Alignment::None();
                 },
                 kEvent, 20000, 20000, Stereo(), S_OK, 144},
        InitCase{"EventPeriodOverFiveSeconds", Keep, kEvent, 60000000, 60000000, Stereo(),
                 AUDCLNT_E_INVALID_DEVICE_PERIOD, 0},
        InitCase{"EventBufferOverDeviceLimit",
                 [](EndpointConfig& e) { e.maxEventBufferDuration = 500000; }, kEvent, 600000,
                 600000, Stereo(), AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        InitCase{"EventBufferOverFrameLimit", [](EndpointConfig& e) { e.maxBufferFrames = 256; },
                 kEvent, 100000, 100000, Stereo(), AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        InitCase{"TimerDrivenNeedsNoAlignment", Keep, 0, 440000, 220000, Stereo(), S_OK, 2112},
        InitCase{"TimerDrivenOverTwoSeconds", Keep, 0, 30000000, 100000, Stereo(),
                 AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        InitCase{"UnsupportedFormat", Keep, kEvent, 100000, 100000, Stereo(22050),
                 AUDCLNT_E_UNSUPPORTED_FORMAT, 0},
        InitCase{"LoopbackFlag", Keep, AUDCLNT_STREAMFLAGS_LOOPBACK, 100000, 0, Stereo(),
                 E_INVALIDARG, 0}),
    kv::test::ByLabel());

struct RealignCase {
    const char* label;
    WAVEFORMATEXTENSIBLE format;
    REFERENCE_TIME duration;
    UINT32 proposed;
};

class Realign : public DeviceTest, public testing::WithParamInterface<RealignCase> {};

// The documented answer to a not-aligned buffer: read the proposed size, drop
// the client, and initialize a new one with the duration of that size.
TEST_P(Realign, AcceptsTheProposedSizeOnANewClient) {
    const RealignCase& c = GetParam();
    kv::ComPtr<IAudioClient> first = Client(Flow::Render);
    ASSERT_EQ(InitEvent(first.Get(), c.duration, c.format), AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    UINT32 proposed = 0;
    ASSERT_EQ(first->GetBufferSize(&proposed), S_OK);
    EXPECT_EQ(proposed, c.proposed);
    // The spent client takes no second attempt.
    EXPECT_EQ(InitEvent(first.Get(), c.duration, c.format), AUDCLNT_E_ALREADY_INITIALIZED);
    first.Reset();

    const double rate = c.format.Format.nSamplesPerSec;
    // Rounding up keeps the frame count through the conversion: 544 frames at 48 kHz are 113333.3
    // units, so 113334 is requested, and that is 544.003 frames, which rounds to 544 again.
    const auto aligned = static_cast<REFERENCE_TIME>(std::ceil(proposed / (rate / 10000000.0)));
    kv::ComPtr<IAudioClient> second = Client(Flow::Render);
    ASSERT_EQ(InitEvent(second.Get(), aligned, c.format), S_OK);
    UINT32 frames = 0;
    ASSERT_EQ(second->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, c.proposed);
}

// Frames are 4 bytes in every row, so sizes go up to a multiple of 32. At 96 kHz, 3.5 ms is 336
// frames and becomes 352; at 192 kHz, 10.1 ms is 1939 frames and becomes 1952.
INSTANTIATE_TEST_SUITE_P(Cases, Realign,
                         testing::Values(RealignCase{"Stereo16At48k", Stereo(), 110000, 544},
                                         RealignCase{"Stereo16At44k", Stereo(44100), 100000, 448},
                                         RealignCase{"Stereo16At96k", Stereo(96000), 35000, 352},
                                         RealignCase{"Stereo16At192k", Stereo(192000), 101000,
                                                     1952}),
                         kv::test::ByLabel());

TEST_F(DeviceTest, ASizeOrPeriodRefusalLeavesTheClientOpenForARetry) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    // 2 ms is below the minimum period of 3 ms read back further down. Unlike a refusal for
    // alignment, this one does not spend the client, and the same object succeeds with 10 ms.
    EXPECT_EQ(InitEvent(client.Get(), 20000, Stereo()), AUDCLNT_E_INVALID_DEVICE_PERIOD);
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    ASSERT_EQ(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod), S_OK);
    EXPECT_EQ(defaultPeriod, 100000);
    EXPECT_EQ(minimumPeriod, 30000);
    EXPECT_EQ(InitEvent(client.Get(), 100000, Stereo()), S_OK);
    EXPECT_EQ(InitEvent(client.Get(), 100000, Stereo()), AUDCLNT_E_ALREADY_INITIALIZED);
}

TEST_F(DeviceTest, ABusyEndpointRefusesASecondExclusiveClientUntilTheFirstIsGone) {
    kv::ComPtr<IAudioClient> first = Client(Flow::Render);
    ASSERT_EQ(InitEvent(first.Get(), 100000, Stereo()), S_OK);
    kv::ComPtr<IAudioClient> second = Client(Flow::Render);
    EXPECT_EQ(InitEvent(second.Get(), 100000, Stereo()), AUDCLNT_E_DEVICE_IN_USE);
    // The other endpoint is not affected.
    kv::ComPtr<IAudioClient> capture = Client(Flow::Capture);
    EXPECT_EQ(InitEvent(capture.Get(), 100000, Stereo()), S_OK);
    // Dropping the last reference frees the endpoint. `second` is still alive at this point, but
    // as its Initialize was refused it does not stand in the way of `third`.
    first.Reset();
    kv::ComPtr<IAudioClient> third = Client(Flow::Render);
    EXPECT_EQ(InitEvent(third.Get(), 100000, Stereo()), S_OK);
}

TEST_F(DeviceTest, AClientThatWasRefusedAlignmentDoesNotHoldTheEndpoint) {
    kv::ComPtr<IAudioClient> refused = Client(Flow::Render);
    ASSERT_EQ(InitEvent(refused.Get(), 110000, Stereo()), AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    // `refused` is kept alive on purpose, to show that it is the failed Initialize and not the
    // release of the client that leaves the endpoint free.
    kv::ComPtr<IAudioClient> next = Client(Flow::Render);
    EXPECT_EQ(InitEvent(next.Get(), 100000, Stereo()), S_OK);
}

TEST_F(DeviceTest, UninitializedClientRefusesStreamCalls) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    UINT32 frames = 0;
    REFERENCE_TIME latency = 0;
    void* service = nullptr;
    // A real event, so that SetEventHandle is refused for the missing Initialize and not for a bad
    // handle.
    kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetCurrentPadding(&frames), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetStreamLatency(&latency), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->SetEventHandle(event.Get()), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->GetService(__uuidof(IAudioRenderClient), &service),
              AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Stop(), AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_INITIALIZED);
    // The refused GetService must not have put anything into the pointer.
    EXPECT_EQ(service, nullptr);
}

TEST_F(DeviceTest, StartStopAndServicesFollowTheStreamState) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    ASSERT_EQ(InitEvent(client.Get(), 100000, Stereo()), S_OK);
    // The stream was opened for events, so it cannot start before it has one to signal.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    EXPECT_EQ(client->SetEventHandle(nullptr), E_INVALIDARG);
    kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(client->SetEventHandle(event.Get()), S_OK);

    kv::ComPtr<IAudioCaptureClient> wrong;
    // The capture service exists but belongs to the other direction, which gives a different error
    // from an interface that is no service at all.
    EXPECT_EQ(client->GetService(__uuidof(IAudioCaptureClient), wrong.ReceiveVoid()),
              AUDCLNT_E_WRONG_ENDPOINT_TYPE);
    kv::ComPtr<IMMDevice> notAService;
    EXPECT_EQ(client->GetService(__uuidof(IMMDevice), notAService.ReceiveVoid()), E_NOINTERFACE);
    kv::ComPtr<IAudioClock> clock;
    EXPECT_EQ(client->GetService(__uuidof(IAudioClock), clock.ReceiveVoid()), S_OK);
    clock.Reset();

    // Stopping a stream that is not running is no error, but S_FALSE tells it apart from a real
    // stop.
    EXPECT_EQ(client->Stop(), S_FALSE);
    EXPECT_EQ(client->Start(), S_OK);
    EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
    // Reset is allowed on a stopped stream, so it is refused here and succeeds after the Stop
    // below.
    EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(client->Stop(), S_OK);
    EXPECT_EQ(client->Reset(), S_OK);
}

TEST_F(DeviceTest, ATimerDrivenClientTakesNoEvent) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    const WAVEFORMATEXTENSIBLE format = Stereo();
    // Without the event flag the stream is timer-driven, and the duration may be twice the period.
    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_NOPERSIST, 440000,
                                 220000, &format.Format, nullptr),
              S_OK);
    kv::UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(client->SetEventHandle(event.Get()), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
    // Starts with no event set, which an event-driven stream would refuse.
    EXPECT_EQ(client->Start(), S_OK);
    EXPECT_EQ(client->Stop(), S_OK);
}

TEST_F(DeviceTest, EveryInitializeIsLoggedWithWhatItAskedAndGot) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Capture);
    ASSERT_EQ(InitEvent(client.Get(), 110000, Stereo()), AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    const std::vector<InitializeRecord> log = m_system->InitializeLog();
    // Stops the test here if the log is empty, before the first record is read. The refused
    // attempt must be logged as well.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].flow, Flow::Capture);
    EXPECT_EQ(log[0].bufferDuration, 110000);
    EXPECT_EQ(log[0].periodicity, 110000);
    EXPECT_EQ(log[0].streamFlags, kEvent);
    EXPECT_EQ(log[0].format.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(log[0].result, AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    // The record holds the proposed size, not the 528 frames that 11 ms would be.
    EXPECT_EQ(log[0].bufferFrames, 544u);
}

} // namespace
} // namespace kv::vad::test
