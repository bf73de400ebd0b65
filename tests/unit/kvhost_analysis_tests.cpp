// The host tool's signals and checks, without a driver: the ramp must reveal
// every lost, repeated or altered frame at every sample width, and the
// loopback report must count them, the latency and the gaps right on the
// timeline of a host that follows the sample position.

#include "tests/support/case_label.h"
#include "tools/kvhost/loopback_analysis.h"
#include "tools/kvhost/options.h"
#include "tools/kvhost/ramp.h"
#include "tools/kvhost/sample_format.h"
#include "tools/kvhost/switch_analysis.h"
#include "tools/kvhost/timeline.h"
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

// Switch i, 10 ms apart at 480 frames and 48 kHz, handed with `position`.
SwitchRecord Switch(int i, std::int64_t position) {
    SwitchRecord record;
    record.seconds = 0.01 * i;
    record.index = i % 2;
    record.positionValid = true;
    record.samplePosition = record.position = position;
    record.inputStored = true;
    return record;
}

TEST(PositionSet, MergesSpansInAnyOrder) {
    PositionSet set;
    set.Add(100, 200);
    set.Add(300, 400);
    set.Add(0, 50);
    set.Add(200, 250); // touches the first: one span
    ASSERT_EQ(3u, set.Spans().size());
    EXPECT_EQ(100, set.Spans()[1].start);
    EXPECT_EQ(250, set.Spans()[1].end);
    set.Add(40, 310); // bridges all three
    ASSERT_EQ(1u, set.Spans().size());
    EXPECT_EQ(0, set.First());
    EXPECT_EQ(400, set.End());
    EXPECT_TRUE(set.Contains(0));
    EXPECT_TRUE(set.Contains(399));
    EXPECT_FALSE(set.Contains(400));
    EXPECT_FALSE(set.Contains(-1));

    PositionSet holes;
    holes.Add(0, 10);
    holes.Add(20, 30);
    EXPECT_FALSE(holes.Contains(15));
    EXPECT_EQ(15, holes.CountIn(5, 100));
    EXPECT_EQ(0, holes.CountIn(10, 20));
}

// A loopback on a host that follows the position: 150 switches of 480
// frames (past the 16-bit ramp's wrap), and a device that hands back what
// was written at output position q at input position q + kLoopLatency.
constexpr std::int32_t kPeriod = 480;
constexpr std::int64_t kLoopLatency = 1234;
constexpr int kLoopSwitches = 150;
constexpr int kLoopChannel = 1;
constexpr std::size_t kJumpAt = 40;                           // the switch whose position jumps
constexpr std::int64_t kSkipFrom = 40 * kPeriod;              // first position never handed
constexpr std::int64_t kSkipImage = kSkipFrom + kLoopLatency; // where it comes back
constexpr std::int64_t kDamageAt = 30000;                     // input position of a damaged frame

enum class Damage {
    None,
    LoseStart,         // the device never played the first period
    LoseFrame,         // one frame gone, the rest one frame earlier
    DuplicateFrame,    // one frame twice, the rest one frame later
    DuplicateThenLose, // and 10000 frames on, one lost again
    ChangeSample,
    InputHole,    // one input half not kept: noise there, never read
    HoleOverSkip, // the halves where the skipped audio comes back not kept
    // The host blocked in the switch before the jump, past that half's
    // deadline; the device played it as the case says, or (Dropped) not.
    HostLate,
    HostLateDropped,
};

struct TimelineCase {
    const char* label;
    int jumpPeriods; // at switch kJumpAt; 0: none
    // Output positions from `driftFrom` (to `driftTo`, 0: the end) the device
    // plays `drift` frames later than the position says: a driver that
    // miscounted what it lost, or played a late half late.
    std::int64_t driftFrom, driftTo, drift;
    Damage damage;
    // What the analysis must find.
    std::uint64_t lostAtStart, lost, duplicated, changed;
    std::size_t gaps;
    std::int64_t skippedFrames; // in all gaps
    bool resumed;               // every gap right again at the latency
    std::int64_t elsewhere;     // whole inside the gap this far off it, 0: never
    std::int64_t firstFault;    // input position, -1: none
    bool whole;
};

