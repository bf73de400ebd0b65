// The host tool's signals and checks, without a driver: the ramp must reveal
// every lost, repeated or altered frame at every sample width, and the
// loopback report must count them and the latency right.

#include "tests/support/case_label.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/options.h"
#include "tools/kvhost/ramp.h"
#include "tools/kvhost/sample_format.h"
#include "tools/kvhost/tone.h"
#include "tools/kvhost/wav_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const ASIOSampleType kTypes[] = {ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB};

std::uint32_t ReadLe32(const std::vector<unsigned char>& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint32_t ReadLe16(const std::vector<unsigned char>& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8);
}

TEST(SampleFormat, PacksLittleEndianAtTheTypesWidth) {
    const SampleFormat s24 = SampleFormatOf(ASIOSTInt24LSB);
    unsigned char buffer[7] = {0, 0, 0, 0, 0, 0, 0x77};
    WriteSample(s24, buffer, 0, 0x563412);
    WriteSample(s24, buffer, 1, 0xFFFFFFFFu); // -1: only 24 bits land
    const unsigned char expected[7] = {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0x77};
    EXPECT_EQ(0, std::memcmp(expected, buffer, sizeof(buffer)));
    EXPECT_EQ(0x563412u, ReadSample(s24, buffer, 0));
    EXPECT_EQ(0xFFFFFFu, ReadSample(s24, buffer, 1));

    EXPECT_EQ(2, SampleFormatOf(ASIOSTInt16LSB).bytes);
    EXPECT_EQ(4, SampleFormatOf(ASIOSTInt32LSB).bytes);
    EXPECT_EQ(0xFFFFFFFFu, SampleFormatOf(ASIOSTInt32LSB).Mask());
    // DSD and anything unknown are refused rather than filled as PCM.
    EXPECT_FALSE(SampleFormatOf(ASIOSTDSDInt8MSB1).Valid());
    EXPECT_FALSE(SampleFormatOf(ASIOSTLastEntry).Valid());
}

TEST(Ramp, ChannelsStartFarApartAndNeverOnSilence) {
    for (const ASIOSampleType type : kTypes) {
        const SampleFormat format = SampleFormatOf(type);
        for (int a = 0; a < 32; ++a) {
            EXPECT_NE(0u, RampStart(a, format)) << format.bits << " bits, channel " << a;
            for (int b = a + 1; b < 32; ++b) {
                // A swapped channel must look like a long jump, not a frame or two.
                const std::uint32_t ahead =
                    (RampStart(b, format) - RampStart(a, format)) & format.Mask();
                const std::uint32_t behind = (0u - ahead) & format.Mask();
                EXPECT_GT(ahead < behind ? ahead : behind, 256u)
                    << format.bits << " bits, channels " << a << " and " << b;
            }
        }
    }
}

TEST(Ramp, EveryValueOncePerPeriodAtSixteenBits) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    for (const int channel : {0, 5}) {
        std::vector<bool> seen(65536, false);
        for (std::uint64_t frame = 0; frame < 65536; ++frame) {
            const std::uint32_t value = RampValue(channel, frame, format);
            ASSERT_FALSE(seen[value]) << "channel " << channel << " frame " << frame;
            seen[value] = true;
            ASSERT_EQ(frame, RampFrameOf(channel, value, format));
        }
        EXPECT_EQ(RampValue(channel, 0, format), RampValue(channel, 65536, format));
    }
}

TEST(Ramp, MapsBackAcrossTheWrapAtEveryWidth) {
    for (const ASIOSampleType type : kTypes) {
        const SampleFormat format = SampleFormatOf(type);
        for (const int channel : {0, 7, 31}) {
            const std::uint64_t zero = RampFrameOf(channel, 0, format);
            EXPECT_EQ(0u, RampValue(channel, zero, format));
            for (std::uint64_t frame = zero - 3; frame != zero + 3; ++frame) {
                EXPECT_EQ(static_cast<std::uint32_t>(frame) & format.Mask(),
                          RampFrameOf(channel, RampValue(channel, frame, format), format))
                    << format.bits << " bits, channel " << channel;
            }
        }
    }
}

