// Rate switches with a host that streams: DSD from the host's bytes to the
// device's samples and back to PCM, and a switch while the streaming thread
// runs, which must never find the thread on a client it replaces.

#include <windows.h>

#include "settings/registry.h"
#include "tests/unit/rate_switch_machine.h"
#include "tests/support/case_label.h"
#include "tests/support/retry.h"
#include "tests/support/scripted_host.h"
#include "tests/support/wait_for.h"
#include "tools/kvhost/ramp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

using kv::vad::Call;
using kv::vad::Flow;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a test makes the scripted host do inside bufferSwitch, beyond the
// ramp it writes into every output half.
struct SwitchScript {
    std::atomic<int> blockMs{0};
    // What the host saw, switch by switch: the half and the position. Made
    // before streaming; only the streaming thread writes while it runs.
    KorvanASIO2* driver = nullptr;
    std::vector<std::int32_t> halves;
    std::vector<double> positions;
    // A host that asks for another rate from inside its callback, once.
    std::atomic<bool> switchRateInside{false};
    std::atomic<ASIOError> insideAnswer{ASE_OK};

    void Switch(std::int32_t index) {
        if (driver && halves.size() < halves.capacity()) {
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            driver->getSamplePosition(&position, &stamp);
            halves.push_back(index);
            positions.push_back(static_cast<double>(position.hi) * 4294967296.0 + position.lo);
        }
        if (switchRateInside.exchange(false)) {
            insideAnswer = driver->setSampleRate(44100.0);
        }
        if (const int ms = blockMs.load()) {
            Sleep(static_cast<DWORD>(ms));
        }
    }
};

using kv::test::WaitFor;

// A DSD half's ramp: 32-bit words of its bytes, little-endian.
const SampleFormat kWord = SampleFormatOf(ASIOSTInt32LSB);

bool SelectFormat(KorvanASIO2* driver, bool dsd) {
    ASIOIoFormat format{};
    format.FormatType = dsd ? kASIODSDFormat : kASIOPCMFormat;
    return driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS;
}

class RateSwitchStreaming : public testing::Test {
protected:
    void SetUp() override {
        // A host that supports no selector but, when told, reset requests.
        TakesReset(false);
        m_host.onSwitch = [this](std::int32_t half) { m_script.Switch(half); };
        m_driver = m_machine.Make();
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    }
    void TearDown() override {
        if (m_driver) {
            m_driver->stop();
            m_driver->disposeBuffers();
            EXPECT_EQ(0u, m_driver->NonDelegatingRelease());
        }
        m_machine.ExpectNothingLeft();
    }

    void TakesReset(bool takes) {
        m_takesReset = takes;
        m_host.Supports(kAsioResetRequest, takes);
    }

    // Two output channels at the driver's buffer size, carrying the ramp in
    // the sample type the driver made them of.
    void CreateBuffers() { CreateBuffers(BufferSize()); }
    void CreateBuffers(std::int32_t size) {
        m_buffers = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(ASE_OK, m_driver->createBuffers(m_buffers.data(), 2, size, m_host.Callbacks()));
        m_host.UseBuffers(*m_driver, m_buffers.data(), 2, size);
    }
    std::int32_t BufferSize() {
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        return preferred;
    }
    void Run(int switches) {
        m_machine.audio->ClearRecording();
        const int start = m_host.Switches();
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(
            WaitFor([&] { return m_host.Switches() >= start + switches; }, milliseconds(10000)));
        ASSERT_EQ(ASE_OK, m_driver->stop());
        ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
    }

    // The host keeps the half and the position of every switch from now on.
    void RecordWhatTheHostSees() {
        m_script.driver = m_driver;
        m_script.halves.reserve(4096);
        m_script.positions.reserve(4096);
    }
    // The position never went back (nor stood still); with `halves`, no half
    // came twice in a row either.
    void ExpectTheTimelineWentOn(bool halves) {
        for (std::size_t k = 1; k < m_script.positions.size(); ++k) {
            if (halves) {
                EXPECT_NE(m_script.halves[k - 1], m_script.halves[k]) << "switch " << k;
            }
            EXPECT_GT(m_script.positions[k], m_script.positions[k - 1]) << "switch " << k;
        }
    }

    kv::test::RateSwitchMachine m_machine{1};
    kv::test::ScriptedHost m_host{false};
    SwitchScript m_script;
    std::vector<ASIOBufferInfo> m_buffers;
    bool m_takesReset = false;
    KorvanASIO2* m_driver = nullptr;
};

