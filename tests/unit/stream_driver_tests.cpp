// The driver's init on the virtual HD Audio endpoint pair: which streams it
// opens at 48000 Hz, with which durations and frame counts, and what it leaves
// behind when the device refuses, fails or goes away. Every case ends with the
// driver released and nothing of the device still alive.

#include <windows.h>
#include <audioclient.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/debug_output_capture.h"
#include "tests/support/registry_sandbox.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using kv::vad::Alignment;
using kv::vad::Call;
using kv::vad::FaultRule;
using kv::vad::Flow;
using kv::vad::ObjectKind;
using kv::vad::SampleWidth;
using kv::vad::SystemConfig;

// No "PreferredSize" stored at all.
constexpr DWORD kNoPreference = 0xFFFFFFFFu;

// The device most cases start from: a 3 ms minimum period and no alignment
// rule, so that a duration maps to frames one to one.
SystemConfig Plain() {
    SystemConfig config;
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        config.Endpoint(flow).alignment = Alignment::None();
        config.Endpoint(flow).minimumPeriod = 30000;
    }
    return config;
}

class StreamDriver : public testing::Test {
protected:
    void TearDown() override {
        if (m_driver) {
            EXPECT_EQ(0u, m_driver->NonDelegatingRelease());
            m_driver = nullptr;
        }
        if (m_system) {
            for (unsigned k = 0; k < kv::vad::kObjectKindCount; ++k) {
                const auto kind = static_cast<ObjectKind>(k);
                EXPECT_EQ(0, m_system->LiveObjects(kind)) << kv::vad::ObjectKindName(kind);
            }
        }
    }

    void Build(const SystemConfig& config) {
        m_system = std::make_unique<kv::vad::VirtualAudioSystem>(config);
        m_source = std::make_unique<kv::vad::VirtualEndpointSource>(*m_system);
    }

