/*
 * Checks, without opening a device, the plain functions and tables that turn device answers and
 * stored preferences into stream durations, buffer sizes and wave formats. The parameterised
 * groups share one shape: a case struct holds the inputs and the exact expected result, an empty
 * fixture class ties that struct to a suite, and one test body runs for each row. The shared-mode
 * part follows the order of a fallback: which errors lead there, how long a buffer becomes, which
 * mix formats can be read. No test leaves state for another, so rows and tests can be added or run
 * in any order.
 */
#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include "wasapi/endpoint_probe.h"
#include "wasapi/exclusive_stream.h"
#include "wasapi/format_tables.h"
#include "wasapi/shared_stream.h"
#include "wasapi/wave_format.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct AlignedCase {
    const char* label;
    UINT32 frames;
    DWORD rate;
    // In REFERENCE_TIME units of 100 ns, so 10 ms is 100000.
    REFERENCE_TIME expected;
};

class AlignedDuration : public testing::TestWithParam<AlignedCase> {};

TEST_P(AlignedDuration, RoundsUpAsTheDeviceComputedIt) {
    // The comparison is exact to a single unit. Integer arithmetic would give 100000 for 480
    // frames at 48000 Hz where 100001 is expected, so rewriting the calculation in a tidier form
    // can break rows whose length is a whole number of milliseconds.
    EXPECT_EQ(GetParam().expected, kv::wasapi::AlignedDuration(GetParam().frames, GetParam().rate));
}

// Rows cover both sides of the rounding: 441 / 44100 s comes out at exactly 100000, while 528 /
// 48000 s is 11 ms and still gains a unit. Zero frames must stay 0 and not be rounded up to 1.
INSTANTIATE_TEST_SUITE_P(Cases, AlignedDuration,
                         testing::Values(AlignedCase{"Frames441At44100", 441, 44100, 100000},
                                         // 48000 / 10^7 is not exact in a double: one unit more.
                                         AlignedCase{"Frames480At48000", 480, 48000, 100001},
                                         AlignedCase{"Frames528At48000", 528, 48000, 110001},
                                         AlignedCase{"Frames96At96000", 96, 96000, 10000},
                                         AlignedCase{"ZeroFrames", 0, 48000, 0},
                                         AlignedCase{"TwoSecondsAt192000", 384000, 192000,
                                                     20000000}),
                         kv::test::ByLabel());

struct DurationCase {
    const char* label;
    REFERENCE_TIME minimumPeriod;
    DWORD preferredMs;
    // A lower bound from outside the device period and the preference, such as the duration
    // another stream already has; 100 ns units, unlike preferredMs.
    REFERENCE_TIME floor;
    REFERENCE_TIME expected;
};

class RequestedDuration : public testing::TestWithParam<DurationCase> {};

TEST_P(RequestedDuration, IsTheLongestOfPeriodPreferenceAndFloor) {
    const DurationCase& c = GetParam();
    // The result is the maximum of three values once the preference is scaled by 10000 units per
    // millisecond: 11 ms gives 110000, which beats a period of 30000 and a floor of 20000 but
    // loses to a floor of 120000.
    EXPECT_EQ(c.expected, kv::wasapi::RequestedDuration(c.minimumPeriod, c.preferredMs, c.floor));
}

// Each of the three inputs wins in at least one row. HugePreference is 4294967295 * 10000 =
// 42949672950000, which a 32-bit product would wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestedDuration,
    testing::Values(DurationCase{"DefaultPreference", 30000, 11, 20000, 110000},
                    DurationCase{"LongMinimumPeriod", 150000, 11, 20000, 150000},
                    DurationCase{"OtherStreamLonger", 30000, 11, 120000, 120000},
                    DurationCase{"TwoMilliseconds", 0, 2, 20000, 20000},
                    DurationCase{"ZeroPeriod", 0, 1, 0, 10000},
                    // Products of stored values stay in 64 bits.
                    DurationCase{"HugePreference", 30000, 0xFFFFFFFFu, 20000, 42949672950000LL},
                    DurationCase{"HugePeriod", 0x7FFFFFFFFFFFLL, 11, 20000, 0x7FFFFFFFFFFFLL}),
    kv::test::ByLabel());