TEST_F(RateSwitchStreaming, Dsd64CarriesTheHostsBytesReversedThenPcmAgain) {
    ASSERT_TRUE(SelectFormat(m_driver, true));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(2822400.0));
    const KorvanASIO2::State dsd = m_driver->Snapshot();
    ASSERT_EQ(32 * dsd.outputBufferFrames, dsd.bufferSize);
    // One DSD bit per buffer sample: four bytes per render frame.
    CreateBuffers();
    ASIOChannelInfo info{};
    ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
    EXPECT_EQ(ASIOSTDSDInt8MSB1, info.type);
    // A busy machine can run the thread a period late; the driver then
    // drops a half and says so. That is not what this checks, so such a run
    // is made once more; a loss it did not count still fails below.
    kv::test::Retry(
        kv::test::CurrentTestName().c_str(), 2,
        [&](int attempt) {
            if (attempt != 0) {
                CreateBuffers();
            }
            Run(40);
        },
        [&] { return kv::test::GapsCounted(m_driver->Snapshot().gaps); });

    const kv::vad::Recording recording = m_machine.audio->RecordedRender();
    ASSERT_EQ(88200u, recording.format.Format.nSamplesPerSec);
    ASSERT_EQ(32, recording.format.Samples.wValidBitsPerSample);
    ASSERT_EQ(8, recording.format.Format.nBlockAlign);
    const std::size_t frames = recording.bytes.size() / 8;
    ASSERT_GE(frames, std::size_t{dsd.outputBufferFrames} * 30);
    for (std::size_t f = 0; f < frames; ++f) {
        for (int channel = 0; channel < 2; ++channel) {
            const BYTE* sample = recording.bytes.data() + f * 8 + channel * 4;
            std::uint32_t host = 0;
            const std::uint32_t expected = RampValue(channel, f, kWord);
            const BYTE reversed[4] = {sample[3], sample[2], sample[1], sample[0]};
            std::memcpy(&host, reversed, 4);
            // From the first device period on: nothing lost, repeated or
            // left silent, in either channel.
            ASSERT_EQ(expected, host) << "frame " << f << " channel " << channel;
        }
    }

    ASSERT_TRUE(SelectFormat(m_driver, false));
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(48000.0));
    const KorvanASIO2::State pcm = m_driver->Snapshot();
    EXPECT_EQ(48000u, pcm.outputFormat.Format.nSamplesPerSec);
    EXPECT_EQ(24, pcm.outputFormat.Samples.wValidBitsPerSample);
    EXPECT_EQ(pcm.outputBufferFrames, pcm.bufferSize);
    EXPECT_EQ((std::vector<std::vector<std::uint32_t>>{{0, 1, 1, 0, 0}}), m_machine.Modes());
    CreateBuffers();
    Run(10);
    const kv::vad::Recording again = m_machine.audio->RecordedRender();
    EXPECT_EQ(48000u, again.format.Format.nSamplesPerSec);
    EXPECT_FALSE(again.bytes.empty());
}

// A switch while the host streams: the thread lets go of every client
// before one is replaced. The host's 528 frames are a period the device runs
// at 44100 too (12 ms, above its 3 ms minimum): the streams keep that size,
// and streaming goes on at the new rate for a host with or without reset
// support, which is asked for nothing.
class SwitchWhileStreaming : public RateSwitchStreaming,
                             public testing::WithParamInterface<bool> {};