const TimelineCase kTimelineCases[] = {
    {"Clean", 0, 0, 0, 0, Damage::None, 0, 0, 0, 0, 0, 0, true, 0, -1, true},
    {"StartMissingFirstPeriod", 0, 0, 0, 0, Damage::LoseStart, 480, 0, 0, 0, 0, 0, true, 0, -1,
     false},
    // A gap done right: the position jumps, the skipped frames come back as
    // silence, and the ramp goes on at the same latency.
    {"GapOfOnePeriod", 1, 0, 0, 0, Damage::None, 0, 0, 0, 0, 1, 480, true, 0, -1, true},
    {"GapOfTwoPeriods", 2, 0, 0, 0, Damage::None, 0, 0, 0, 0, 1, 960, true, 0, -1, true},
    // Done wrong: a period more of silence, and the ramp a period late from
    // then on.
    {"GapThatDrifts", 1, kSkipFrom, 0, 480, Damage::None, 0, 0, 480, 480, 1, 480, false, 480,
     kSkipImage + 480, false},
    // The position jumped but nothing was lost: the ramp comes early.
    {"JumpWithoutLoss", 1, kSkipFrom, 0, -480, Damage::None, 0, 0, 0, 0, 1, 480, false, -480,
     kSkipImage, false},
    // The half handed before the jump played a period late, where the
    // skipped audio belonged, and left silence in its own place: one gap,
    // after which the ramp is back, but damaged.
    {"HalfPlayedLateBeforeTheJump", 1, kSkipFrom - 480, kSkipFrom, 480, Damage::None, 0, 0, 480,
     480, 1, 480, true, 480, kSkipImage - 480, false},
    // The same half, when the host was late with it: its silence is the
    // host's own doing, its coming late still the driver's.
    {"StalledHalfPlayedLate", 1, kSkipFrom - 480, kSkipFrom, 480, Damage::HostLate, 0, 0, 480, 0, 1,
     480, true, 480, kSkipImage, false},
    {"StalledHalfDropped", 1, 0, 0, 0, Damage::HostLateDropped, 0, 0, 0, 0, 1, 480, true, 0, -1,
     true},
    {"LostFrame", 0, 0, 0, 0, Damage::LoseFrame, 0, 1, 0, 0, 1, 0, false, -1, kDamageAt, false},
    {"DuplicatedFrame", 0, 0, 0, 0, Damage::DuplicateFrame, 0, 0, 1, 0, 1, 0, false, 1, kDamageAt,
     false},
    // One frame late and one early again: the latency came back.
    {"DuplicatedThenLost", 0, 0, 0, 0, Damage::DuplicateThenLose, 0, 1, 1, 0, 1, 0, true, 1,
     kDamageAt, false},
    {"ChangedSample", 0, 0, 0, 0, Damage::ChangeSample, 0, 0, 0, 1, 1, 0, true, 0, kDamageAt,
     false},
    {"InputHole", 0, 0, 0, 0, Damage::InputHole, 0, 0, 0, 0, 0, 0, true, 0, -1, true},
    // Nobody heard the silence, but the position skipped: still one gap.
    {"SkipUnderAnInputHole", 1, 0, 0, 0, Damage::HoleOverSkip, 0, 0, 0, 0, 1, 480, true, 0, -1,
     true},
};

struct Loop {
    std::vector<SwitchRecord> records;
    std::vector<unsigned char> captured; // 16-bit, input position 0 first
    std::size_t frames = 0;
};

