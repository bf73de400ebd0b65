// kvhost as a user runs it: a separate process that finds the registered
// driver under HKLM\SOFTWARE\ASIO, on the virtual audio device, with its
// report on stdout, its errors on stderr and its verdict in the exit code.

#include <windows.h>

#include "kv_version.h"
#include "platform/unique_handle.h"
#include "tests/support/retry.h"
#include "tests/support/case_label.h"
#include "tests/support/dll_registration.h"
#include "tests/support/program_run.h"
#include "tests/support/text_file.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/sample_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBin = kv::test::ProgramDirectory();
const std::string kDriverDll = kBin + KV_DRIVER_FILE_NAME;
const std::string kVirtualDll = kBin + "KvVirtualAudio.dll";
constexpr char kVirtualConfigKey[] = "Software\\KorvanTests\\VirtualAudio";
// The driver's per-user settings, as a user sets them.
constexpr char kDriverSettingsKey[] = "SOFTWARE\\Korvan\\Korvan ASIO";
// Slack on the virtual line, so that jitter between the device's two clock
// threads never starves the capture side; kvhost takes it off the latency.
constexpr DWORD kLineDelay = 2048;

using kv::test::ProgramRun;
using kv::test::ReadFileBytes;
using kv::test::RunProgram;
using kv::test::TempPath;

ProgramRun Kvhost(const std::string& arguments) {
    return RunProgram("\"" + kBin + "kvhost.exe\" " + arguments);
}

// For checks of the audio itself rather than of its timing: a machine that
// once ran the driver's thread late costs a gap that the driver counted and
// undid, which says nothing about what is checked here. Once more, then it
// counts.
ProgramRun KvhostWithoutGaps(const std::string& arguments) {
    ProgramRun run;
    // A gap the driver counted (a busy machine ran its thread late, even in
    // the very first periods, where it also costs the start check) says
    // nothing of what these tests check: once more, and then it counts.
    kv::test::Retry(("kvhost " + arguments).c_str(), 2, [&](int) {
        run = Kvhost(arguments);
        const std::string none = "gaps:            0 resync requests";
        const std::size_t gaps = run.out.find("gaps:            ");
        if (gaps == std::string::npos || run.out.compare(gaps, none.size(), none) == 0) {
            return std::string();
        }
        return run.out.substr(gaps, run.out.find('\n', gaps) - gaps);
    });
    return run;
}

void SetConfig(const char* subkey, const char* name, const std::string& text) {
    const std::string path = std::string(kVirtualConfigKey) + (*subkey ? "\\" : "") + subkey;
    RegSetKeyValueA(HKEY_CURRENT_USER, path.c_str(), name, REG_SZ, text.c_str(),
                    static_cast<DWORD>(text.size() + 1));
}

void SetConfig(const char* subkey, const char* name, DWORD value) {
    const std::string path = std::string(kVirtualConfigKey) + (*subkey ? "\\" : "") + subkey;
    RegSetKeyValueA(HKEY_CURRENT_USER, path.c_str(), name, REG_DWORD, &value, sizeof(value));
}

std::string Diagnose(const ProgramRun& run) {
    return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" +
           run.err;
}

class KvhostOnVirtualDevice : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kv::test::FileExists(kBin + "kvhost.exe"));
        ASSERT_TRUE(kv::test::FileExists(kDriverDll));
        ASSERT_TRUE(kv::test::FileExists(kVirtualDll));
    }
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kVirtualConfigKey);
        SetConfig("", "LoopbackDelay", kLineDelay);
        ASSERT_TRUE(m_registration.Register());
    }
    void TearDown() override {
        EXPECT_TRUE(m_registration.Unregister());
        RegDeleteTreeA(HKEY_CURRENT_USER, kVirtualConfigKey);
    }

    kv::test::VirtualDeviceRegistration m_registration{kVirtualDll, kDriverDll};
};

struct WidthCase {
    const char* label;
    const char* renderWidths; // empty: the virtual device's default
    const char* captureWidths;
    const char* stream; // what the report's stream line must say
};

class LoopbackWidths : public KvhostOnVirtualDevice,
                       public testing::WithParamInterface<WidthCase> {};

