// The control panel's numbers over rates, slider positions and output
// formats: the three number fields, the slider-end labels and the stored
// values the dialog clamps.

#include "panel/buffer_size_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace kv::panel;

struct Row {
    const char* label;
    std::uint32_t rate;
    std::uint32_t ms;
    int output16Bit;
    int output24Bit;
    std::uint64_t samples; // what the host is told
    std::uint64_t shown;   // the samples fields and "BufferSize"
    std::uint64_t dsd;
    std::uint64_t left;
    std::uint64_t right;
};

// 16-bit mode: 16-bit formats and no 24-bit ones. The slider ends look at the
// 24-bit flag alone.
const Row kRows[] = {
    {"48 kHz at 10 ms, 24-bit output", 48000, 10, 0, 1, 480, 480, 30720, 96, 960},
    {"48 kHz at 10 ms, 16-bit mode", 48000, 10, 1, 0, 480, 320, 30720, 64, 640},
    {"48 kHz at 10 ms, 16 and 24 bits", 48000, 10, 1, 1, 480, 480, 30720, 96, 960},
    {"48 kHz at 10 ms, neither flag", 48000, 10, 0, 0, 480, 480, 30720, 64, 640},
    {"44.1 kHz at 2 ms, 24-bit output", 44100, 2, 0, 1, 88, 88, 5632, 88, 882},
    {"44.1 kHz at 2 ms, 16-bit mode", 44100, 2, 1, 0, 88, 58, 5632, 58, 588},
    {"192 kHz at 20 ms, 24-bit output", 192000, 20, 0, 1, 3840, 3840, 245760, 384, 3840},
    {"192 kHz at 20 ms, 16-bit mode", 192000, 20, 1, 0, 3840, 2560, 245760, 256, 2560},
    {"DSD64 at 20 ms", 2822400, 20, 0, 1, 56448, 56448, 3612672, 5644, 56448},
    {"DSD128 at 20 ms", 5644800, 20, 0, 1, 112896, 112896, 7225344, 11289, 112896},
    {"rate 0", 0, 11, 0, 1, 0, 0, 0, 0, 0},
    // Past 32 bits both in the product and in the DSD count.
    {"largest rate at 20 ms", 0xFFFFFFFF, 20, 1, 0, 85899345, 57266230, 5497558080ull, 5726622,
     57266230},
};

TEST(BufferSizeText, FieldsAndSliderEndsOverRatesAndPositions) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.label);
        const bool sixteen = IsSixteenBitMode(row.output16Bit, row.output24Bit);
        const BufferSizeText text = ComputeBufferSizeText(row.ms, row.rate, sixteen);
        EXPECT_EQ(row.samples, text.samples);
        EXPECT_EQ(row.shown, text.shown);
        EXPECT_EQ(row.dsd, text.dsdSamples);
        const SliderEndText ends = ComputeSliderEndText(row.rate, row.output24Bit);
        EXPECT_EQ(row.left, ends.left);
        EXPECT_EQ(row.right, ends.right);
    }
}

// Streams made for the duration: their aligned size is shown and told, in
// 16-bit mode too, and the DSD count follows it.
TEST(BufferSizeText, TheStreamsSizeStandsInForTheArithmetic) {
    const struct {
        const char* label;
        bool sixteen;
        std::uint64_t streamFrames;
        std::uint64_t samples, shown, dsd;
    } rows[] = {
        {"no streams", false, 0, 528, 528, 33792},
        {"aligned streams", false, 544, 544, 544, 34816},
        {"aligned streams, 16-bit mode", true, 544, 544, 362, 34816},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const BufferSizeText text = ComputeBufferSizeText(11, 48000, row.sixteen, row.streamFrames);
        EXPECT_EQ(row.samples, text.samples);
        EXPECT_EQ(row.shown, text.shown);
        EXPECT_EQ(row.dsd, text.dsdSamples);
    }
}

TEST(BufferSizeText, StoredValuesTheDialogNeverWrites) {
    const struct {
        std::uint32_t stored;
        std::uint32_t ms;
    } durations[] = {{0, 2},   {1, 2},   {2, 2},     {11, 11},
                     {20, 20}, {21, 20}, {1000, 20}, {0xFFFFFFFF, 20}};
    for (const auto& d : durations) {
        EXPECT_EQ(d.ms, ClampPreferredMs(d.stored)) << d.stored;
    }
    const struct {
        std::uint32_t stored;
        bool plausible;
    } rates[] = {{0, false},      {1, true},        {48000, true},
                 {5644800, true}, {5644801, false}, {0xFFFFFFFF, false}};
    for (const auto& r : rates) {
        EXPECT_EQ(r.plausible, IsPlausibleRate(r.stored)) << r.stored;
    }
    EXPECT_EQ(0xFFFFFFFFu, Saturate32(5497558080ull));
    EXPECT_EQ(0x7FFFFFFF, SaturateInt32(5497558080ull));
    EXPECT_EQ(480, SaturateInt32(480));
}

} // namespace