Loop BuildLoop(const TimelineCase& c) {
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    Loop loop;
    std::int64_t position = 0;
    for (int k = 0; k < kLoopSwitches; ++k) {
        if (static_cast<std::size_t>(k) == kJumpAt) {
            position += std::int64_t{c.jumpPeriods} * kPeriod;
        }
        loop.records.push_back(Switch(k, position));
        position += kPeriod;
    }
    loop.frames = static_cast<std::size_t>(position);

    // heard[p]: the output position whose frame input position p holds.
    std::vector<std::int64_t> heard(loop.frames, -1);
    for (const SwitchRecord& record : loop.records) {
        for (std::int64_t q = record.position; q < record.position + kPeriod; ++q) {
            const bool drifts =
                c.drift != 0 && q >= c.driftFrom && (c.driftTo == 0 || q < c.driftTo);
            const std::int64_t p = q + kLoopLatency + (drifts ? c.drift : 0);
            if (p < static_cast<std::int64_t>(loop.frames)) {
                heard[static_cast<std::size_t>(p)] = q;
            }
        }
    }
    const auto lose = [&heard](std::int64_t at) {
        heard.erase(heard.begin() + at);
        heard.push_back(heard.back() + 1);
    };
    const auto duplicate = [&heard](std::int64_t at) {
        heard.insert(heard.begin() + at, heard[static_cast<std::size_t>(at - 1)]);
        heard.pop_back();
    };
    switch (c.damage) {
    case Damage::LoseStart:
        for (std::int64_t& q : heard) {
            q = q < kPeriod ? -1 : q;
        }
        break;
    case Damage::HostLateDropped:
        for (std::int64_t& q : heard) {
            q = q >= kSkipFrom - kPeriod && q < kSkipFrom ? -1 : q;
        }
        [[fallthrough]];
    case Damage::HostLate:
        loop.records[kJumpAt - 1].stalled = true;
        break;
    case Damage::LoseFrame:
        lose(kDamageAt);
        break;
    case Damage::DuplicateFrame:
        duplicate(kDamageAt);
        break;
    case Damage::DuplicateThenLose:
        duplicate(kDamageAt);
        lose(kDamageAt + 10000);
        break;
    default:
        break;
    }

    loop.captured.assign(loop.frames * 2, 0);
    for (std::size_t p = 0; p < loop.frames; ++p) {
        if (heard[p] >= 0) {
            WriteSample(format, loop.captured.data(), p,
                        RampValue(kLoopChannel, static_cast<std::uint64_t>(heard[p]), format));
        }
    }
    if (c.damage == Damage::ChangeSample) {
        loop.captured[kDamageAt * 2 + 1] ^= 0x40;
    }
    // Halves not kept hold noise that must never be read.
    const auto notKept = [&loop](std::int64_t from, std::int64_t to) {
        for (SwitchRecord& record : loop.records) {
            if (record.position < to && record.position + kPeriod > from) {
                record.inputStored = false;
                for (std::int64_t p = record.position; p < record.position + kPeriod; ++p) {
                    loop.captured[static_cast<std::size_t>(p) * 2] = 0x5A;
                }
            }
        }
    };
    if (c.damage == Damage::InputHole) {
        notKept(60 * kPeriod, 61 * kPeriod);
    } else if (c.damage == Damage::HoleOverSkip) {
        notKept(kSkipImage, kSkipImage + kPeriod);
    }
    return loop;
}

class TimelineAnalysisCase : public testing::TestWithParam<TimelineCase> {};

