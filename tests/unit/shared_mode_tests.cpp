#include <windows.h>

#include "driver/korvan_asio2.h"
#include "tests/support/driver_factory.h"
#include "tests/support/retry.h"
#include "tests/support/scripted_host.h"
#include "driver/stream_mode.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/virtual_device/virtual_audio_system.h"
#include "tests/virtual_device/virtual_endpoint_source.h"
#include "tools/kvhost/ramp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

// The driver in shared mode on the virtual device, in process: which
// refusals of exclusive mode send it there and which do not, what the
// "SharedMode" setting does on a device that would take exclusive streams,
// and a 24-bit ramp through a float mix and the device's cable, exact both
// ways and at the round trip getLatencies reports.

namespace {

using kv::vad::Flow;
using std::chrono::milliseconds;

// The host's ramp: 24 bits wide at the top of Int32LSB samples.
const SampleFormat kRamp = RampFormat(SampleFormatOf(ASIOSTInt32LSB), 24);

std::int32_t RampAt(std::uint64_t frame, int channel) {
    return static_cast<std::int32_t>(RampValue(channel, frame, kRamp) << 8);
}

constexpr std::size_t kTimelineFrames = 1u << 16;
constexpr UINT32 kLineDelay = 2048;

// What the host checks of the position inside every switch: that it is
// there and steps one buffer at a time.
struct PositionCheck {
    KorvanASIO2* driver = nullptr;
    std::int32_t bufferSize = 0;
    bool positionsValid = true;
    std::int64_t firstPosition = -1;
    std::int64_t lastPosition = -1;

    void Switch() {
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        positionsValid = positionsValid && driver->getSamplePosition(&samples, &stamp) == ASE_OK;
        const auto position =
            static_cast<std::int64_t>((std::uint64_t{samples.hi} << 32) | samples.lo);
        positionsValid =
            positionsValid && (lastPosition < 0 || position == lastPosition + bufferSize);
        if (lastPosition < 0) {
            firstPosition = position;
        }
        lastPosition = position;
    }
};

class SharedModeDriver : public testing::Test {
protected:
    void TearDown() override {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
        }
        m_source.reset();
        if (m_system) {
            EXPECT_EQ(0, m_system->LiveObjects());
        }
    }

    // Both endpoints offer shared mode with a float mix at 48000 Hz; every
    // exclusive Initialize answers `refusal` (S_OK: exclusive works).
    void Build(HRESULT refusal) {
        kv::vad::SystemConfig config;
        for (kv::vad::EndpointConfig* endpoint : {&config.render, &config.capture}) {
            endpoint->rates = {48000};
            endpoint->sharedMode = true;
            endpoint->exclusiveRefusal = refusal;
        }
        // The ring puts a period on the cable only when it has played, as
        // capture reads the same period: slack, as for the lenient model.
        config.loopbackDelayFrames = kLineDelay;
        m_system = std::make_unique<kv::vad::VirtualAudioSystem>(config);
        m_source = std::make_unique<kv::vad::VirtualEndpointSource>(*m_system);
    }

    void Open() {
        m_driver = kv::test::MakeDriver(*m_source);
        ASSERT_EQ(ASIOTrue, m_driver->init(nullptr));
        m_state = m_driver->Snapshot();
    }

    unsigned Initializes(AUDCLNT_SHAREMODE mode) const {
        unsigned count = 0;
        for (const kv::vad::InitializeRecord& record : m_system->InitializeLog()) {
            count += record.shareMode == mode ? 1 : 0;
        }
        return count;
    }

    kv::test::RegistrySandbox m_sandbox;
    std::unique_ptr<kv::vad::VirtualAudioSystem> m_system;
    std::unique_ptr<kv::vad::VirtualEndpointSource> m_source;
    KorvanASIO2* m_driver = nullptr;
    KorvanASIO2::State m_state = {};
};

struct RefusalCase {
    const char* label;
    HRESULT refusal;
    DWORD setting; // kNoSetting: not stored
    bool shared;
    bool exclusive; // exclusive streams opened instead
};

constexpr DWORD kNoSetting = 0xFFFFFFFF;

class Refusals : public SharedModeDriver, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, DecideTheMode) {
    const RefusalCase& c = GetParam();
    Build(c.refusal);
    if (c.setting != kNoSetting) {
        ASSERT_EQ(0,
                  SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSharedMode, c.setting));
    }
    Open();
    EXPECT_EQ(c.shared, m_state.sharedMode);
    const bool streams = c.shared || c.exclusive;
    EXPECT_EQ(streams, m_state.hasOutputStream);
    EXPECT_EQ(streams, m_state.hasInputStream);
    EXPECT_EQ(c.shared ? 2u : 0u, Initializes(AUDCLNT_SHAREMODE_SHARED));
    // "Always" never asks for an exclusive stream.
    EXPECT_EQ(c.setting == kSharedModeAlways, Initializes(AUDCLNT_SHAREMODE_EXCLUSIVE) == 0);
    KorvanStreamMode mode = {};
    ASSERT_EQ(ASE_SUCCESS, m_driver->future(kKorvanGetStreamMode, &mode));
    EXPECT_EQ(c.shared ? 1 : c.exclusive ? 0 : -1, mode.shared);
    if (c.shared) {
        // The mix's float samples reach the host as Int32LSB, 24 bits whole.
        EXPECT_EQ(24, mode.deviceBits);
        ASIOChannelInfo info = {};
        info.isInput = ASIOTrue;
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
        EXPECT_EQ(ASIOSTInt32LSB, info.type);
        EXPECT_EQ(ASE_OK, m_driver->canSampleRate(48000.0));
        EXPECT_EQ(ASE_NoClock, m_driver->canSampleRate(44100.0));
        EXPECT_EQ(ASE_NoClock, m_driver->setSampleRate(96000.0));
        // A buffer of whole engine periods: 10 ms at the default preference.
        EXPECT_EQ(480u, m_state.bufferSize);
    }
}