    void StorePreference(DWORD ms) {
        if (ms != kNoPreference) {
            ASSERT_EQ(0,
                      SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms));
        }
    }

    // The driver as the class factory makes it, with its log on the debugger.
    void MakeAndInit() {
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 2));
        m_driver = kv::test::MakeDriver(*m_source);
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        m_state = m_driver->Snapshot();
        ASSERT_TRUE(m_state.initialized);
        EXPECT_EQ(48000u, m_state.sampleRate);
    }

    // What the driver believes about one direction is what the device holds.
    void ExpectStream(Flow flow, bool open, UINT32 frames) {
        const bool render = flow == Flow::Render;
        const char* name = render ? "render" : "capture";
        EXPECT_EQ(open, render ? m_state.hasOutputStream : m_state.hasInputStream) << name;
        const std::optional<kv::vad::StreamSetup> held = m_system->ActiveStream(flow);
        ASSERT_EQ(open, held.has_value()) << name;
        if (!open) {
            EXPECT_EQ(0u, render ? m_state.outputBufferFrames : m_state.inputBufferFrames) << name;
            return;
        }
        EXPECT_EQ(frames, render ? m_state.outputBufferFrames : m_state.inputBufferFrames) << name;
        EXPECT_EQ(frames, held->bufferFrames) << name;
        EXPECT_EQ(48000u, held->format.rate) << name;
        EXPECT_TRUE(held->eventDriven) << name;
    }

    // A failed creation leaves no client behind: every client still alive is
    // one of the driver's working streams.
    void ExpectNoStrayClient() {
        const long streams = (m_state.hasOutputStream ? 1 : 0) + (m_state.hasInputStream ? 1 : 0);
        EXPECT_EQ(streams, m_system->LiveObjects(ObjectKind::AudioClient));
    }

    std::vector<REFERENCE_TIME> Requests(Flow flow) const {
        std::vector<REFERENCE_TIME> durations;
        for (const kv::vad::InitializeRecord& record : m_system->InitializeLog()) {
            if (record.flow == flow) {
                EXPECT_EQ(AUDCLNT_SHAREMODE_EXCLUSIVE, record.shareMode);
                EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_EVENTCALLBACK),
                          record.streamFlags);
                EXPECT_EQ(record.bufferDuration, record.periodicity);
                durations.push_back(record.bufferDuration);
            }
        }
        return durations;
    }

    bool Logged(const std::string& function, const std::string& text) const {
        for (const std::string& line : m_log.Lines()) {
            if (line.find(function) != std::string::npos && line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    kv::test::RegistrySandbox m_sandbox;
    kv::test::DebugOutputCapture m_log;
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system;
    std::unique_ptr<kv::vad::VirtualEndpointSource> m_source;
    KorvanASIO2* m_driver = nullptr;
    KorvanASIO2::State m_state = {};
};

// Durations across device periods, alignment rules and stored preferences.
// The capture stream opens first; the render stream is no shorter than what
// it accepted; both end on one frame count.
struct DurationCase {
    const char* label;
    REFERENCE_TIME minimumPeriod;
    DWORD preferredMs;
    Alignment renderAlignment;
    Alignment captureAlignment;
    DWORD preferredAfter;
    REFERENCE_TIME inputDuration;
    REFERENCE_TIME outputDuration;
    UINT32 frames;
};

class Durations : public StreamDriver, public testing::WithParamInterface<DurationCase> {};

TEST_P(Durations, BothStreamsOpenAtOneFrameCount) {
    const DurationCase& c = GetParam();
    SystemConfig config = Plain();
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        config.Endpoint(flow).minimumPeriod = c.minimumPeriod;
        if (config.Endpoint(flow).defaultPeriod < c.minimumPeriod) {
            config.Endpoint(flow).defaultPeriod = c.minimumPeriod;
        }
    }
    config.render.alignment = c.renderAlignment;
    config.capture.alignment = c.captureAlignment;
    Build(config);
    StorePreference(c.preferredMs);
    MakeAndInit();

    ExpectStream(Flow::Capture, true, c.frames);
    ExpectStream(Flow::Render, true, c.frames);
    EXPECT_EQ(c.frames, m_state.bufferSize);
    EXPECT_EQ(c.inputDuration, m_state.inputMinTime);
    EXPECT_EQ(c.outputDuration, m_state.outputMinTime);
    EXPECT_EQ(c.preferredAfter, m_state.preferredMs);
    ExpectNoStrayClient();

    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(static_cast<std::int32_t>(c.frames), preferred);
    EXPECT_EQ(preferred, minSize);
    EXPECT_EQ(preferred, maxSize);
    EXPECT_EQ(0, granularity);
}

// 24 valid bits in 32 make an 8-byte render frame, 16-bit stereo a 4-byte
// capture frame: 128-byte alignment wants 16 and 32 frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, Durations,
    testing::Values(DurationCase{"NoPreferenceStored", 30000, kNoPreference, Alignment::None(),
                                 Alignment::None(), 11, 110000, 110000, 528},
                    DurationCase{"PreferenceZeroMeansTwoMs", 10000, 0, Alignment::None(),
                                 Alignment::None(), 2, 20000, 20000, 96},
                    // One millisecond is below the 2 ms both floors start at.
                    DurationCase{"PreferenceOne", 10000, 1, Alignment::None(), Alignment::None(), 1,
                                 20000, 20000, 96},
                    DurationCase{"Preference20", 30000, 20, Alignment::None(), Alignment::None(),
                                 20, 200000, 200000, 960},
                    DurationCase{"Preference21", 30000, 21, Alignment::None(), Alignment::None(),
                                 21, 210000, 210000, 1008},
                    // A 100 s period is more than any device has: both retry with the
                    // minimum period.
                    DurationCase{"Preference100000", 30000, 100000, Alignment::None(),
                                 Alignment::None(), 100000, 30000, 30000, 144},
                    DurationCase{"MinimumPeriodAbovePreference", 150000, 11, Alignment::None(),
                                 Alignment::None(), 11, 150000, 150000, 720},
                    DurationCase{"DevicePeriodZero", 0, 11, Alignment::None(), Alignment::None(),
                                 11, 110000, 110000, 528},
                    DurationCase{"DefaultDeviceAlignment", 30000, kNoPreference,
                                 Alignment::Bytes(128), Alignment::Bytes(128), 11, 113334, 113334,
                                 544},
                    DurationCase{"Preference21Aligned", 30000, 21, Alignment::Bytes(128),
                                 Alignment::Bytes(128), 21, 213334, 213334, 1024},
                    // The capture stream's retry is realigned past the render stream's,
                    // which then follows it.
                    DurationCase{"Preference100000Aligned", 30000, 100000, Alignment::Bytes(128),
                                 Alignment::Bytes(128), 100000, 33334, 33334, 160},
                    // The render stream is realigned past the capture stream, which
                    // then follows it.
                    DurationCase{"OnlyRenderAligned", 30000, 11, Alignment::Frames(64),
                                 Alignment::None(), 11, 120001, 120001, 576},
                    // Each stream's alignment pushes it past the other's until both
                    // meet at a count that suits both.
                    DurationCase{"CaptureCoarserThanRender", 30000, 11, Alignment::Frames(64),
                                 Alignment::Frames(80), 11, 133334, 133334, 640}),
    kv::test::ByLabel());