// One captured channel: `delay` frames of silence, then ramp frames from
// `first` on, then the fault.
enum class Fault { None, DropFrame, DuplicateFrame, ChangeSample, DropPeriod, RepeatPeriod };

struct RampCase {
    const char* label;
    Fault fault;
    std::size_t delay;
    std::uint64_t lost, duplicated, changed;
};

const RampCase kRampCases[] = {
    {"Perfect", Fault::None, 0, 0, 0, 0},
    {"Delayed", Fault::None, 1234, 0, 0, 0},
    {"DroppedFrame", Fault::DropFrame, 17, 1, 0, 0},
    {"DuplicatedFrame", Fault::DuplicateFrame, 17, 0, 1, 0},
    {"ChangedSample", Fault::ChangeSample, 17, 0, 0, 1},
    {"DroppedPeriod", Fault::DropPeriod, 17, 480, 0, 0},
    {"RepeatedPeriod", Fault::RepeatPeriod, 17, 0, 480, 0},
};

struct RampParam {
    std::string label;
    ASIOSampleType type;
    RampCase fault;
};

std::vector<RampParam> RampParams() {
    std::vector<RampParam> params;
    for (const ASIOSampleType type : kTypes) {
        for (const RampCase& c : kRampCases) {
            params.push_back(
                {std::string(c.label) + "_" + std::to_string(SampleFormatOf(type).bits) + "bit",
                 type, c});
        }
    }
    return params;
}

class RampAnalysisCase : public testing::TestWithParam<RampParam> {};

TEST_P(RampAnalysisCase, CountsWhatHappenedToTheFrames) {
    const RampParam& p = GetParam();
    const SampleFormat format = SampleFormatOf(p.type);
    const auto bytes = static_cast<std::size_t>(format.bytes);
    constexpr int kChannel = 3;
    constexpr std::size_t kFrames = 4000;
    constexpr std::size_t kFaultAt = 2000; // ramp frame where the fault sits
    // The ramp crosses its wrap-around inside the window, at every width.
    const std::uint64_t first =
        std::uint64_t{RampFrameOf(kChannel, 0, format)} + 0x100000000ull - 1000;

    std::vector<unsigned char> ramp(kFrames * bytes);
    FillRamp(format, ramp.data(), kChannel, first, kFrames);
    const auto at = ramp.begin() + static_cast<std::ptrdiff_t>(kFaultAt * bytes);
    switch (p.fault.fault) {
    case Fault::None:
        break;
    case Fault::DropFrame:
        ramp.erase(at, at + static_cast<std::ptrdiff_t>(bytes));
        break;
    case Fault::DuplicateFrame:
        ramp.insert(at, at - static_cast<std::ptrdiff_t>(bytes), at);
        break;
    case Fault::ChangeSample:
        // The top byte, so that it shows at every width.
        at[static_cast<std::ptrdiff_t>(bytes) - 1] ^= 0x40;
        break;
    case Fault::DropPeriod:
        ramp.erase(at, at + static_cast<std::ptrdiff_t>(480 * bytes));
        break;
    case Fault::RepeatPeriod: {
        const std::vector<unsigned char> period(at - static_cast<std::ptrdiff_t>(480 * bytes), at);
        ramp.insert(at, period.begin(), period.end());
        break;
    }
    }
    std::vector<unsigned char> captured(p.fault.delay * bytes, 0);
    captured.insert(captured.end(), ramp.begin(), ramp.end());
    const std::size_t frames = captured.size() / bytes;

    const RampAnalysis result = AnalyseRamp(format, captured.data(), frames, kChannel);
    ASSERT_TRUE(result.found);
    EXPECT_EQ(p.fault.delay, result.firstRampFrame);
    EXPECT_EQ(static_cast<std::uint32_t>(first) & format.Mask(), result.rampFrameAtStart);
    EXPECT_EQ(static_cast<std::int64_t>((p.fault.delay - first) & format.Mask()),
              result.latencyFrames);
    EXPECT_EQ(frames - p.fault.delay, result.framesChecked);
    EXPECT_EQ(p.fault.lost, result.lost);
    EXPECT_EQ(p.fault.duplicated, result.duplicated);
    EXPECT_EQ(p.fault.changed, result.changed);
    const bool clean = p.fault.fault == Fault::None;
    EXPECT_EQ(clean, result.Gapless());
    EXPECT_EQ(clean ? -1 : static_cast<std::int64_t>(p.fault.delay + kFaultAt),
              result.firstFaultFrame);
}

