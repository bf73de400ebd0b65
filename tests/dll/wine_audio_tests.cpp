// The registered DLL on an audio stack no one here wrote: Wine's own, with
// its ALSA backend over ALSA's file plugin (cmake/wine-run-alsa.sh.in). Wine
// refuses exclusive streams, so the driver must fall back to a shared one;
// what it plays lands in the plugin's output file, and what it records comes
// from the plugin's input file, so both ends of the audio can be read here.

#include <windows.h>
#include <objbase.h>

#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "driver/stream_mode.h"
#include "settings/registry.h"
#include "tests/support/case_label.h"
#include "tests/support/dll_registration.h"
#include "tests/support/program_run.h"
#include "tests/support/text_file.h"
#include "tests/support/wait_for.h"
#include "tests/support/registered_driver.h"
#include "tests/support/stereo_ramp_host.h"
#include "tools/kvhost/ramp.h"
#include "tools/kvhost/sample_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const std::string kBin = kv::test::ProgramDirectory();
const std::string kDriverDll = kBin + "KVHDASIO64.dll";
const std::string kLogPath = "c:\\temp\\wine_audio_tests.log";
constexpr int kChannels = kv::test::kStereoChannels;
constexpr int kRampBits = kv::test::kMixRampBits;
using kv::test::RampFloat;
using kv::test::RampFormat24;
using kv::test::RampSample;

// The plugin's files, as this Windows program names them (Wine's Z: is /).
std::string AlsaFile(const char* name) {
    char dir[MAX_PATH] = {};
    if (GetEnvironmentVariableA("KV_ALSA_DIR", dir, MAX_PATH) == 0) {
        return {};
    }
    std::string path = std::string("Z:") + dir + "/" + name;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

using kv::test::ReadFileBytes;

// The input file: `frames` frames of the ramp in the mix format (32-bit
// float, two channels), each sample exactly the host's integer over 2^31.
void WriteCaptureRamp(std::uint64_t frames) {
    std::vector<float> samples;
    samples.reserve(frames * kChannels);
    for (std::uint64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            samples.push_back(RampFloat(c, i));
        }
    }
    std::ofstream out(AlsaFile("capture.raw"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

using kv::test::ProgramRun;

using kv::test::RunKvhost;

class WineAudio : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kDriverDll));
        ASSERT_FALSE(AlsaFile("capture.raw").empty())
            << "KV_ALSA_DIR is not set: run through wine-run-alsa.sh";
    }
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitialize(nullptr));
        ASSERT_EQ(0u, kv::test::RunRegsvr32("", kDriverDll));
        RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey);
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueDebugLog, 1));
        DeleteFileA(kLogPath.c_str());
        DeleteFileA(AlsaFile("render.raw").c_str());
        WriteCaptureRamp(48000 * 6);
    }
    void TearDown() override {
        m_driver.Reset();
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
        EXPECT_EQ(0u, kv::test::RunRegsvr32("/u", kDriverDll));
        RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey);
    }

    bool CreateDriver() {
        return kv::test::CreateRegisteredDriver(m_driver) == S_OK &&
               m_driver->init(GetDesktopWindow()) == ASIOTrue;
    }

    KorvanStreamMode Mode() {
        KorvanStreamMode mode = {};
        EXPECT_EQ(ASE_SUCCESS, m_driver->future(kKorvanGetStreamMode, &mode));
        return mode;
    }

    // Buffers for both channels each way (or inputs only), sized as the
    // driver prefers, with room to keep `seconds` of input.
    void CreateBuffers(double seconds, bool inputsOnly = false) {
        ASSERT_EQ(ASE_OK, m_host.CreateBuffers(*m_driver.Get(), seconds, inputsOnly));
    }

    bool WaitForSwitches(std::uint64_t count) { return m_host.WaitForSwitches(count); }

    std::string Log() const { return kv::test::ReadTextFile(kLogPath); }

    kv::test::StereoRampHost m_host;
    kv::ComPtr<IASIO> m_driver;
};