// The three answers Initialize is retried on, and what the stream that
// was opened first does when the other one came out shorter.
struct RetryCase {
    const char* label;
    Flow flow;
    HRESULT first;
    Alignment renderAlignment;
    std::vector<REFERENCE_TIME> renderRequests;
    std::vector<REFERENCE_TIME> captureRequests;
    REFERENCE_TIME duration;
    UINT32 frames;
};

class Retries : public StreamDriver, public testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, ReopenWithTheDurationTheDeviceTakes) {
    const RetryCase& c = GetParam();
    SystemConfig config = Plain();
    config.render.alignment = c.renderAlignment;
    Build(config);
    m_system->Fail(Call::Initialize, c.first, c.flow);
    MakeAndInit();

    EXPECT_EQ(c.renderRequests, Requests(Flow::Render));
    EXPECT_EQ(c.captureRequests, Requests(Flow::Capture));
    ExpectStream(Flow::Capture, true, c.frames);
    ExpectStream(Flow::Render, true, c.frames);
    EXPECT_EQ(c.frames, m_state.bufferSize);
    EXPECT_EQ(c.duration, m_state.outputMinTime);
    EXPECT_EQ(c.duration, m_state.inputMinTime);
    ExpectNoStrayClient();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    testing::Values(RetryCase{"RenderBufferSizeError",
                              Flow::Render,
                              AUDCLNT_E_BUFFER_SIZE_ERROR,
                              Alignment::None(),
                              {110000, 100000},
                              {110000, 100000},
                              100000,
                              480},
                    // The minimum period alone, without the preference or the floor.
                    RetryCase{"RenderInvalidPeriod",
                              Flow::Render,
                              AUDCLNT_E_INVALID_DEVICE_PERIOD,
                              Alignment::None(),
                              {110000, 30000},
                              {110000, 30000},
                              30000,
                              144},
                    RetryCase{"CaptureBufferSizeError",
                              Flow::Capture,
                              AUDCLNT_E_BUFFER_SIZE_ERROR,
                              Alignment::None(),
                              {110000},
                              {110000, 100000, 110000},
                              110000,
                              528},
                    RetryCase{"CaptureInvalidPeriod",
                              Flow::Capture,
                              AUDCLNT_E_INVALID_DEVICE_PERIOD,
                              Alignment::None(),
                              {110000},
                              {110000, 30000, 110000},
                              110000,
                              528},
                    // A not-aligned answer to the retry is realigned like a first one.
                    RetryCase{"NotAlignedAfterRetry",
                              Flow::Render,
                              AUDCLNT_E_BUFFER_SIZE_ERROR,
                              Alignment::Frames(64),
                              {110000, 100000, 106667},
                              {110000, 106667},
                              106667,
                              512}),
    kv::test::ByLabel());

// Failures on one direction: the driver logs, leaves that direction without
// a client and opens the other one as usual.
struct FailureCase {
    const char* label;
    FaultRule rule;
    Alignment renderAlignment;
    bool input;
    bool output;
    const char* function;
    const char* message;
};

class Failures : public StreamDriver, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, LeaveThatDirectionWithoutAClient) {
    const FailureCase& c = GetParam();
    SystemConfig config = Plain();
    config.render.alignment = c.renderAlignment;
    Build(config);
    m_system->Fail(c.rule);
    MakeAndInit();

    ExpectStream(Flow::Capture, c.input, 528);
    ExpectStream(Flow::Render, c.output, 528);
    EXPECT_EQ(c.input || c.output ? 528u : 0u, m_state.bufferSize);
    ExpectNoStrayClient();
    if (c.message) {
        EXPECT_TRUE(Logged(c.function, c.message)) << c.message;
    }
}

constexpr const char* kCreateInput = "KorvanASIO2::CreateInput";
constexpr const char* kCreateOutput = "KorvanASIO2::CreateOutput";

INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    testing::Values(FailureCase{"CaptureActivate",
                                {Call::ActivateAudioClient, E_FAIL, Flow::Capture},
                                Alignment::None(),
                                false,
                                true,
                                kCreateInput,
                                " hr=80004005"},
                    FailureCase{"RenderActivate",
                                {Call::ActivateAudioClient, E_FAIL, Flow::Render},
                                Alignment::None(),
                                true,
                                false,
                                kCreateOutput,
                                " hr=80004005"},
                    FailureCase{"CaptureGetDevicePeriod",
                                {Call::GetDevicePeriod, E_OUTOFMEMORY, Flow::Capture},
                                Alignment::None(),
                                false,
                                true,
                                kCreateInput,
                                "get period error:8007000e"},
                    FailureCase{"RenderGetDevicePeriod",
                                {Call::GetDevicePeriod, E_OUTOFMEMORY, Flow::Render},
                                Alignment::None(),
                                true,
                                false,
                                kCreateOutput,
                                "get period error:8007000e"},
                    FailureCase{"CaptureInitialize",
                                {Call::Initialize, AUDCLNT_E_DEVICE_IN_USE, Flow::Capture},
                                Alignment::None(),
                                false,
                                true,
                                kCreateInput,
                                "pAudioClient->Initialize2 error:8889000a"},
                    FailureCase{"RenderUnsupportedFormat",
                                {Call::Initialize, AUDCLNT_E_UNSUPPORTED_FORMAT, Flow::Render},
                                Alignment::None(),
                                true,
                                false,
                                kCreateOutput,
                                "pAudioClient->Initialize2 error:88890008"},
                    FailureCase{"RetryFailsToo",
                                {Call::Initialize, AUDCLNT_E_BUFFER_SIZE_ERROR, Flow::Render, 0, 2},
                                Alignment::None(),
                                true,
                                false,
                                kCreateOutput,
                                "pAudioClient->Initialize2 error:88890016"},
                    FailureCase{"RealignGetBufferSize",
                                {Call::GetBufferSize, E_FAIL, Flow::Render},
                                Alignment::Frames(64),
                                true,
                                false,
                                kCreateOutput,
                                "pAudioClient->GetBufferSize error:80004005"},
                    FailureCase{"RealignActivate",
                                {Call::ActivateAudioClient, E_FAIL, Flow::Render, 1},
                                Alignment::Frames(64),
                                true,
                                false,
                                kCreateOutput,
                                "pDevice->Activate(IID_IAudioClient, CLSCTX_ALL error:80004005"},
                    FailureCase{"RealignInitialize",
                                {Call::Initialize, E_FAIL, Flow::Render, 1},
                                Alignment::Frames(64),
                                true,
                                false,
                                kCreateOutput,
                                "pAudioClient->Initialize2 error:80004005"},
                    FailureCase{"NoEnumeration",
                                {Call::EnumAudioEndpoints, E_FAIL, std::nullopt, 0, 0},
                                Alignment::None(),
                                false,
                                false,
                                nullptr,
                                nullptr}),
    kv::test::ByLabel());

// Matching the frame counts opens one direction again; the device refuses
// that. The endpoint takes one exclusive client at a time, so the working
// client goes first, and comes back as it was when the new one fails: init
// keeps both streams, at counts that still differ. Only when the device
// refuses that too is the direction lost.
struct ReopenFailureCase {
    const char* label;
    Alignment renderAlignment;
    Alignment captureAlignment;
    DWORD preferredMs;
    Flow reopened;
    FaultRule rule;
    std::vector<REFERENCE_TIME> requests; // of the reopened direction, refused ones too
    UINT32 captureFrames;                 // 0: no capture stream
    UINT32 renderFrames;
};

class ReopenFailures : public StreamDriver,
                       public testing::WithParamInterface<ReopenFailureCase> {};

TEST_P(ReopenFailures, KeepTheStreamThatWorked) {
    const ReopenFailureCase& c = GetParam();
    SystemConfig config = Plain();
    config.render.alignment = c.renderAlignment;
    config.capture.alignment = c.captureAlignment;
    Build(config);
    StorePreference(c.preferredMs);
    m_system->Fail(c.rule);
    MakeAndInit();

    EXPECT_EQ(c.requests, Requests(c.reopened));
    ExpectStream(Flow::Capture, c.captureFrames != 0, c.captureFrames);
    ExpectStream(Flow::Render, c.renderFrames != 0, c.renderFrames);
    ExpectNoStrayClient();
    // The host's buffer fits the longer of the two.
    EXPECT_EQ(std::max(c.captureFrames, c.renderFrames), m_state.bufferSize);
}