TEST_P(LoopbackWidths, RampComesBackBitExactAndGapless) {
    const WidthCase& c = GetParam();
    if (*c.renderWidths) {
        SetConfig("Render", "Widths", c.renderWidths);
    }
    if (*c.captureWidths) {
        SetConfig("Capture", "Widths", c.captureWidths);
    }
    const ProgramRun run =
        KvhostWithoutGaps("loopback --seconds 1.5 --loop-delay " + std::to_string(kLineDelay));
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.out.find(c.stream)) << run.out;
    for (const char* channel : {"channel 1:", "channel 2:"}) {
        const std::size_t line = run.out.find(channel);
        ASSERT_NE(std::string::npos, line) << run.out;
        const std::string text = run.out.substr(line, run.out.find('\n', line) - line);
        EXPECT_NE(std::string::npos, text.find(" 0 lost, 0 duplicated, 0 changed")) << text;
    }
    EXPECT_NE(std::string::npos, run.out.find("reported by getLatencies (")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("), equal")) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("start:           ramp frame 0, the first written, heard first"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("driver CPU:")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("result:          PASS")) << run.out;
    // Progress came while it ran.
    EXPECT_NE(std::string::npos, run.err.find("kvhost: loopback ")) << run.err;
}

const WidthCase kWidthCases[] = {
    {"Int16", "16/16", "16/16", "ASIOSTInt16LSB out, ASIOSTInt16LSB in, 16-bit ramp"},
    {"DefaultInt24OutInt16In", "", "", "ASIOSTInt24LSB out, ASIOSTInt16LSB in, 16-bit ramp"},
};

INSTANTIATE_TEST_SUITE_P(Widths, LoopbackWidths, testing::ValuesIn(kWidthCases),
                         kv::test::ByLabel());

// The loopback on every timing model of the device, through the registered
// driver. Where the device keeps time the ramp is whole from the first frame
// the host wrote and the round trip is exactly what the driver reports;
// where it is late, or the host blocks, each late period is one gap that the
// driver counts, and the latency is the same after it.
struct TimingCase {
    const char* label;
    const char* timing;
    DWORD phasePercent;
    DWORD lateEvery; // 0: the device's default
    const char* arguments;
    DWORD lineDelay;
    // Whole: no gap at all. Gaps: at least one, each counted and undone.
    // Counted: whatever a loaded machine does, every gap counted and undone.
    enum class Expect { Whole, Gaps, Counted } expect;
};

class LoopbackTiming : public KvhostOnVirtualDevice,
                       public testing::WithParamInterface<TimingCase> {};

TEST_P(LoopbackTiming, TheRampComesBackFromItsFirstFrameAtTheReportedLatency) {
    const TimingCase& c = GetParam();
    SetConfig("", "Timing", c.timing);
    SetConfig("", "PhasePercent", c.phasePercent);
    SetConfig("", "LoopbackDelay", c.lineDelay);
    if (c.lateEvery != 0) {
        SetConfig("", "LateEvery", c.lateEvery);
    }
    const std::string arguments = std::string("loopback --seconds 3 --loop-delay ") +
                                  std::to_string(c.lineDelay) + " " + c.arguments;
    const ProgramRun run =
        c.expect == TimingCase::Expect::Whole ? KvhostWithoutGaps(arguments) : Kvhost(arguments);
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos,
              run.out.find("start:           ramp frame 0, the first written, heard first"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("), equal")) << run.out;
    if (c.expect == TimingCase::Expect::Whole) {
        EXPECT_NE(std::string::npos,
                  run.out.find("gaps:            0 resync requests, 0 position jumps"))
            << run.out;
        for (const char* channel : {"channel 1:", "channel 2:"}) {
            const std::size_t line = run.out.find(channel);
            ASSERT_NE(std::string::npos, line) << run.out;
            const std::string text = run.out.substr(line, run.out.find('\n', line) - line);
            EXPECT_NE(std::string::npos, text.find(" 0 lost, 0 duplicated, 0 changed")) << text;
        }
    } else if (c.expect == TimingCase::Expect::Gaps) {
        EXPECT_EQ(std::string::npos, run.out.find("gaps:            0 resync requests")) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("the ramp resumed at the latency after"))
            << run.out;
    }
    EXPECT_NE(std::string::npos, run.out.find("result:          PASS")) << run.out;
}

using Expect = TimingCase::Expect;
const TimingCase kTimingCases[] = {
    {"PingPong", "pingpong", 0, 0, "", 0, Expect::Whole},
    {"PingPongLateStart", "pingpong-late-start", 0, 0, "", 0, Expect::Whole},
    {"SeparateClocksCaptureLater", "separate-clocks", 30, 0, "", 0, Expect::Whole},
    {"SeparateClocksCaptureEarlier", "separate-clocks", static_cast<DWORD>(-30), 0, "", 0,
     Expect::Whole},
    {"Lenient", "lenient", 0, 0, "", kLineDelay, Expect::Whole},
    {"LatePeriods", "late-period", 0, 80, "", 0, Expect::Gaps},
    {"HostBlocksTwoPeriods", "pingpong", 0, 0, "--stall-every 1", 0, Expect::Gaps},
    {"BusyMachine", "pingpong", 0, 0, "--load 2", 0, Expect::Counted},
};