TEST_F(WineAudio, InitFallsBackToASharedStreamAtTheMixFormat) {
    ASSERT_TRUE(CreateDriver());
    const KorvanStreamMode mode = Mode();
    EXPECT_EQ(1, mode.shared);
    EXPECT_EQ(kRampBits, mode.deviceBits);
    EXPECT_GT(mode.engineOutputLatency, 0);
    EXPECT_GT(mode.engineInputLatency, 0);

    std::int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(ASE_OK, m_driver->getChannels(&inputs, &outputs));
    EXPECT_EQ(2, inputs);
    EXPECT_EQ(2, outputs);
    for (const ASIOBool input : {ASIOFalse, ASIOTrue}) {
        ASIOChannelInfo info = {};
        info.isInput = input;
        ASSERT_EQ(ASE_OK, m_driver->getChannelInfo(&info));
        EXPECT_EQ(ASIOSTInt32LSB, info.type);
        EXPECT_EQ(0, info.channelGroup);
        EXPECT_STREQ(input ? "HD Audio input 1" : "HD Audio output 1", info.name);
    }

    // Only the mix rate runs; asking for another changes nothing.
    ASIOSampleRate rate = 0;
    ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    EXPECT_EQ(ASE_OK, m_driver->canSampleRate(48000.0));
    for (const double other : {44100.0, 96000.0, 2822400.0}) {
        EXPECT_EQ(ASE_NoClock, m_driver->canSampleRate(other)) << other;
        EXPECT_EQ(ASE_NoClock, m_driver->setSampleRate(other)) << other;
    }
    EXPECT_EQ(ASE_OK, m_driver->setSampleRate(48000.0));
    ASSERT_EQ(ASE_OK, m_driver->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    ASIOIoFormat dsd = {kASIODSDFormat, {}};
    EXPECT_EQ(ASE_NotPresent, m_driver->future(kAsioSetIoFormat, &dsd));

    // A buffer of whole engine periods, and latencies that hold the halves
    // the host is ahead and what the engine reports for itself.
    std::int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, m_driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_GT(preferred, 0);
    EXPECT_EQ(minSize, preferred);
    EXPECT_EQ(maxSize, preferred);
    CreateBuffers(0.1);
    std::int32_t inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(ASE_OK, m_driver->getLatencies(&inputLatency, &outputLatency));
    EXPECT_EQ(outputLatency, 2 * preferred - std::min(preferred, 480) + mode.engineOutputLatency);
    EXPECT_GE(inputLatency, preferred + mode.engineInputLatency);
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());

    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("shared when exclusive is refused")) << log;
    EXPECT_NE(std::string::npos, log.find("exclusive refused")) << log;
    EXPECT_NE(std::string::npos, log.find("shared, other programs mix in: 48000 Hz")) << log;
}

// A ramp played by kvhost through Wine's mixer lands in the plugin's file
// unchanged: every frame from the first on, without a gap, up to the frames
// still queued when the stream stopped, which the plugin never gets.
TEST_F(WineAudio, KvhostRampArrivesInTheOutputFileBitExactAndGapless) {
    const ProgramRun run = RunKvhost("play --ramp --seconds 1.5");
    ASSERT_EQ(0u, run.code) << run.out;
    const std::string bytes = ReadFileBytes(AlsaFile("render.raw"));
    const std::size_t frames = bytes.size() / (sizeof(float) * kChannels);
    ASSERT_GT(frames, 0u) << run.out;
    std::vector<float> samples(frames * kChannels);
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

    std::size_t whole = 0;
    for (; whole < frames; ++whole) {
        bool same = true;
        for (int c = 0; c < kChannels; ++c) {
            const float expected = RampFloat(c, whole);
            same = same && samples[whole * kChannels + c] == expected;
        }
        if (!same) {
            break;
        }
    }
    // kvhost wrote 1.5 s; the last few periods may still have been queued.
    EXPECT_GE(whole, static_cast<std::size_t>(48000 * 1.4)) << "ramp breaks at frame " << whole;
    for (std::size_t i = whole * kChannels; i < samples.size(); ++i) {
        ASSERT_EQ(0.0f, samples[i]) << "after the ramp, at frame " << i / kChannels;
    }
    EXPECT_NE(std::string::npos, run.out.find("ASIOSTInt32LSB")) << run.out;

    const ProgramRun info = RunKvhost("info");
    ASSERT_EQ(0u, info.code) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("mode:         shared, other programs mix in"))
        << info.out;
    EXPECT_NE(std::string::npos, info.out.find("rates:        48000\r\n")) << info.out;
}

// The input file's ramp reaches the host's input halves exactly: from the
// first frame that is not silence on, every frame follows the one before,
// across the halves and the engine's packets. Capture alone keeps time, so
// an engine that delivers faster than real time costs nothing.
TEST_F(WineAudio, InputFileRampArrivesInTheHostsInputBuffersBitExactAndGapless) {
    ASSERT_TRUE(CreateDriver());
    CreateBuffers(1.0, true);
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitForSwitches(60));
    ASSERT_EQ(ASE_OK, m_driver->stop());
    const std::size_t kept = m_host.Captured(0).size();
    const SampleFormat ramp = RampFormat24();
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const std::vector<std::uint32_t>& in = m_host.Captured(c);
        std::size_t first = 0;
        while (first < kept && in[first] == 0) {
            ++first;
        }
        ASSERT_LT(first, kept) << "no ramp captured";
        const std::uint32_t start = RampFrameOf(c, in[first] >> (32 - kRampBits), ramp);
        std::size_t whole = first;
        while (whole < kept &&
               in[whole] == static_cast<std::uint32_t>(RampSample(c, start + (whole - first)))) {
            ++whole;
        }
        EXPECT_EQ(kept, whole) << "ramp breaks " << whole - first << " frames after its first";
    }
}