INSTANTIATE_TEST_SUITE_P(Types, RampAnalysisCase, testing::ValuesIn(RampParams()),
                         kv::test::ByLabel());

TEST(RampAnalysis, LatencyComesFromTheFirstRampFrameFoundEvenWhenTheStartIsLost) {
    // The first 100 ramp frames never arrived: the latency is still the
    // distance between where a frame was written and where it was read.
    const SampleFormat format = SampleFormatOf(ASIOSTInt24LSB);
    std::vector<unsigned char> captured(300 * 3, 0);
    std::vector<unsigned char> ramp(500 * 3);
    FillRamp(format, ramp.data(), 0, 100, 500);
    captured.insert(captured.end(), ramp.begin(), ramp.end());
    const RampAnalysis result = AnalyseRamp(format, captured.data(), 800, 0);
    ASSERT_TRUE(result.found);
    EXPECT_EQ(300u, result.firstRampFrame);
    EXPECT_EQ(200, result.latencyFrames);
    EXPECT_TRUE(result.Gapless());
}

TEST(RampAnalysis, FindsNoRampInSilenceNoiseOrAnotherChannel) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    std::vector<unsigned char> silence(1000 * 2, 0);
    EXPECT_FALSE(AnalyseRamp(format, silence.data(), 1000, 0).found);

    std::vector<unsigned char> noise(1000 * 2);
    std::uint32_t state = 12345;
    for (unsigned char& b : noise) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    EXPECT_FALSE(AnalyseRamp(format, noise.data(), 1000, 0).found);

    // Channel 0's ramp read where channel 1's belongs: a swap must not pass.
    std::vector<unsigned char> other(1000 * 2);
    FillRamp(format, other.data(), 0, 0, 1000);
    EXPECT_FALSE(AnalyseRamp(format, other.data(), 1000, 1).found);
}

TEST(RampAnalysis, TakesAShortRunOnlyWhereTheCaptureEnds) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt32LSB);
    std::vector<unsigned char> captured(10 * 4, 0);
    FillRamp(format, captured.data() + 8 * 4, 0, 0, 2);
    const RampAnalysis twoAtEnd = AnalyseRamp(format, captured.data(), 10, 0);
    ASSERT_TRUE(twoAtEnd.found);
    EXPECT_EQ(8u, twoAtEnd.firstRampFrame);

    std::vector<unsigned char> lone(10 * 4, 0);
    FillRamp(format, lone.data() + 9 * 4, 0, 0, 1);
    EXPECT_FALSE(AnalyseRamp(format, lone.data(), 10, 0).found);
}

TEST(RampAnalysis, SilenceInsertedMidStreamIsNeverClean) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    std::vector<unsigned char> captured(2000 * 2);
    FillRamp(format, captured.data(), 0, 0, 2000);
    captured.insert(captured.begin() + 1000 * 2, 96 * 2, 0);
    const RampAnalysis result = AnalyseRamp(format, captured.data(), 2096, 0);
    EXPECT_FALSE(result.Gapless());
    EXPECT_EQ(96u, result.changed);
    EXPECT_EQ(96u, result.duplicated);
    EXPECT_EQ(0u, result.lost);
}