struct WaveCase {
    const char* label;
    WORD channels;
    DWORD rate;
    WORD validBits;
    // Bits a sample occupies in memory, which may exceed validBits: 24 valid bits travel in 32.
    WORD container;
    WORD blockAlign;
    DWORD channelMask;
};

class WaveFormat : public testing::TestWithParam<WaveCase> {};

TEST_P(WaveFormat, IsExtensiblePcmWithAPlainChannelRun) {
    const WaveCase& c = GetParam();
    WAVEFORMATEXTENSIBLE format;
    // Filling the structure with junk first exposes a field the function forgets to write; a
    // zeroed structure would hide it wherever zero is the right answer.
    std::memset(&format, 0xAB, sizeof(format));
    MakeWaveFormatExtensible(format, c.channels, c.rate, c.validBits);
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, format.Format.wFormatTag);
    EXPECT_EQ(c.channels, format.Format.nChannels);
    EXPECT_EQ(c.rate, format.Format.nSamplesPerSec);
    EXPECT_EQ(c.container, format.Format.wBitsPerSample);
    EXPECT_EQ(c.blockAlign, format.Format.nBlockAlign);
    // The byte rate follows from the block size: Stereo24In32 has 2 * 32 / 8 = 8 bytes a frame,
    // and 8 * 44100 = 352800 bytes a second.
    EXPECT_EQ(c.blockAlign * c.rate, format.Format.nAvgBytesPerSec);
    // The bytes that follow the basic header: 40 for WAVEFORMATEXTENSIBLE less 18 for
    // WAVEFORMATEX.
    EXPECT_EQ(22, format.Format.cbSize);
    EXPECT_EQ(c.validBits, format.Samples.wValidBitsPerSample);
    EXPECT_EQ(c.channelMask, format.dwChannelMask);
    EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_PCM, format.SubFormat));
}

// The mask sets one bit per channel from the lowest up, so four channels give 0xF and eight give
// 0xFF. Zero channels must give an empty mask and a block size of 0.
INSTANTIATE_TEST_SUITE_P(Cases, WaveFormat,
                         testing::Values(WaveCase{"Stereo16", 2, 48000, 16, 16, 4, 0x3},
                                         WaveCase{"Stereo24In32", 2, 44100, 24, 32, 8, 0x3},
                                         WaveCase{"Stereo32", 2, 176400, 32, 32, 8, 0x3},
                                         WaveCase{"Quad16", 4, 48000, 16, 16, 8, 0xF},
                                         WaveCase{"Eight24", 8, 96000, 24, 32, 32, 0xFF},
                                         WaveCase{"Mono16", 1, 48000, 16, 16, 2, 0x1},
                                         WaveCase{"NoChannels", 0, 48000, 16, 16, 0, 0x0}),
                         kv::test::ByLabel());

struct MaskCase {
    const char* label;
    DWORD mask;
    DWORD rateFlags;
    DWORD depthFlags;
    // Depth switches, 1 when the mask holds a format of that width that is read; they mirror depth
    // flags 1 (16 bits) and 2 (24 bits).
    int out16;
    int out24;
};

class FormatMask : public testing::TestWithParam<MaskCase> {};

TEST_P(FormatMask, BecomesRateAndDepthFlags) {
    const MaskCase& c = GetParam();
    DWORD rates = 0;
    DWORD depths = 0;
    int out16 = 0;
    int out24 = 0;
    kv::wasapi::ApplyFormatMask(c.mask, rates, depths, &out16, &out24);
    EXPECT_EQ(c.rateFlags, rates);
    EXPECT_EQ(c.depthFlags, depths);
    EXPECT_EQ(c.out16, out16);
    EXPECT_EQ(c.out24, out24);
    // The capture side takes the same flags and no depth switches.
    DWORD inRates = 0;
    DWORD inDepths = 0;
    // Null for both switches must be accepted, and must not change which rate flags come out.
    kv::wasapi::ApplyFormatMask(c.mask, inRates, inDepths, nullptr, nullptr);
    EXPECT_EQ(c.rateFlags, inRates);
}