TEST_P(SwitchWhileStreaming, StopsTheThreadFirstAndGoesOnWithTheHostsBufferSize) {
    TakesReset(GetParam());
    RecordWhatTheHostSees();
    CreateBuffers();
    std::atomic<int> underThread{0};
    std::atomic<int> creations{0};
    m_machine.audio->SetCallHook([&](Call call, Flow) {
        if (call != Call::ActivateAudioClient) {
            return;
        }
        ++creations;
        for (Flow flow : {Flow::Render, Flow::Capture}) {
            const auto stats = m_machine.audio->ActiveStreamStats(flow);
            if ((stats && stats->running) || m_host.InSwitch()) {
                ++underThread;
            }
        }
    });
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= 10; }, milliseconds(5000)));
    const DWORD oldSize = m_driver->Snapshot().bufferSize;

    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    EXPECT_GT(creations.load(), 0);
    EXPECT_EQ(0, underThread.load());
    m_machine.audio->SetCallHook(nullptr);
    const KorvanASIO2::State state = m_driver->Snapshot();
    EXPECT_EQ(44100u, state.sampleRate);
    EXPECT_EQ(oldSize, state.bufferSize);
    EXPECT_EQ(oldSize, state.outputBufferFrames);

    const int switched = m_host.Switches();
    EXPECT_TRUE(WaitFor([&] { return m_host.Switches() >= switched + 10; }, milliseconds(5000)))
        << "streaming went on at the new rate";
    EXPECT_EQ(0, m_host.Messages(kAsioResetRequest));
    char message[128] = {};
    m_driver->getErrorMessage(message);
    EXPECT_STREQ("", message);
    const auto render = m_machine.audio->ActiveStream(Flow::Render);
    ASSERT_TRUE(render.has_value());
    EXPECT_EQ(44100u, render->format.rate);
    const auto stats = m_machine.audio->ActiveStreamStats(Flow::Render);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->running);
    EXPECT_EQ(0u, stats->guardOverwrites);
    ASSERT_EQ(ASE_OK, m_driver->stop());
    ExpectTheTimelineWentOn(true);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SwitchWhileStreaming, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "TakesReset" : "NoResetSelector";
                         });

// Between createBuffers and start the same holds: start runs the host's
// buffers at the new rate.
TEST_F(RateSwitchStreaming, ASwitchBeforeStartKeepsTheHostsBufferSize) {
    CreateBuffers();
    const DWORD oldSize = m_driver->Snapshot().bufferSize;
    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(44100.0));
    EXPECT_EQ(oldSize, m_driver->Snapshot().bufferSize);
    ASSERT_EQ(ASE_OK, m_driver->start());
    EXPECT_TRUE(WaitFor([&] { return m_host.Switches() >= 10; }, milliseconds(5000)));
    EXPECT_EQ(0, m_host.Messages(kAsioResetRequest));
    const auto render = m_machine.audio->ActiveStream(Flow::Render);
    ASSERT_TRUE(render.has_value());
    EXPECT_EQ(44100u, render->format.rate);
}

// The host's 528 frames are 2.75 ms at 192000, below the device's 3 ms
// minimum: the streams take the size any host gets at that rate, so the
// host's halves no longer fit. Streaming stays stopped, a host that takes it
// is asked to reset, and a start before new buffers fails plainly.
class SwitchBeyondTheDevice : public RateSwitchStreaming,
                              public testing::WithParamInterface<bool> {};

TEST_P(SwitchBeyondTheDevice, StopsStreamingAndLeavesTheHostToReset) {
    TakesReset(GetParam());
    CreateBuffers();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= 10; }, milliseconds(5000)));
    const DWORD oldSize = m_driver->Snapshot().bufferSize;

    ASSERT_EQ(ASE_OK, m_driver->setSampleRate(192000.0));
    const KorvanASIO2::State state = m_driver->Snapshot();
    ASSERT_NE(oldSize, state.bufferSize);

    const int switched = m_host.Switches();
    Sleep(200);
    EXPECT_EQ(switched, m_host.Switches()) << "the old halves are not played at the new size";
    if (GetParam()) {
        EXPECT_TRUE(
            WaitFor([&] { return m_host.Messages(kAsioResetRequest) == 1; }, milliseconds(2000)));
    } else {
        EXPECT_EQ(0, m_host.Messages(kAsioResetRequest));
    }
    EXPECT_EQ(ASE_InvalidMode, m_driver->start());
    char message[128] = {};
    m_driver->getErrorMessage(message);
    EXPECT_NE('\0', message[0]);

    // New buffers at the new size stream at the new rate.
    ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
    CreateBuffers();
    ASSERT_EQ(ASE_OK, m_driver->start());
    EXPECT_TRUE(WaitFor([&] { return m_host.Switches() >= switched + 10; }, milliseconds(5000)));
    const auto render = m_machine.audio->ActiveStream(Flow::Render);
    ASSERT_TRUE(render.has_value());
    EXPECT_EQ(192000u, render->format.rate);
    const auto stats = m_machine.audio->ActiveStreamStats(Flow::Render);
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->running);
    EXPECT_EQ(0u, stats->guardOverwrites);
}

INSTANTIATE_TEST_SUITE_P(Hosts, SwitchBeyondTheDevice, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "TakesReset" : "NoResetSelector";
                         });