TEST(RampAnalysis, ANarrowerRampSurvivesTheTopBitsOfAWiderType) {
    // 24-bit output into a 16-bit input that keeps the top bits, and the
    // reverse, where the input's low byte must stay zero.
    const SampleFormat s16 = SampleFormatOf(ASIOSTInt16LSB);
    const SampleFormat s24 = SampleFormatOf(ASIOSTInt24LSB);
    constexpr std::size_t kFrames = 70000; // past one 16-bit period
    std::vector<unsigned char> out24(kFrames * 3);
    FillRamp(s24, out24.data(), 1, 0, kFrames, 16);
    std::vector<unsigned char> in16(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        WriteSample(s16, in16.data(), i, ReadSample(s24, out24.data(), i) >> 8);
    }
    const RampAnalysis narrowed = AnalyseRamp(s16, in16.data(), kFrames, 1);
    EXPECT_TRUE(narrowed.Gapless());
    EXPECT_EQ(kFrames, narrowed.framesChecked);
    // Read as a full 24-bit ramp it is nothing.
    EXPECT_FALSE(AnalyseRamp(s24, out24.data(), kFrames, 1).found);

    std::vector<unsigned char> widened = out24;
    EXPECT_TRUE(AnalyseRamp(s24, widened.data(), kFrames, 1, 16).Gapless());
    widened[500 * 3] ^= 0x01; // a low bit the 16-bit ramp never sets
    const RampAnalysis dirty = AnalyseRamp(s24, widened.data(), kFrames, 1, 16);
    EXPECT_EQ(1u, dirty.changed);
    EXPECT_EQ(500, dirty.firstFaultFrame);
}

// Buffer switches at 480 frames and 48 kHz: 10 ms apart.
struct SwitchCase {
    const char* label;
    std::vector<SwitchRecord> records;
    std::uint64_t missed, late, outOfTurn, stalled;
};

std::vector<SwitchRecord> Regular(int count) {
    std::vector<SwitchRecord> records;
    for (int i = 0; i < count; ++i) {
        records.push_back({0.01 * i, i % 2, true, 480 * i});
    }
    return records;
}

std::vector<SwitchCase> SwitchCases() {
    std::vector<SwitchCase> cases;
    cases.push_back({"Regular", Regular(10), 0, 0, 0, 0});

    auto missed = Regular(10);
    for (std::size_t i = 5; i < missed.size(); ++i) {
        missed[i].seconds += 0.01;
        missed[i].samplePosition += 480;
    }
    cases.push_back({"OneMissed", missed, 1, 0, 0, 0});

    auto late = Regular(10);
    late[5].seconds += 0.008;
    cases.push_back({"OneLate", late, 0, 1, 0, 0});

    auto slightlyLate = Regular(10);
    slightlyLate[5].seconds += 0.004;
    cases.push_back({"JitterIsNotLate", slightlyLate, 0, 0, 0, 0});

    auto sameHalf = Regular(10);
    sameHalf[4].index = sameHalf[3].index;
    cases.push_back({"SameHalfTwice", sameHalf, 0, 0, 2, 0});

    auto stuck = Regular(10);
    stuck[6].samplePosition = stuck[5].samplePosition;
    stuck[7].samplePosition = stuck[5].samplePosition + 480;
    stuck[8].samplePosition = stuck[7].samplePosition + 480;
    stuck[9].samplePosition = stuck[8].samplePosition + 480;
    cases.push_back({"PositionStalled", stuck, 0, 0, 0, 1});

    // Without positions a long gap can only be called late.
    auto noPosition = Regular(10);
    for (SwitchRecord& record : noPosition) {
        record.positionValid = false;
    }
    for (std::size_t i = 5; i < noPosition.size(); ++i) {
        noPosition[i].seconds += 0.01;
    }
    cases.push_back({"GapWithoutPositions", noPosition, 0, 1, 0, 0});
    return cases;
}

class SwitchAnalysisCase : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchAnalysisCase, CountsMissedLateAndOutOfTurn) {
    const SwitchCase& c = GetParam();
    const SwitchAnalysis result = AnalyseSwitches(c.records, 480, 48000.0);
    EXPECT_EQ(c.records.size(), result.switches);
    EXPECT_EQ(c.missed, result.missed);
    EXPECT_EQ(c.late, result.late);
    EXPECT_EQ(c.outOfTurn, result.indexOutOfTurn);
    EXPECT_EQ(c.stalled, result.positionStalled);
}