// OnlyRenderAligned (above) reopens capture at 120001 once; Preference100000
// Aligned reopens capture at 30000 and then render at 33334.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReopenFailures,
    testing::Values(ReopenFailureCase{"CaptureInitialize",
                                      Alignment::Frames(64),
                                      Alignment::None(),
                                      11,
                                      Flow::Capture,
                                      {Call::Initialize, AUDCLNT_E_DEVICE_IN_USE, Flow::Capture, 1},
                                      {110000, 120001, 110000},
                                      528,
                                      576},
                    ReopenFailureCase{"CaptureActivate",
                                      Alignment::Frames(64),
                                      Alignment::None(),
                                      11,
                                      Flow::Capture,
                                      {Call::ActivateAudioClient, E_OUTOFMEMORY, Flow::Capture, 1},
                                      {110000, 110000},
                                      528,
                                      576},
                    ReopenFailureCase{"CaptureTwice",
                                      Alignment::Frames(64),
                                      Alignment::None(),
                                      11,
                                      Flow::Capture,
                                      {Call::Initialize, E_FAIL, Flow::Capture, 1, 2},
                                      {110000, 120001, 110000},
                                      0,
                                      576},
                    ReopenFailureCase{"RenderInitialize",
                                      Alignment::Bytes(128),
                                      Alignment::Bytes(128),
                                      100000,
                                      Flow::Render,
                                      {Call::Initialize, AUDCLNT_E_DEVICE_IN_USE, Flow::Render, 2},
                                      {1000000000, 30000, 33334, 30000},
                                      160,
                                      144}),
    kv::test::ByLabel());

TEST_F(StreamDriver, StreamlessDriverStillOffersABufferSize) {
    SystemConfig config = Plain();
    config.render.present = false;
    config.capture.present = false;
    Build(config);
    MakeAndInit();
    ExpectStream(Flow::Capture, false, 0);
    ExpectStream(Flow::Render, false, 0);
    EXPECT_EQ(0u, m_state.bufferSize);
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(1024, preferred);
}

// A device period no exclusive stream can have: both creations give up after
// the retry with the minimum period, and nothing is left half-made.
struct AbsurdPeriodCase {
    const char* label;
    REFERENCE_TIME minimumPeriod;
};

class AbsurdPeriod : public StreamDriver, public testing::WithParamInterface<AbsurdPeriodCase> {};

TEST_P(AbsurdPeriod, OpensNoStream) {
    SystemConfig config = Plain();
    for (Flow flow : {Flow::Render, Flow::Capture}) {
        config.Endpoint(flow).minimumPeriod = GetParam().minimumPeriod;
        config.Endpoint(flow).defaultPeriod = GetParam().minimumPeriod;
    }
    Build(config);
    MakeAndInit();
    ExpectStream(Flow::Capture, false, 0);
    ExpectStream(Flow::Render, false, 0);
    EXPECT_EQ(0u, m_state.bufferSize);
    ExpectNoStrayClient();
    const std::vector<REFERENCE_TIME> twice{GetParam().minimumPeriod, GetParam().minimumPeriod};
    EXPECT_EQ(twice, Requests(Flow::Capture));
    EXPECT_EQ(twice, Requests(Flow::Render));
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsurdPeriod,
                         testing::Values(AbsurdPeriodCase{"TenSeconds", 100000000},
                                         AbsurdPeriodCase{"Largest", 0x7FFFFFFFFFFFFFFFLL}),
                         kv::test::ByLabel());

// Endpoints that are not there at all.
struct AbsentCase {
    const char* label;
    bool render;
    bool capture;
    std::vector<DWORD> rates;
};

class Absent : public StreamDriver, public testing::WithParamInterface<AbsentCase> {};

TEST_P(Absent, OpensWhatIsThere) {
    const AbsentCase& c = GetParam();
    SystemConfig config = Plain();
    config.render.present = c.render;
    config.capture.present = c.capture;
    Build(config);
    MakeAndInit();
    ExpectStream(Flow::Capture, c.capture, 528);
    ExpectStream(Flow::Render, c.render, 528);
    EXPECT_EQ(c.render || c.capture ? 528u : 0u, m_state.bufferSize);
    ExpectNoStrayClient();
    std::vector<DWORD> rates;
    for (DWORD rate : m_state.supportedSampleRate) {
        if (rate != 0) {
            rates.push_back(rate);
        }
    }
    EXPECT_EQ(c.rates, rates);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Absent,
    testing::Values(
        // Without a microphone the speakers' own stereo rates are admitted.
        AbsentCase{"NoCapture", true, false, {44100, 48000, 88200, 96000, 176400, 192000}},
        AbsentCase{"NoRender", false, true, {}}, AbsentCase{"Neither", false, false, {}},
        AbsentCase{"Both", true, true, {44100, 48000, 88200, 96000, 176400, 192000}}),
    kv::test::ByLabel());