TEST_P(TimelineAnalysisCase, FindsTheStartTheLatencyAndEveryGap) {
    const TimelineCase& c = GetParam();
    const Loop loop = BuildLoop(c);
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    const Timeline timeline = TimelineOf(loop.records, kPeriod);
    const TimelineRampAnalysis result =
        AnalyseTimelineRamp(format, loop.captured.data(), loop.frames, timeline, kLoopChannel);

    ASSERT_TRUE(result.found);
    EXPECT_EQ(0u, result.firstWrittenFrame);
    EXPECT_EQ(c.lostAtStart, result.lostAtStart);
    EXPECT_EQ(c.lostAtStart, result.firstHeardFrame);
    EXPECT_EQ(kLoopLatency, result.latencyFrames);
    EXPECT_EQ(c.lost, result.lost);
    EXPECT_EQ(c.duplicated, result.duplicated);
    EXPECT_EQ(c.changed, result.changed);
    EXPECT_EQ(c.firstFault, result.firstFaultPosition);
    ASSERT_EQ(c.gaps, result.gaps.size());
    std::int64_t skipped = 0;
    for (const RampGap& gap : result.gaps) {
        EXPECT_EQ(c.resumed, gap.resumed) << "gap at " << gap.position;
        EXPECT_EQ(c.elsewhere != 0, gap.wholeElsewhere) << "gap at " << gap.position;
        if (gap.wholeElsewhere) {
            EXPECT_EQ(kLoopLatency + c.elsewhere, gap.latencyElsewhere);
        }
        skipped += gap.skippedFrames;
    }
    EXPECT_EQ(c.skippedFrames, skipped);
    // A gap that never came back at the latency went on at another.
    EXPECT_EQ(c.resumed ? 0u : c.gaps, result.GapsOffLatency());
    if (c.jumpPeriods != 0 && !result.gaps.empty()) {
        // Where the skipped audio comes back, or the late half or a fault
        // before it.
        const bool late = c.damage == Damage::HostLate || c.damage == Damage::HostLateDropped;
        const std::int64_t begins = late ? kSkipImage - kPeriod
                                    : c.firstFault >= 0 && c.firstFault < kSkipImage ? c.firstFault
                                                                                     : kSkipImage;
        EXPECT_EQ(begins, result.gaps[0].position);
    }
    EXPECT_EQ(c.whole, result.Whole());
}

INSTANTIATE_TEST_SUITE_P(Loops, TimelineAnalysisCase, testing::ValuesIn(kTimelineCases),
                         kv::test::ByLabel());

TEST(TimelineAnalysis, ChecksOnlyTheHalvesKept) {
    TimelineCase clean = kTimelineCases[0];
    const Loop whole = BuildLoop(clean);
    clean.damage = Damage::InputHole;
    const Loop holed = BuildLoop(clean);
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    const auto checked = [&format](const Loop& loop) {
        return AnalyseTimelineRamp(format, loop.captured.data(), loop.frames,
                                   TimelineOf(loop.records, kPeriod), kLoopChannel)
            .framesChecked;
    };
    EXPECT_EQ(whole.frames - kLoopLatency, checked(whole));
    EXPECT_EQ(checked(whole) - kPeriod, checked(holed));
}

TEST(TimelineAnalysis, AGapAtTheEndIsCountedButNotJudged) {
    // The position jumps at the last switch: the silence comes back, the
    // ramp does not before the capture ends.
    Loop loop;
    const SampleFormat format = SampleFormatOf(ASIOSTInt16LSB);
    std::int64_t position = 0;
    for (int k = 0; k < 10; ++k) {
        position += k == 9 ? kPeriod : 0;
        loop.records.push_back(Switch(k, position));
        position += kPeriod;
    }
    loop.frames = static_cast<std::size_t>(position);
    loop.captured.assign(loop.frames * 2, 0);
    for (const SwitchRecord& record : loop.records) {
        for (std::int64_t q = record.position; q < record.position + kPeriod; ++q) {
            if (q + 500 < position) {
                WriteSample(format, loop.captured.data(), static_cast<std::size_t>(q + 500),
                            RampValue(0, static_cast<std::uint64_t>(q), format));
            }
        }
    }
    const TimelineRampAnalysis result = AnalyseTimelineRamp(
        format, loop.captured.data(), loop.frames, TimelineOf(loop.records, kPeriod), 0);
    ASSERT_EQ(1u, result.gaps.size());
    EXPECT_FALSE(result.gaps[0].resumed);
    EXPECT_EQ(0u, result.GapsOffLatency());
    EXPECT_TRUE(result.Whole());
}

// Buffer switches at 480 frames and 48 kHz: 10 ms apart.
struct SwitchCase {
    const char* label;
    std::vector<SwitchRecord> records;
    std::uint64_t missed, jumps, late, outOfTurn, stalled;
};