INSTANTIATE_TEST_SUITE_P(Models, LoopbackTiming, testing::ValuesIn(kTimingCases),
                         kv::test::ByLabel());

// What the render endpoint played, from the virtual device's recording: the
// host's samples on top of each device container, every frame in order.
struct RenderCase {
    const char* label;
    const char* widths;
    std::size_t containerBytes;
    int rampBits;
};

class PlayedRamp : public KvhostOnVirtualDevice, public testing::WithParamInterface<RenderCase> {};

TEST_P(PlayedRamp, ReachesTheDeviceBitExactAndGapless) {
    const RenderCase& c = GetParam();
    const std::string recording = TempPath("kvhost_test_render.raw");
    DeleteFileA(recording.c_str());
    SetConfig("", "RecordFile", recording);
    SetConfig("Render", "Widths", c.widths);
    const ProgramRun run = KvhostWithoutGaps("play --ramp --seconds 1");
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.out.find("played a ramp on 2 channels")) << run.out;

    const std::string raw = ReadFileBytes(recording);
    DeleteFileA(recording.c_str());
    const std::size_t frameBytes = 2 * c.containerBytes;
    const std::size_t frames = raw.size() / frameBytes;
    ASSERT_GT(frames, 40000u);
    const SampleFormat container =
        SampleFormatOf(c.containerBytes == 2 ? ASIOSTInt16LSB : ASIOSTInt32LSB);
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<unsigned char> samples(frames * c.containerBytes);
        for (std::size_t f = 0; f < frames; ++f) {
            std::memcpy(&samples[f * c.containerBytes],
                        raw.data() + f * frameBytes + channel * c.containerBytes, c.containerBytes);
        }
        const RampAnalysis ramp =
            AnalyseRamp(container, samples.data(), frames, channel, c.rampBits);
        ASSERT_TRUE(ramp.found) << "channel " << channel;
        EXPECT_EQ(0u, ramp.firstRampFrame) << "channel " << channel;
        EXPECT_EQ(0u, ramp.rampFrameAtStart) << "channel " << channel;
        EXPECT_TRUE(ramp.Gapless())
            << "channel " << channel << ": " << ramp.lost << " lost, " << ramp.duplicated
            << " duplicated, " << ramp.changed << " changed, first at " << ramp.firstFaultFrame;
    }
}

const RenderCase kRenderCases[] = {
    {"Int16", "16/16", 2, 16},
    {"Int24In32", "24/32", 4, 24},
};

INSTANTIATE_TEST_SUITE_P(Widths, PlayedRamp, testing::ValuesIn(kRenderCases), kv::test::ByLabel());

TEST_F(KvhostOnVirtualDevice, RecordWritesAWavOfTheCapture) {
    const std::string wav = TempPath("kvhost_test_record.wav");
    DeleteFileA(wav.c_str());
    const ProgramRun run = Kvhost("record \"" + wav + "\" --seconds 1");
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    const std::string file = ReadFileBytes(wav);
    DeleteFileA(wav.c_str());
    ASSERT_GT(file.size(), 44u);
    EXPECT_EQ("RIFF", file.substr(0, 4));
    EXPECT_EQ("WAVE", file.substr(8, 4));
    // The default capture format: 16-bit stereo at 48000 Hz, plain PCM.
    EXPECT_EQ(2, file[22]);
    EXPECT_EQ(48000,
              static_cast<unsigned char>(file[24]) | (static_cast<unsigned char>(file[25]) << 8));
    const std::size_t data = file.size() - 44;
    EXPECT_EQ(0u, data % 4);
    EXPECT_GE(data / 4, 48000u) << "frames recorded";
}