// A switch refused after the thread was stopped for it (the render stream
// cannot be opened at the new rate) changes nothing the host sees: streaming
// goes on at the old rate, its position never goes back and no half comes
// twice in a row.
TEST_F(RateSwitchStreaming, ARefusedSwitchChangesNothingTheHostSees) {
    RecordWhatTheHostSees();
    CreateBuffers();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= 10; }, milliseconds(5000)));

    // The rebuild's render stream fails; the one at the old rate opens again.
    m_machine.audio->Fail(kv::vad::FaultRule{Call::Initialize, E_FAIL, Flow::Render, 0, 1});
    EXPECT_EQ(ASE_NotPresent, m_driver->setSampleRate(44100.0));
    const KorvanASIO2::State state = m_driver->Snapshot();
    EXPECT_EQ(48000u, state.sampleRate);
    EXPECT_TRUE(state.hasOutputStream);
    EXPECT_EQ(48000u, state.outputFormat.Format.nSamplesPerSec);
    DWORD stored = 0;
    EXPECT_NE(0, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSampleRate, stored))
        << "a refused switch saves no rate";
    ASSERT_EQ(0, GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, stored));
    EXPECT_EQ(48000u, stored) << "the request that failed is not what the panel shows";

    const int refused = m_host.Switches();
    EXPECT_TRUE(WaitFor([&] { return m_host.Switches() >= refused + 10; }, milliseconds(5000)));
    ASSERT_EQ(ASE_OK, m_driver->stop());
    ASSERT_GE(m_script.halves.size(), 20u);
    ExpectTheTimelineWentOn(true);
}

TEST_F(RateSwitchStreaming, ASwitchAskedForInsideTheCallbackIsRefusedAndChangesNothing) {
    RecordWhatTheHostSees();
    CreateBuffers();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= 4; }, milliseconds(5000)));
    m_script.switchRateInside = true;
    ASSERT_TRUE(WaitFor([&] { return !m_script.switchRateInside; }, milliseconds(5000)));
    const int asked = m_host.Switches();
    EXPECT_TRUE(WaitFor([&] { return m_host.Switches() >= asked + 10; }, milliseconds(5000)))
        << "streaming goes on";
    EXPECT_EQ(ASE_NotPresent, m_script.insideAnswer.load());
    EXPECT_EQ(48000u, m_driver->Snapshot().sampleRate);
    ASSERT_EQ(ASE_OK, m_driver->stop());
    DWORD stored = 0;
    if (GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, stored) == 0) {
        EXPECT_NE(44100u, stored) << "a refused request is not stored";
    }
    ExpectTheTimelineWentOn(false);
}

TEST_F(RateSwitchStreaming, AThreadThatCannotBeJoinedRefusesTheSwitch) {
    CreateBuffers();
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= 4; }, milliseconds(5000)));
    m_script.blockMs = 6500;
    ASSERT_TRUE(
        WaitFor([&] { return m_host.InSwitch() && m_script.blockMs > 0; }, milliseconds(5000)));
    const std::size_t streams = m_machine.audio->InitializeLog().size();

    const auto begin = Clock::now();
    EXPECT_EQ(ASE_NotPresent, m_driver->setSampleRate(44100.0));
    EXPECT_LT(Clock::now() - begin, milliseconds(6000));
    // Nothing replaced: the stuck thread still has the clients it runs on.
    EXPECT_EQ(streams, m_machine.audio->InitializeLog().size());
    EXPECT_EQ(48000u, m_driver->Snapshot().sampleRate);
    EXPECT_TRUE(m_driver->Snapshot().hasOutputStream);
    m_script.blockMs = 0;
}

// Every rate canSampleRate offers opens, on the maker's endpoint and on any
// other, idle and while the host streams: a switch that changes the host's
// buffers stops streaming until the host makes new ones (told so by a reset
// request where it takes one, by a plain refusal of start where not); one
// that changes nothing goes on.
struct EveryRateCase {
    const char* label;
    const wchar_t* renderName;
    bool takesReset;
};

class EveryRate : public testing::TestWithParam<EveryRateCase> {
protected:
    void SetUp() override {
        m_takesReset = GetParam().takesReset;
        m_host.Supports(kAsioResetRequest, m_takesReset);
        kv::vad::SystemConfig config = kv::test::RateSwitchDevice();
        if (GetParam().renderName) {
            config.render.friendlyName = GetParam().renderName;
        }
        m_machine = std::make_unique<kv::test::RateSwitchMachine>(1, config);
        m_driver = m_machine->Make();
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
    }
    void TearDown() override {
        m_driver->stop();
        m_driver->disposeBuffers();
        EXPECT_EQ(0u, m_driver->NonDelegatingRelease());
        m_machine->ExpectNothingLeft();
    }