std::vector<SwitchRecord> Regular(int count) {
    std::vector<SwitchRecord> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(Switch(i, 480 * i));
    }
    return records;
}

// From switch `at` on, positions `periods` periods further and arrivals as
// much later: the driver lost them and said so.
void Jump(std::vector<SwitchRecord>& records, std::size_t at, int periods) {
    for (std::size_t i = at; i < records.size(); ++i) {
        records[i].seconds += 0.01 * periods;
        records[i].samplePosition += 480 * periods;
        records[i].position += 480 * periods;
    }
}

// However late the ramp comes back, from the first period to the last few
// frames of the run, and however much of its start was lost, it is found
// and the latency is measured; an input of silence or noise has none.
struct LatencyCase {
    const char* label;
    std::int64_t latency;
    std::int64_t lostAtStart; // frames written before the first one heard
    bool noiseBefore;         // the input is noise, not silence, before the ramp
};

const LatencyCase kLatencyCases[] = {
    {"None", 0, 0, false},
    {"OneFrame", 1, 0, false},
    {"AServersRoundTrip", 2725, 155, false},
    {"HalfTheRun", 36000, 0, false},
    {"MostOfTheRunStartLost", 60000, 4800, true},
    {"TheLastFramesOnly", 72000 - 3, 0, false},
};

class TimelineLatencyCase : public testing::TestWithParam<LatencyCase> {};

TEST_P(TimelineLatencyCase, FindsTheRampAtAnyLatencyUpToTheRunsLength) {
    const LatencyCase& c = GetParam();
    const SampleFormat format = SampleFormatOf(ASIOSTInt32LSB);
    const SampleFormat ramp = RampFormat(format, 24);
    const std::vector<SwitchRecord> records = Regular(150); // 72000 frames
    const std::size_t frames = 150 * 480;
    std::vector<unsigned char> captured(frames * 4, 0);
    for (std::size_t p = 0; p < frames; ++p) {
        const std::int64_t q = static_cast<std::int64_t>(p) - c.latency;
        if (q >= c.lostAtStart) {
            WriteSample(format, captured.data(), p,
                        RampValue(kLoopChannel, static_cast<std::uint64_t>(q), ramp) << 8);
        } else if (c.noiseBefore) {
            WriteSample(format, captured.data(), p, 0x5A5A5A5Au + static_cast<std::uint32_t>(p));
        }
    }
    const TimelineRampAnalysis result = AnalyseTimelineRamp(
        format, captured.data(), frames, TimelineOf(records, kPeriod), kLoopChannel, 24);
    ASSERT_TRUE(result.found);
    EXPECT_EQ(c.latency, result.latencyFrames);
    EXPECT_EQ(static_cast<std::uint64_t>(c.lostAtStart), result.lostAtStart);
    EXPECT_EQ(c.latency + c.lostAtStart, result.firstHeardPosition);
    EXPECT_EQ(0u, result.lost + result.duplicated + result.changed);

    // The same input without its ramp.
    for (std::size_t p = static_cast<std::size_t>(c.latency + c.lostAtStart); p < frames; ++p) {
        WriteSample(format, captured.data(), p, c.noiseBefore ? 0x5A5A5A5Au : 0u);
    }
    const TimelineRampAnalysis none = AnalyseTimelineRamp(
        format, captured.data(), frames, TimelineOf(records, kPeriod), kLoopChannel, 24);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(c.noiseBefore ? frames : 0u, none.soundingFrames);
}

INSTANTIATE_TEST_SUITE_P(Latencies, TimelineLatencyCase, testing::ValuesIn(kLatencyCases),
                         kv::test::ByLabel());