// An endpoint unplugged after the probe found it and before its stream is
// activated.
class Unplugged : public StreamDriver, public testing::WithParamInterface<Flow> {};

TEST_P(Unplugged, BetweenProbeAndActivation) {
    const Flow gone = GetParam();
    Build(Plain());
    kv::vad::VirtualAudioSystem* system = m_system.get();
    m_system->SetCallHook([system, gone](Call call, Flow flow) {
        if (call == Call::ActivateAudioClient && flow == gone) {
            system->SetPresent(gone, false);
        }
    });
    MakeAndInit();
    m_system->SetCallHook(nullptr);

    ExpectStream(Flow::Capture, gone != Flow::Capture, 528);
    ExpectStream(Flow::Render, gone != Flow::Render, 528);
    EXPECT_EQ(528u, m_state.bufferSize);
    ExpectNoStrayClient();
    EXPECT_TRUE(Logged(gone == Flow::Render ? kCreateOutput : kCreateInput, " hr=88890004"));
    // The probe saw the endpoint, so the capture side still took part.
    EXPECT_EQ(48000u, m_state.supportedSampleRate[1]);
}

INSTANTIATE_TEST_SUITE_P(Flows, Unplugged, testing::Values(Flow::Render, Flow::Capture),
                         [](const testing::TestParamInfo<Flow>& flowInfo) {
                             return std::string(flowInfo.param == Flow::Render ? "Render"
                                                                               : "Capture");
                         });

// What the probe found decides the formats asked for.
struct FormatCase {
    const char* label;
    std::vector<SampleWidth> renderWidths;
    std::vector<DWORD> captureMasks;
    bool output;
    WORD outputValidBits;
    WORD outputContainerBits;
    WORD inputChannels;
};

class Formats : public StreamDriver, public testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, FollowWhatTheProbeFound) {
    const FormatCase& c = GetParam();
    SystemConfig config = Plain();
    config.render.widths = c.renderWidths;
    config.capture.channelMasks = c.captureMasks;
    Build(config);
    MakeAndInit();

    ExpectStream(Flow::Render, c.output, 528);
    ExpectStream(Flow::Capture, true, 528);
    ExpectNoStrayClient();
    EXPECT_EQ(c.outputValidBits, m_state.outputFormat.Samples.wValidBitsPerSample);
    EXPECT_EQ(c.outputContainerBits, m_state.outputFormat.Format.wBitsPerSample);
    EXPECT_EQ(48000u, m_state.outputFormat.Format.nSamplesPerSec);
    // Capture is 16-bit whatever the render side runs at.
    EXPECT_EQ(16, m_state.inputFormat.Samples.wValidBitsPerSample);
    EXPECT_EQ(16, m_state.inputFormat.Format.wBitsPerSample);
    EXPECT_EQ(c.inputChannels, m_state.inputFormat.Format.nChannels);
    EXPECT_EQ(c.inputChannels, m_state.inputStreamChannels);
    if (const auto held = m_system->ActiveStream(Flow::Capture)) {
        EXPECT_EQ(c.inputChannels, held->format.channels);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Formats,
    testing::Values(
        FormatCase{"Default", {{16, 16}, {24, 32}}, {0x3, 0xF}, true, 24, 32, 2},
        FormatCase{"Render16BitOnly", {{16, 16}}, {0x3}, true, 16, 16, 2},
        // The probe never asks about 32-bit rows: it finds no
        // depth, the driver asks for 24 in 32 and is refused.
        FormatCase{"Render32BitOnly", {{32, 32}}, {0x3}, false, 24, 32, 2},
        // The probe's quadraphonic layout and the stream's
        // lowest-four-bits mask, and nothing else.
        FormatCase{"CaptureQuadraphonicOnly", {{16, 16}, {24, 32}}, {0x33, 0xF}, true, 24, 32, 4}),
    kv::test::ByLabel());

} // namespace