const RefusalCase kRefusalCases[] = {
    {"InUse", AUDCLNT_E_DEVICE_IN_USE, kNoSetting, true, false},
    {"NotAllowed", AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED, kNoSetting, true, false},
    {"NoFormat", AUDCLNT_E_UNSUPPORTED_FORMAT, kNoSetting, true, false},
    // A broken device is not a refusal: nothing opens.
    {"Broken", E_FAIL, kNoSetting, false, false},
    {"InUseButNeverShared", AUDCLNT_E_DEVICE_IN_USE, kSharedModeNever, false, false},
    {"ExclusiveWorks", S_OK, kNoSetting, false, true},
    {"ExclusiveWorksButAlwaysShared", S_OK, kSharedModeAlways, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, testing::ValuesIn(kRefusalCases), kv::test::ByLabel());

// The ramp the host writes is what the device plays, converted exactly to
// floats; through the cable it comes back into the host's input halves
// exactly, at one fixed round trip.
TEST_F(SharedModeDriver, ARampGoesThroughTheFloatMixBothWaysExactly) {
    std::unique_ptr<kv::test::ScriptedHost> host;
    std::unique_ptr<PositionCheck> check;
    std::int32_t preferred = 0;
    // A busy machine that ran the thread late costs a gap the driver
    // counted, which says nothing about the conversions: once more, then it
    // counts.
    auto runOnce = [&](int) {
        if (m_driver) {
            m_driver->NonDelegatingRelease();
            m_driver = nullptr;
            m_source.reset();
            m_system.reset();
        }
        Build(AUDCLNT_E_DEVICE_IN_USE);
        Open();
        ASSERT_TRUE(m_state.sharedMode);
        host.reset();
        host = std::make_unique<kv::test::ScriptedHost>(false);
        check = std::make_unique<PositionCheck>();
        check->driver = m_driver;
        host->onSwitch = [c = check.get()](std::int32_t) { c->Switch(); };
        std::int32_t minSize = 0, maxSize = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        check->bufferSize = preferred;
        std::vector<ASIOBufferInfo> buffers;
        for (int c = 0; c < 2; ++c) {
            buffers.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
            buffers.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
        }
        const auto count = static_cast<std::int32_t>(buffers.size());
        ASSERT_EQ(ASE_OK,
                  m_driver->createBuffers(buffers.data(), count, preferred, host->Callbacks()));
        host->UseBuffers(*m_driver, buffers.data(), count, preferred, false, kRamp.bits);
        host->CaptureInputs(kTimelineFrames);
        const int periods = static_cast<int>(40000 / preferred);
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(
            kv::test::WaitFor([&] { return host->Switches() >= periods; }, milliseconds(20000)));
        ASSERT_EQ(ASE_OK, m_driver->stop());
    };
    kv::test::Retry(kv::test::CurrentTestName().c_str(), 2, runOnce,
                    [&] { return kv::test::GapsCounted(m_driver->Snapshot().gaps); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(check->positionsValid);
    EXPECT_EQ(0u, m_driver->Snapshot().gaps);

    const kv::vad::Recording played = m_system->RecordedRender();
    ASSERT_EQ(8, played.format.Format.nBlockAlign);
    const std::size_t frames = played.bytes.size() / 8;
    ASSERT_GE(frames, static_cast<std::size_t>(preferred) * 4);
    std::size_t whole = 0;
    for (; whole < frames; ++whole) {
        float samples[2];
        std::memcpy(samples, played.bytes.data() + whole * 8, sizeof(samples));
        if (samples[0] != static_cast<float>(RampAt(whole, 0) / 2147483648.0) ||
            samples[1] != static_cast<float>(RampAt(whole, 1) / 2147483648.0)) {
            break;
        }
    }
    EXPECT_GE(whole + 2 * preferred, frames) << "the played ramp breaks at frame " << whole;

    // Input channel 0 by sample position: the halves came one buffer apart
    // from the first position on.
    const std::vector<std::uint32_t>& captured = host->Captured(0);
    const auto begin = static_cast<std::size_t>(check->firstPosition);
    auto input = [&](std::size_t at) { return static_cast<std::int32_t>(captured[at - begin]); };
    // Where the ramp's first frame came back, every later position holds the
    // frame as far behind.
    const std::size_t end = std::min(static_cast<std::size_t>(check->lastPosition + preferred),
                                     begin + captured.size());
    std::size_t first = begin;
    while (first < end && input(first) != RampAt(0, 0)) {
        ++first;
    }
    ASSERT_LT(first, end) << "the ramp never came back; at 20000: "
                          << (20000 < end && 20000 >= begin ? input(20000) : 1);
    std::size_t wrong = 0;
    for (std::size_t at = first; at < end; ++at) {
        wrong += input(at) == RampAt(at - first, 0) ? 0 : 1;
    }
    EXPECT_EQ(0u, wrong) << "round trip " << first;
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputLatency, &outputLatency));
    // What the driver reports is the round trip the host meets, the line's
    // slack aside.
    EXPECT_EQ(static_cast<std::int64_t>(first),
              std::int64_t{inputLatency} + outputLatency + kLineDelay);
}

} // namespace