TEST_F(KvhostOnVirtualDevice, InfoShowsChannelsTypesAndLatencies) {
    const ProgramRun run = Kvhost("info \"Korvan ASIO\"");
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.out.find("channels:     2 in, 2 out")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("latencies:    ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("out 0: HD Audio output 1")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("ASIOSTInt24LSB")) << run.out;
    // Every rate offered is one the driver opens, with its own size.
    EXPECT_NE(std::string::npos, run.out.find("per rate:")) << run.out;
    for (const char* rate :
         {"    44100 Hz: buffer ", "    96000 Hz: buffer ", "   192000 Hz: buffer "}) {
        EXPECT_NE(std::string::npos, run.out.find(rate)) << rate << "\n" << run.out;
    }
    EXPECT_EQ(std::string::npos, run.out.find("setSampleRate() gave")) << run.out;
}

// The user's "SafetyOffset" as info shows it: what the driver takes, and a
// value it does not take as it stands.
struct SafetyOffsetCase {
    const char* label;
    bool stored;
    DWORD value;
    const char* line;
};

class KvhostSafetyOffset : public KvhostOnVirtualDevice,
                           public testing::WithParamInterface<SafetyOffsetCase> {
protected:
    void TearDown() override {
        RegDeleteKeyValueA(HKEY_CURRENT_USER, kDriverSettingsKey, "SafetyOffset");
        KvhostOnVirtualDevice::TearDown();
    }
};

TEST_P(KvhostSafetyOffset, InfoSaysWhatTheDriverTakes) {
    const SafetyOffsetCase& c = GetParam();
    RegDeleteKeyValueA(HKEY_CURRENT_USER, kDriverSettingsKey, "SafetyOffset");
    if (c.stored) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetKeyValueA(HKEY_CURRENT_USER, kDriverSettingsKey, "SafetyOffset", REG_DWORD,
                                  &c.value, sizeof(c.value)));
    }
    const ProgramRun run = Kvhost("info \"Korvan ASIO\"");
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << run.out;
}

const SafetyOffsetCase kSafetyOffsetCases[] = {
    {"Absent", false, 0, "safety offset: 0 periods (SafetyOffset)"},
    {"Zero", true, 0, "safety offset: 0 periods (SafetyOffset)"},
    {"One", true, 1, "safety offset: 1 period (SafetyOffset)"},
    {"Unknown", true, 7, "safety offset: 0 periods (SafetyOffset is 7, read as 0)"},
};

INSTANTIATE_TEST_SUITE_P(Values, KvhostSafetyOffset, testing::ValuesIn(kSafetyOffsetCases),
                         kv::test::ByLabel());

TEST_F(KvhostOnVirtualDevice, LoopbackRunsAtTheRateItSets) {
    const ProgramRun run = KvhostWithoutGaps("loopback --seconds 1 --rate 96000 --loop-delay " +
                                             std::to_string(kLineDelay));
    ASSERT_EQ(0u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.out.find("stream:          96000 Hz")) << run.out;
    // At the new rate too, what the host is told is what it measures.
    EXPECT_NE(std::string::npos, run.out.find("), equal")) << run.out;
}

// Every failure names what failed, on stderr, with a non-zero exit code.
struct FailureCase {
    const char* label;
    const char* arguments;
    bool noEndpoints; // both virtual endpoints absent
    DWORD code;
    const char* message;
};

class KvhostFailures : public KvhostOnVirtualDevice,
                       public testing::WithParamInterface<FailureCase> {};

TEST_P(KvhostFailures, SayWhatFailed) {
    const FailureCase& c = GetParam();
    if (c.noEndpoints) {
        SetConfig("Render", "Present", DWORD{0});
        SetConfig("Capture", "Present", DWORD{0});
    }
    const ProgramRun run = Kvhost(c.arguments);
    EXPECT_EQ(c.code, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << Diagnose(run);
    EXPECT_EQ(std::string::npos, run.out.find("PASS")) << run.out;
}

const FailureCase kFailureCases[] = {
    {"UnknownDriver", "loopback --driver Nope", false, 1,
     "kvhost: no ASIO driver named \"Nope\" (installed: Korvan ASIO"},
    {"UsageError", "loopback --seconds soon", false, 2, "--seconds wants"},
    {"UnknownCommand", "dance", false, 2, "unknown command \"dance\""},
    // Whether init refuses or streaming never starts, the driver is named.
    {"NoEndpointsPlay", "play --seconds 1", true, 1, "kvhost: Korvan ASIO: "},
    {"NoEndpointsLoopback", "loopback --seconds 1", true, 1, "kvhost: Korvan ASIO: "},
    {"UnwritableWav", "record Z:\\no\\such\\dir\\x.wav --seconds 0.2", false, 1,
     "kvhost: cannot write"},
    {"RateNotOffered", "play --seconds 0.2 --rate 12345", false, 1,
     "kvhost: Korvan ASIO: setSampleRate() failed"},
};

INSTANTIATE_TEST_SUITE_P(Errors, KvhostFailures, testing::ValuesIn(kFailureCases),
                         kv::test::ByLabel());

TEST(KvhostWithoutDrivers, SaysNoneIsInstalled) {
    // Nothing registered in this test: the fixture's drivers are gone again.
    const ProgramRun run = Kvhost("loopback");
    EXPECT_EQ(1u, run.code) << Diagnose(run);
    EXPECT_NE(std::string::npos, run.err.find("kvhost: no ASIO driver is installed"))
        << Diagnose(run);
}

} // namespace