// EveryReadBit and UnreadBitsOnly split the 32 mask bits between them with no overlap, 12 read and
// 20 ignored, so a change to which bits count fails at least one of the two. HighRates16 shows
// that flags from separate bits combine: two bits give 0x14 with the 16-bit switch alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMask,
    testing::Values(MaskCase{"Nothing", 0, 0, 0, 0, 0},
                    MaskCase{"Only48000In24", 1u << 14, 0x02, 2, 0, 1},
                    MaskCase{"Only44100In16", 1u << 9, 0x01, 1, 1, 0},
                    MaskCase{"EveryReadBit",
                             (1u << 9) | (1u << 10) | (1u << 13) | (1u << 14) | (1u << 17) |
                                 (1u << 18) | (1u << 21) | (1u << 22) | (1u << 25) | (1u << 26) |
                                 (1u << 28) | (1u << 29),
                             0x3F, 3, 1, 1},
                    // 8- and 32-bit rows, 11025, 22050 and 32000 Hz never count.
                    MaskCase{"UnreadBitsOnly",
                             0xFu | (0xFu << 4) | (1u << 8) | (1u << 11) | (1u << 12) | (1u << 15) |
                                 (1u << 16) | (1u << 19) | (1u << 20) | (1u << 23) | (1u << 24) |
                                 (1u << 27) | (1u << 30) | (1u << 31),
                             0, 0, 0, 0},
                    MaskCase{"HighRates16", (1u << 25) | (1u << 28), 0x14, 1, 1, 0}),
    kv::test::ByLabel());

TEST(SpeakerConfigs, SevenAndEightChannelRowsAreTwinsAndNoRowCarriesBit8) {
    // Asserted first because rows[6] below exists only if there are seven rows.
    ASSERT_EQ(7, kv::wasapi::kSpeakerConfigCount);
    const auto& rows = kv::wasapi::kSpeakerConfigs;
    // Rows 3 and 6 agree in both fields, so a lookup by configBit or channelMask alone cannot tell
    // them apart.
    EXPECT_EQ(rows[3].configBit, rows[6].configBit);
    EXPECT_EQ(rows[3].channelMask, rows[6].channelMask);
    for (const auto& row : rows) {
        EXPECT_NE(0x08u, row.configBit);
    }
    ASSERT_EQ(37, kv::wasapi::kFormatRowCount);
}

// ---------------------------------------------------------------------------
// Shared mode

TEST(SharedStream, OnlyTheAnswersThatRefuseExclusiveModeLeadToSharedMode) {
    EXPECT_TRUE(kv::wasapi::ExclusiveRefused(AUDCLNT_E_DEVICE_IN_USE));
    EXPECT_TRUE(kv::wasapi::ExclusiveRefused(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED));
    EXPECT_TRUE(kv::wasapi::ExclusiveRefused(AUDCLNT_E_UNSUPPORTED_FORMAT));
    // Success and real failures must both answer false. The last two errors concern the requested
    // duration, and the driver answers them by retrying exclusive mode with another one; counting
    // them as refusals would give that mode up too early.
    for (const HRESULT broken : {S_OK, E_FAIL, AUDCLNT_E_DEVICE_INVALIDATED,
                                 AUDCLNT_E_BUFFER_SIZE_ERROR, AUDCLNT_E_INVALID_DEVICE_PERIOD}) {
        EXPECT_FALSE(kv::wasapi::ExclusiveRefused(broken)) << std::hex << broken;
    }
}

struct HalfCase {
    const char* label;
    UINT32 periodFrames;
    DWORD preferredMs;
    // Frames in one buffer half, a whole multiple of periodFrames.
    UINT32 expected;
};

class SharedHalf : public testing::TestWithParam<HalfCase> {};

TEST_P(SharedHalf, IsTheNearestWholeNumberOfEnginePeriods) {
    const HalfCase& c = GetParam();
    // At 48000 Hz a millisecond is 48 frames. A preference of 14 ms is 672 frames, 1.4 periods of
    // 480, and becomes one period; 15 ms is 720 frames, exactly 1.5, and the tie goes up to two.
    // With 144-frame periods, 11 ms is 528 frames or 3.67 periods, so four: 576.
    EXPECT_EQ(c.expected, kv::wasapi::SharedHalfFrames(c.periodFrames, 48000, c.preferredMs));
}