INSTANTIATE_TEST_SUITE_P(Timing, SwitchAnalysisCase, testing::ValuesIn(SwitchCases()),
                         kv::test::ByLabel());

TEST(Latency, MatchesWithinOnePeriodOfInputPlusOutput) {
    EXPECT_TRUE(LatencyMatches(1440, 480, 960, 480));
    EXPECT_TRUE(LatencyMatches(1920, 480, 960, 480));
    EXPECT_TRUE(LatencyMatches(960, 480, 960, 480));
    EXPECT_FALSE(LatencyMatches(1921, 480, 960, 480));
    EXPECT_FALSE(LatencyMatches(959, 480, 960, 480));
}

TEST(Tone, StaysInLevelAndContinuesAcrossBuffers) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    const Tone tone{12000.0, 48000.0, 0.5};
    // A quarter of the rate: 0, +A, 0, -A exactly.
    EXPECT_EQ(0u, tone.Value(0, format));
    EXPECT_EQ(16384u, tone.Value(1, format));
    EXPECT_EQ(0u, tone.Value(2, format));
    EXPECT_EQ((0u - 16384u) & 0xFFFFu, tone.Value(3, format));

    const Tone a{997.0, 48000.0, 0.1};
    std::vector<unsigned char> whole(200 * 2), parts(200 * 2);
    FillTone(a, format, whole.data(), 1000, 200);
    FillTone(a, format, parts.data(), 1000, 80);
    FillTone(a, format, parts.data() + 80 * 2, 1080, 120);
    EXPECT_EQ(whole, parts);
}

TEST(Wav, SixteenBitStereoIsPlainPcmInterleaved) {
    const std::uint16_t left[] = {0x0102, 0x0304};
    const std::uint16_t right[] = {0x0506, 0x0708};
    const auto file = BuildWav({2, 48000, SampleFormatOf(ASIOSTInt16LSB)}, {left, right}, 2);
    ASSERT_EQ(44u + 8u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    EXPECT_EQ(file.size() - 8, ReadLe32(file, 4));
    EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(16u, ReadLe32(file, 16));
    EXPECT_EQ(1u, ReadLe16(file, 20));      // PCM
    EXPECT_EQ(2u, ReadLe16(file, 22));      // channels
    EXPECT_EQ(48000u, ReadLe32(file, 24));  // rate
    EXPECT_EQ(192000u, ReadLe32(file, 28)); // bytes per second
    EXPECT_EQ(4u, ReadLe16(file, 32));      // block align
    EXPECT_EQ(16u, ReadLe16(file, 34));
    EXPECT_EQ(0, std::memcmp(file.data() + 36, "data", 4));
    EXPECT_EQ(8u, ReadLe32(file, 40));
    const unsigned char frames[] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x08, 0x07};
    EXPECT_EQ(0, std::memcmp(file.data() + 44, frames, sizeof(frames)));
}

TEST(Wav, TwentyFourBitIsExtensibleAndPadsAnOddChunk) {
    const unsigned char mono[] = {0x11, 0x22, 0x33};
    const auto file = BuildWav({1, 44100, SampleFormatOf(ASIOSTInt24LSB)}, {mono}, 1);
    // 12 + 8 + 40 + 8 + 3 data bytes + 1 pad byte.
    ASSERT_EQ(72u, file.size());
    EXPECT_EQ(64u, ReadLe32(file, 4));
    EXPECT_EQ(40u, ReadLe32(file, 16));
    EXPECT_EQ(0xFFFEu, ReadLe16(file, 20));
    EXPECT_EQ(3u, ReadLe16(file, 32));  // block align
    EXPECT_EQ(24u, ReadLe16(file, 34)); // container bits
    EXPECT_EQ(22u, ReadLe16(file, 36));
    EXPECT_EQ(24u, ReadLe16(file, 38)); // valid bits
    EXPECT_EQ(1u, ReadLe32(file, 40));  // channel mask
    EXPECT_EQ(0, std::memcmp(file.data() + 60, "data", 4));
    EXPECT_EQ(3u, ReadLe32(file, 64)); // the chunk size leaves the pad out
    EXPECT_EQ(0x11, file[68]);
    EXPECT_EQ(0x33, file[70]);
    EXPECT_EQ(0, file[71]);
}