std::vector<SwitchCase> SwitchCases() {
    std::vector<SwitchCase> cases;
    cases.push_back({"Regular", Regular(10), 0, 0, 0, 0, 0});

    auto missed = Regular(10);
    Jump(missed, 5, 1);
    cases.push_back({"OneMissed", missed, 1, 1, 0, 0, 0});

    // One jump of two periods is one gap, not two, and never lateness.
    auto twoMissed = Regular(10);
    Jump(twoMissed, 5, 2);
    cases.push_back({"TwoMissedInOneJump", twoMissed, 2, 1, 0, 0, 0});

    auto late = Regular(10);
    late[5].seconds += 0.008;
    cases.push_back({"OneLate", late, 0, 0, 1, 0, 0});

    auto slightlyLate = Regular(10);
    slightlyLate[5].seconds += 0.004;
    cases.push_back({"JitterIsNotLate", slightlyLate, 0, 0, 0, 0, 0});

    auto sameHalf = Regular(10);
    sameHalf[4].index = sameHalf[3].index;
    cases.push_back({"SameHalfTwice", sameHalf, 0, 0, 0, 2, 0});

    auto stuck = Regular(10);
    stuck[6].samplePosition = stuck[5].samplePosition;
    stuck[7].samplePosition = stuck[5].samplePosition + 480;
    stuck[8].samplePosition = stuck[7].samplePosition + 480;
    stuck[9].samplePosition = stuck[8].samplePosition + 480;
    cases.push_back({"PositionStalled", stuck, 0, 0, 0, 0, 1});

    // Without positions a long gap can only be called late.
    auto noPosition = Regular(10);
    for (SwitchRecord& record : noPosition) {
        record.positionValid = false;
    }
    for (std::size_t i = 5; i < noPosition.size(); ++i) {
        noPosition[i].seconds += 0.01;
    }
    cases.push_back({"GapWithoutPositions", noPosition, 0, 0, 1, 0, 0});
    return cases;
}

class SwitchAnalysisCase : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchAnalysisCase, CountsMissedLateAndOutOfTurn) {
    const SwitchCase& c = GetParam();
    const SwitchAnalysis result = AnalyseSwitches(c.records, 480, 48000.0);
    EXPECT_EQ(c.records.size(), result.switches);
    EXPECT_EQ(c.missed, result.missed);
    EXPECT_EQ(c.jumps, result.jumps.size());
    EXPECT_EQ(c.late, result.late);
    EXPECT_EQ(c.outOfTurn, result.indexOutOfTurn);
    EXPECT_EQ(c.stalled, result.positionStalled);
}

INSTANTIATE_TEST_SUITE_P(Timing, SwitchAnalysisCase, testing::ValuesIn(SwitchCases()),
                         kv::test::ByLabel());

TEST(SwitchAnalysis, AJumpSaysWhereTheSkippedAudioBegins) {
    auto records = Regular(10);
    Jump(records, 5, 2);
    const SwitchAnalysis result = AnalyseSwitches(records, 480, 48000.0);
    ASSERT_EQ(1u, result.jumps.size());
    EXPECT_EQ(5u, result.jumps[0].record);
    EXPECT_EQ(5 * 480, result.jumps[0].skippedFrom);
    EXPECT_EQ(2u, result.jumps[0].periods);
}

// A stall of two periods in switch 10 of 30, and the driver's answer.
struct StallCase {
    const char* label;
    std::vector<std::size_t> jumpsAt; // switches whose position jumps a period
    std::size_t stallAt;
    std::uint64_t none, one, more, unjudged;
};

const StallCase kStallCases[] = {
    {"OneGap", {11}, 10, 0, 1, 0, 0},
    {"NoGap", {}, 10, 1, 0, 0, 0},
    {"TwoGaps", {11, 13}, 10, 0, 0, 1, 0},
    // A gap long after the stall is the machine's, not the stall's.
    {"GapLongAfter", {20}, 10, 1, 0, 0, 0},
    {"TooNearTheEnd", {}, 28, 0, 0, 0, 1},
};

class StallAnalysisCase : public testing::TestWithParam<StallCase> {};