// With render keeping time, capture that runs ahead of it is brought back
// now and then, each time one gap the driver counts; between those the
// input is the ramp, exactly.
TEST_F(WineAudio, FullDuplexInputIsTheRampBetweenCountedGaps) {
    ASSERT_TRUE(CreateDriver());
    CreateBuffers(1.0);
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitForSwitches(60));
    ASSERT_EQ(ASE_OK, m_driver->stop());
    const std::size_t kept = m_host.Captured(0).size();
    const SampleFormat ramp = RampFormat24();
    const std::vector<std::uint32_t>& in = m_host.Captured(0);
    std::size_t breaks = 0;
    for (std::size_t i = 1; i < kept; ++i) {
        ASSERT_EQ(0u, in[i] & 0xFF) << "frame " << i << " is no 24-bit ramp sample";
        if (in[i - 1] != 0 && in[i] != 0) {
            const auto frame = [&](std::size_t at) { return RampFrameOf(0, in[at] >> 8, ramp); };
            breaks += frame(i) == frame(i - 1) + 1 ? 0 : 1;
        }
    }
    // Breaks fall on half boundaries only, never inside a half.
    EXPECT_LT(breaks, kept / static_cast<std::size_t>(m_host.bufferSize));
}

// start, stop, disposeBuffers and the last Release while streaming, as in
// exclusive mode: prompt, and no callback after stop has returned.
TEST_F(WineAudio, StartStopDisposeAndReleaseWhileRunning) {
    ASSERT_TRUE(CreateDriver());
    CreateBuffers(1.0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        m_host.stopped = false;
        const std::uint64_t before = m_host.switches.load();
        ASSERT_EQ(ASE_OK, m_driver->start());
        ASSERT_TRUE(WaitForSwitches(before + 10));
        const auto stopAt = std::chrono::steady_clock::now();
        ASSERT_EQ(ASE_OK, m_driver->stop());
        m_host.stopped = true;
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, milliseconds(500));
        Sleep(50);
        EXPECT_EQ(0u, m_host.afterStop.load());
    }
    // disposeBuffers while running ends the stream.
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitForSwitches(m_host.switches.load() + 5));
    EXPECT_EQ(ASE_OK, m_driver->disposeBuffers());
    const std::uint64_t disposed = m_host.switches.load();
    Sleep(50);
    EXPECT_EQ(disposed, m_host.switches.load());

    // The last Release while running: the thread ends, the DLL can go.
    CreateBuffers(1.0);
    ASSERT_EQ(ASE_OK, m_driver->start());
    ASSERT_TRUE(WaitForSwitches(m_host.switches.load() + 5));
    m_driver.Reset();
    const std::uint64_t released = m_host.switches.load();
    Sleep(50);
    EXPECT_EQ(released, m_host.switches.load());
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    const HMODULE module = GetModuleHandleA("KVHDASIO64.dll");
    ASSERT_NE(nullptr, module);
    auto canUnload = reinterpret_cast<CanUnloadFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnload);
    EXPECT_TRUE(kv::test::WaitFor([&] { return canUnload() == S_OK; }, milliseconds(2000)));
}

// The "SharedMode" setting: what each value does on a system that refuses
// exclusive mode, and what the log says.
struct SettingCase {
    const char* label;
    DWORD value; // kNoValue: not stored
    bool shared;
    const char* logged;
};

constexpr DWORD kNoValue = 0xFFFFFFFF;

class SharedModeSetting : public WineAudio, public testing::WithParamInterface<SettingCase> {};

TEST_P(SharedModeSetting, ChoosesTheStreams) {
    const SettingCase& c = GetParam();
    if (c.value != kNoValue) {
        ASSERT_EQ(0, SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSharedMode, c.value));
    }
    ASSERT_TRUE(CreateDriver());
    EXPECT_EQ(c.shared ? 1 : -1, Mode().shared);
    CreateBuffers(1.0);
    if (c.shared) {
        ASSERT_EQ(ASE_OK, m_driver->start());
        EXPECT_TRUE(WaitForSwitches(5));
        EXPECT_EQ(ASE_OK, m_driver->stop());
    } else {
        // Exclusive only, and exclusive is refused: no stream to start.
        EXPECT_EQ(ASE_NotPresent, m_driver->start());
    }
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    // Always shared never asks for an exclusive stream at all.
    EXPECT_EQ(c.value == kSharedModeAlways,
              log.find("m_pOutputAudioClient->Initialize hr") == std::string::npos)
        << log;
}

const SettingCase kSettingCases[] = {
    {"Absent", kNoValue, true, "shared when exclusive is refused"},
    {"WhenRefused", kSharedModeWhenRefused, true, "going shared"},
    {"Always", kSharedModeAlways, true, "always shared"},
    {"Never", kSharedModeNever, false, "staying exclusive, as set"},
    {"UnknownIsTheDefault", 7, true, "going shared"},
};

INSTANTIATE_TEST_SUITE_P(Values, SharedModeSetting, testing::ValuesIn(kSettingCases),
                         kv::test::ByLabel());

} // namespace