TEST(Wav, RefusesWhatItCannotDescribe) {
    const std::uint32_t sample = 0;
    const SampleFormat s32 = SampleFormatOf(ASIOSTInt32LSB);
    // Beyond RIFF's 32-bit sizes: refused before anything is read or allocated.
    EXPECT_TRUE(BuildWav({2, 48000, s32}, {&sample, &sample}, std::size_t{1} << 29).empty());
    EXPECT_TRUE(BuildWav({2, 48000, s32}, {&sample}, 1).empty());
    EXPECT_TRUE(BuildWav({1, 48000, SampleFormatOf(ASIOSTDSDInt8MSB1)}, {&sample}, 1).empty());
    EXPECT_TRUE(BuildWav({1, 0, s32}, {&sample}, 1).empty());
}

struct OptionsCase {
    const char* label;
    std::vector<const char*> args;
    Command command; // None: an error is expected
    const char* errorPart;
};

const OptionsCase kOptionsCases[] = {
    {"List", {"list"}, Command::List, ""},
    {"InfoWithName", {"info", "Korvan ASIO"}, Command::Info, ""},
    {"LoopbackWithEverything",
     {"loopback", "--driver", "Korvan ASIO", "--seconds", "2.5", "--channels", "2"},
     Command::Loopback,
     ""},
    {"PlayRamp", {"play", "--ramp", "--seconds", "1"}, Command::Play, ""},
    {"RecordFile", {"record", "out.wav"}, Command::Record, ""},
    {"NoCommand", {}, Command::None, "no command"},
    {"UnknownCommand", {"dance"}, Command::None, "unknown command"},
    {"RecordWithoutFile", {"record", "--seconds", "1"}, Command::None, "WAV file"},
    {"SecondsNotANumber", {"play", "--seconds", "five"}, Command::None, "--seconds"},
    {"SecondsZero", {"loopback", "--seconds", "0"}, Command::None, "--seconds"},
    {"ChannelsFraction", {"loopback", "--channels", "1.5"}, Command::None, "--channels"},
    {"DriverWithoutName", {"play", "--driver"}, Command::None, "--driver needs"},
    {"ToneOnLoopback", {"loopback", "--tone", "440"}, Command::None, "unknown option"},
    {"StrayArgument", {"loopback", "extra"}, Command::None, "unexpected"},
    {"LoopDelay", {"loopback", "--loop-delay", "2048"}, Command::Loopback, ""},
    {"LoopDelayNegative", {"loopback", "--loop-delay", "-1"}, Command::None, "--loop-delay"},
    {"LoopDelayOnPlay", {"play", "--loop-delay", "10"}, Command::None, "unknown option"},
};

class OptionsParse : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsParse, AcceptsOrNamesTheProblem) {
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv{"kvhost"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Options options = ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.command, options.command);
    EXPECT_EQ(c.command != Command::None, options.Ok()) << options.error;
    EXPECT_NE(std::string::npos, options.error.find(c.errorPart)) << options.error;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, OptionsParse, testing::ValuesIn(kOptionsCases),
                         kv::test::ByLabel());

TEST(OptionsParse, KeepsTheValuesGiven) {
    const char* argv[] = {"kvhost", "play",       "--driver", "X",         "--tone",
                          "440",    "--channels", "1",        "--seconds", "0.5"};
    const Options options = ParseOptions(10, argv);
    ASSERT_TRUE(options.Ok()) << options.error;
    EXPECT_EQ("X", options.driver);
    EXPECT_EQ(Signal::Tone, options.signal);
    EXPECT_DOUBLE_EQ(440.0, options.frequency);
    EXPECT_EQ(1, options.channels);
    EXPECT_DOUBLE_EQ(0.5, options.seconds);
}

} // namespace