TEST_P(StallAnalysisCase, EachStallCostsOneGap) {
    const StallCase& c = GetParam();
    auto records = Regular(30);
    records[c.stallAt].stalled = true;
    for (const std::size_t at : c.jumpsAt) {
        Jump(records, at, 1);
    }
    const StallCosts costs =
        AnalyseStalls(records, AnalyseSwitches(records, 480, 48000.0), /*stallPeriods=*/2);
    EXPECT_EQ(1u, costs.made);
    EXPECT_EQ(c.none, costs.noGap);
    EXPECT_EQ(c.one, costs.oneGap);
    EXPECT_EQ(c.more, costs.moreGaps);
    EXPECT_EQ(c.unjudged, costs.unjudged);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallAnalysisCase, testing::ValuesIn(kStallCases),
                         kv::test::ByLabel());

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
    // The values a parse that succeeds must keep, checked on the result.
    void (*kept)(const Options&) = nullptr;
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
    {"LoopAllowances",
     {"loopback", "--latency-tolerance", "480", "--loop-start-loss", "256"},
     Command::Loopback,
     "",
     [](const Options& o) {
         EXPECT_EQ(480, o.latencyTolerance);
         EXPECT_EQ(256, o.loopStartLoss);
         EXPECT_EQ(0, o.loopDelay);
     }},
    {"LoopStartLossNotWhole",
     {"loopback", "--loop-start-loss", "2.5"},
     Command::None,
     "--loop-start-loss wants 0 to 10000000 frames"},
    {"LoopStartLossOnRecord",
     {"record", "x.wav", "--loop-start-loss", "10"},
     Command::None,
     "unknown option"},
    {"LoadOnRecord", {"record", "x.wav", "--load", "3"}, Command::Record, ""},
    {"LoadTooMany", {"play", "--load", "65"}, Command::None, "--load"},
    {"RateNotANumber", {"loopback", "--rate", "fast"}, Command::None, "--rate"},
    {"RateOnInfo", {"info", "--rate", "48000"}, Command::None, "unknown option --rate"},
    {"LoadFraction", {"loopback", "--load", "1.5"}, Command::None, "--load"},
    {"Stalls", {"loopback", "--stall-every", "0.5", "--stall-periods", "3"}, Command::Loopback, ""},
    {"StallEveryZero", {"loopback", "--stall-every", "0"}, Command::None, "--stall-every"},
    {"StallPeriodsZero",
     {"loopback", "--stall-every", "1", "--stall-periods", "0"},
     Command::None,
     "--stall-periods"},
    {"StallPeriodsAlone", {"loopback", "--stall-periods", "2"}, Command::None, "--stall-every"},
    {"StallOnPlay", {"play", "--stall-every", "1"}, Command::None, "unknown option"},
    {"KeepsTheValuesGiven",
     {"play", "--driver", "X", "--tone", "440", "--channels", "1", "--seconds", "0.5"},
     Command::Play,
     "",
     [](const Options& o) {
         EXPECT_EQ("X", o.driver);
         EXPECT_EQ(Signal::Tone, o.signal);
         EXPECT_DOUBLE_EQ(440.0, o.frequency);
         EXPECT_EQ(1, o.channels);
         EXPECT_DOUBLE_EQ(0.5, o.seconds);
     }},
    {"KeepsTheRate",
     {"record", "x.wav", "--rate", "96000"},
     Command::Record,
     "",
     [](const Options& o) { EXPECT_DOUBLE_EQ(96000.0, o.rate); }},
    {"KeepsTheLoadAndStallValues",
     {"loopback", "--load", "4", "--stall-every", "1.5", "--stall-periods", "3"},
     Command::Loopback,
     "",
     [](const Options& o) {
         EXPECT_EQ(4, o.load);
         EXPECT_DOUBLE_EQ(1.5, o.stallEvery);
         EXPECT_EQ(3, o.stallPeriods);
     }},
    // Stalls of two periods unless told otherwise.
    {"StallsOfTwoPeriodsByDefault",
     {"loopback", "--stall-every", "1"},
     Command::Loopback,
     "",
     [](const Options& o) { EXPECT_EQ(2, o.stallPeriods); }},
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
    if (c.kept && options.Ok()) {
        c.kept(options);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, OptionsParse, testing::ValuesIn(kOptionsCases),
                         kv::test::ByLabel());

} // namespace
