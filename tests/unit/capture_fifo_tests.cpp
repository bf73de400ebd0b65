#include "driver/capture_fifo.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Mono 32-bit frames whose value is their capture index + 1, so that silence
// (0), a shifted frame and a repeated one all show.
constexpr std::uint32_t kFrameBytes = 4;

// Packet(4, 2) holds 5 and 6; the + 1 keeps frame 0 distinct from silence.
std::vector<BYTE> Packet(std::uint64_t first, std::uint32_t frames) {
    std::vector<BYTE> bytes(std::size_t{frames} * kFrameBytes);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const auto value = static_cast<std::uint32_t>(first + f + 1);
        std::memcpy(bytes.data() + std::size_t{f} * kFrameBytes, &value, kFrameBytes);
    }
    return bytes;
}

kv::transfer::CaptureKernels MonoCopy(std::uint32_t frames) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 1;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = kFrameBytes;
    format.Format.nAvgBytesPerSec = 48000 * kFrameBytes;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = SPEAKER_FRONT_CENTER;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return kv::transfer::ChooseCaptureKernels(
        kv::transfer::MakeCaptureLayout(format, 1, frames * kFrameBytes));
}

struct Written {
    std::uint64_t first; // capture index of the packet's first frame
    std::uint32_t frames;
    std::uint64_t at; // where it is written
    bool silent;
};

// readFirst is signed, because a half may begin before the stream did. missing counts the frames
// asked for that the ring can't give, with those of notYetCaptured among them; silence that Write
// put into a hole is not missing.
struct FifoCase {
    const char* label;
    std::uint32_t capacityFrames;
    std::vector<Written> packets;
    std::int64_t readFirst;
    std::uint32_t readFrames;
    // The value each frame read must hold: its capture index + 1, or 0.
    std::vector<std::uint32_t> expected;
    std::uint32_t missing;
    std::uint32_t notYetCaptured;
    std::uint64_t holes; // frames of silence the writes left between packets
};

class Timeline : public testing::TestWithParam<FifoCase> {};

TEST_P(Timeline, HalvesAreCutAtTheirCaptureIndexWhateverThePacketsDid) {
    const FifoCase& c = GetParam();
    CaptureFifo fifo;
    fifo.Allocate(std::size_t{c.capacityFrames} * kFrameBytes);
    ASSERT_TRUE(fifo.Start(kFrameBytes));
    std::uint64_t holes = 0;
    for (const Written& w : c.packets) {
        const std::vector<BYTE> data = Packet(w.first, w.frames);
        holes += fifo.Write(data.data(), w.frames, w.at, w.silent);
    }
    EXPECT_EQ(c.holes, holes);

    // A guard frame after the half shows a read that runs past it.
    std::vector<BYTE> half((c.readFrames + 1) * kFrameBytes, 0xEE);
    BYTE* halves[32] = {half.data()};
    const CaptureFifo::ReadResult read =
        fifo.Read(c.readFirst, c.readFrames, halves, MonoCopy(c.readFrames));
    std::vector<std::uint32_t> got(c.readFrames);
    std::memcpy(got.data(), half.data(), got.size() * kFrameBytes);
    EXPECT_EQ(c.expected, got);
    EXPECT_EQ(0xEEu, half[c.readFrames * kFrameBytes]);
    EXPECT_EQ(c.missing, read.missing);
    EXPECT_EQ(c.notYetCaptured, read.notYetCaptured);
}

// Overwritten frames: 12 frames go into a ring of 8, which keeps 4 to 11, so a read from 2 finds 2
// and 3 gone and missing is 2. Lost packet: the write at 8 follows an end of 4, so Write reports 4
// holes and the read counts none missing. Not yet captured: data ends at 4, so frames 4 and 5 of a
// read from 2 count in both fields. Longer packet: 6 frames into a ring of 4 leave 2 to 5, values
// 3 to 6.
const FifoCase kFifoCases[] = {
    {"InOrderPacketsReadAcrossTheirBoundary",
     16,
     {{0, 4, 0, false}, {4, 4, 4, false}},
     2,
     4,
     {3, 4, 5, 6},
     0,
     0,
     0},
    {"BeforeTheStreamBeganIsSilenceAndNothingMissing",
     16,
     {{0, 4, 0, false}},
     -2,
     4,
     {0, 0, 1, 2},
     0,
     0,
     0},
    {"NotYetCapturedIsSilenceAndSaysSo", 16, {{0, 4, 0, false}}, 2, 4, {3, 4, 0, 0}, 2, 2, 0},
    {"ARingThatWrappedKeepsTheNewest",
     8,
     {{0, 4, 0, false}, {4, 4, 4, false}, {8, 4, 8, false}},
     6,
     4,
     {7, 8, 9, 10},
     0,
     0,
     0},
    {"OverwrittenFramesAreSilenceAndMissing",
     8,
     {{0, 4, 0, false}, {4, 4, 4, false}, {8, 4, 8, false}},
     2,
     4,
     {0, 0, 5, 6},
     2,
     0,
     0},
    {"ALostPacketLeavesSilenceAtItsPlace",
     16,
     {{0, 4, 0, false}, {8, 4, 8, false}},
     2,
     8,
     {3, 4, 0, 0, 0, 0, 9, 10},
     0,
     0,
     4},
    {"AnOverlappingPacketIsNotWrittenTwice",
     16,
     {{0, 4, 0, false}, {2, 4, 2, false}, {6, 2, 6, false}},
     0,
     8,
     {1, 2, 3, 4, 5, 6, 7, 8},
     0,
     0,
     0},
    {"ASilentPacketIsSilence",
     16,
     {{0, 4, 0, false}, {4, 4, 4, true}},
     2,
     4,
     {3, 4, 0, 0},
     0,
     0,
     0},
    {"APacketLongerThanTheRingKeepsItsNewestFrames",
     4,
     {{0, 6, 0, false}},
     2,
     4,
     {3, 4, 5, 6},
     0,
     0,
     0},
};
INSTANTIATE_TEST_SUITE_P(Cases, Timeline, testing::ValuesIn(kFifoCases), kv::test::ByLabel());

// Start must refuse twice: with nothing allocated, and with 3 bytes where a frame takes 4. A Write
// after that must report no holes and leave End at 0.
TEST(CaptureFifoStorage, NoFrameFitsInNoStorage) {
    CaptureFifo fifo;
    EXPECT_FALSE(fifo.Start(kFrameBytes));
    fifo.Allocate(kFrameBytes - 1);
    EXPECT_FALSE(fifo.Start(kFrameBytes));
    const std::vector<BYTE> data = Packet(0, 4);
    EXPECT_EQ(0u, fifo.Write(data.data(), 4, 0, false));
    EXPECT_EQ(0u, fifo.End());
}

} // namespace