    std::int32_t BufferSize() {
        std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        return preferred;
    }
    // What a host does after a reset: buffers of the size and type the
    // driver reports now, then start.
    void MakeBuffersAndStart() {
        const std::int32_t size = BufferSize();
        m_buffers = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(ASE_OK, m_driver->createBuffers(m_buffers.data(), 2, size, m_host.Callbacks()));
        m_host.UseBuffers(*m_driver, m_buffers.data(), 2, size);
        const int before = m_host.Switches();
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitFor([&] { return m_host.Switches() >= before + 4; }, milliseconds(5000)));
    }
    void ExpectRenderAt(double rate) {
        const DWORD asked = static_cast<DWORD>(rate);
        const DWORD expected = asked == 2822400 ? 88200 : asked == 5644800 ? 176400 : asked;
        const auto render = m_machine->audio->ActiveStream(Flow::Render);
        ASSERT_TRUE(render.has_value()) << rate;
        EXPECT_EQ(expected, render->format.rate) << rate;
    }

    kv::test::ScriptedHost m_host{false};
    std::vector<ASIOBufferInfo> m_buffers;
    bool m_takesReset = false;
    std::unique_ptr<kv::test::RateSwitchMachine> m_machine;
    KorvanASIO2* m_driver = nullptr;
};

TEST_P(EveryRate, OpensIdleAndWhileTheHostStreams) {
    std::vector<std::pair<bool, double>> offered;
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
        if (m_driver->canSampleRate(rate) == ASE_OK) {
            offered.emplace_back(false, rate);
        }
    }
    if (SelectFormat(m_driver, true)) {
        for (double rate : {2822400.0, 5644800.0}) {
            if (m_driver->canSampleRate(rate) == ASE_OK) {
                offered.emplace_back(true, rate);
            }
        }
    }
    ASSERT_TRUE(SelectFormat(m_driver, false));
    ASSERT_GE(offered.size(), 6u);
    // Back to where streaming starts, after the way through every rate.
    offered.emplace_back(false, 48000.0);

    for (const auto& [dsd, rate] : offered) {
        ASSERT_TRUE(SelectFormat(m_driver, dsd));
        EXPECT_EQ(ASE_OK, m_driver->setSampleRate(rate)) << rate;
        ExpectRenderAt(rate);
    }

    MakeBuffersAndStart();
    for (const auto& [dsd, rate] : offered) {
        const std::int32_t size = BufferSize();
        const int resets = m_host.Messages(kAsioResetRequest);
        ASSERT_TRUE(SelectFormat(m_driver, dsd));
        ASSERT_EQ(ASE_OK, m_driver->setSampleRate(rate)) << rate;
        ExpectRenderAt(rate);
        const bool changed = BufferSize() != size || m_driver->start() == ASE_InvalidMode;
        if (m_takesReset && changed) {
            // The request comes from the driver's own thread, soon after.
            EXPECT_TRUE(WaitFor([&] { return m_host.Messages(kAsioResetRequest) == resets + 1; },
                                milliseconds(2000)))
                << rate;
        }
        if (changed) {
            ASSERT_EQ(ASE_OK, m_driver->stop());
            ASSERT_EQ(ASE_OK, m_driver->disposeBuffers());
            MakeBuffersAndStart();
        } else {
            const int before = m_host.Switches();
            EXPECT_TRUE(
                WaitFor([&] { return m_host.Switches() >= before + 4; }, milliseconds(5000)))
                << rate;
            EXPECT_EQ(resets, m_host.Messages(kAsioResetRequest)) << rate;
        }
        ExpectRenderAt(rate);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EveryRate,
    testing::Values(EveryRateCase{"MakersEndpointHostResets", nullptr, true},
                    EveryRateCase{"MakersEndpointHostWithoutReset", nullptr, false},
                    EveryRateCase{"OtherEndpointHostResets", L"Speakers (Generic USB Audio)", true},
                    EveryRateCase{"OtherEndpointHostWithoutReset", L"Speakers (Generic USB Audio)",
                                  false}),
    kv::test::ByLabel());

} // namespace