// The result never drops below one period, even when 2 ms asks for only 96 frames. A period of
// zero yields 0 instead of a division by it.
INSTANTIATE_TEST_SUITE_P(Cases, SharedHalf,
                         testing::Values(HalfCase{"BelowOnePeriod", 480, 2, 480},
                                         HalfCase{"OnePeriod", 480, 10, 480},
                                         HalfCase{"RoundsDown", 480, 14, 480},
                                         HalfCase{"RoundsUp", 480, 15, 960},
                                         HalfCase{"ShortPeriod", 144, 11, 576},
                                         // A stored preference of anything caps at a second.
                                         HalfCase{"HugePreference", 480, 0xFFFFFFFF, 48000},
                                         HalfCase{"NoPeriod", 0, 10, 0}),
                         kv::test::ByLabel());

// Leaves cbSize at 0, as suits a header with nothing after it. Block size and byte rate are
// derived from the arguments, so a test wanting an inconsistent format must alter the result
// afterwards.
WAVEFORMATEX PlainFormat(WORD tag, WORD channels, WORD bits) {
    WAVEFORMATEX format = {};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * 48000u;
    return format;
}

WAVEFORMATEXTENSIBLE ExtensibleFormat(const GUID& sub, WORD bits, WORD validBits) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format = PlainFormat(WAVE_FORMAT_EXTENSIBLE, 2, bits);
    // Must come after the assignment of Format, which would reset cbSize to 0.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    format.SubFormat = sub;
    return format;
}

TEST(SharedStream, ReadsTheMixFormatsTheCopiesCarryAndNoOther) {
    struct Case {
        const char* label;
        WAVEFORMATEXTENSIBLE mix;
        bool carried;
        bool isFloat;
        WORD validBits;
    };
    // Plain formats sit in the larger structure just so that all cases share one type. Their tag
    // and cbSize of 0 say that nothing follows the basic header, and the remaining fields stay
    // zero.
    WAVEFORMATEXTENSIBLE plainFloat = {};
    plainFloat.Format = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 32);
    WAVEFORMATEXTENSIBLE plainPcm = {};
    plainPcm.Format = PlainFormat(WAVE_FORMAT_PCM, 2, 16);
    WAVEFORMATEXTENSIBLE badAlign = ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32);
    // Two 32-bit channels need 8 bytes a frame, so 6 contradicts the other fields.
    badAlign.Format.nBlockAlign = 6;
    WAVEFORMATEXTENSIBLE shortExtensible =
        ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32);
    // The tag promises an extension that the size denies, so SubFormat must not be relied on even
    // though it is filled in here.
    shortExtensible.Format.cbSize = 0;
    const Case cases[] = {
        {"ExtensibleFloat", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 32), true, true,
         32},
        {"PlainFloat", plainFloat, true, true, 32},
        {"Pcm16", plainPcm, true, false, 16},
        {"Pcm24In32", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 32, 24), true, false, 24},
        {"Float64", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 64, 64), false, false, 0},
        {"Pcm8", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_PCM, 8, 8), false, false, 0},
        {"OtherSubtype", ExtensibleFormat(KSDATAFORMAT_SUBTYPE_RAW8, 16, 16), false, false, 0},
        {"BlockAlignWrong", badAlign, false, false, 0},
        {"ExtensibleTooShort", shortExtensible, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WAVEFORMATEXTENSIBLE read = {};
        ASSERT_EQ(c.carried, kv::wasapi::ReadMixFormat(&c.mix.Format, read));
        if (!c.carried) {
            continue;
        }
        // Plain input is normalised too: whichever form came in, the result is extensible.
        // PlainFloat has zero in its own valid-bits field, so the 32 expected below has to come
        // from wBitsPerSample.
        EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, read.Format.wFormatTag);
        EXPECT_EQ(c.isFloat, IsEqualGUID(read.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0);
        EXPECT_EQ(c.validBits, read.Samples.wValidBitsPerSample);
        EXPECT_EQ(2, read.Format.nChannels);
        EXPECT_EQ(48000u, read.Format.nSamplesPerSec);
        // The plain cases supply no channel mask, so the reader has to choose one itself.
        EXPECT_NE(0u, read.dwChannelMask);
    }
    WAVEFORMATEXTENSIBLE read = {};
    // A missing mix format is reported as unreadable and not dereferenced.
    EXPECT_FALSE(kv::wasapi::ReadMixFormat(nullptr, read));
}

} // namespace
