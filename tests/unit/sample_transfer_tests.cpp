#include <windows.h>

#include "transfer/sample_transfer.h"
#include "wasapi/wave_format.h"
#include "tests/support/case_label.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kv::transfer::CaptureKernels;
using kv::transfer::ChooseCaptureKernels;
using kv::transfer::ChooseRenderKernels;
using kv::transfer::CopyFromDevice;
using kv::transfer::CopyMode;
using kv::transfer::CopyToDevice;
using kv::transfer::Path;
using kv::transfer::RenderKernels;
using kv::transfer::TransferLayout;

constexpr Path kPaths[] = {Path::Fast, Path::Reference};

const char* PathName(Path path) {
    return path == Path::Fast ? "fast" : "reference";
}

constexpr BYTE kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 16;
// What the device buffer held before a render copy: undefined audio that
// must never reach the output, even where the host has no channel.
constexpr BYTE kDeviceHeld = 0xEE;
// What a host half held before a capture copy.
constexpr BYTE kHostHeld = 0x5A;

// A device buffer that ends where an inaccessible page begins, so that a copy
// reading or writing one byte past it faults instead of passing silently.
class PageEndBuffer {
public:
    explicit PageEndBuffer(std::size_t bytes) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const std::size_t page = info.dwPageSize;
        const std::size_t dataPages = std::max<std::size_t>(1, (bytes + page - 1) / page);
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, (dataPages + 1) * page,
                                                 MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (m_base) {
            DWORD previous = 0;
            VirtualProtect(m_base + dataPages * page, page, PAGE_NOACCESS, &previous);
            m_data = m_base + dataPages * page - bytes;
        }
    }
    ~PageEndBuffer() {
        if (m_base) {
            VirtualFree(m_base, 0, MEM_RELEASE);
        }
    }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    BYTE* data() const { return m_data; }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
};

// One half per host channel, each followed by guard bytes that no copy may
// touch.
class HostHalves {
public:
    HostHalves(UINT32 channels, std::size_t halfBytes, BYTE fill) : m_halfBytes(halfBytes) {
        m_storage.reserve(channels);
        for (UINT32 c = 0; c < channels; ++c) {
            m_storage.emplace_back(halfBytes + kGuardBytes, kGuard);
            std::memset(m_storage.back().data(), fill, halfBytes);
            m_pointers.push_back(m_storage.back().data());
        }
    }

    BYTE* const* pointers() const { return m_pointers.data(); }
    BYTE* channel(UINT32 c) { return m_storage[c].data(); }
    const BYTE* channel(UINT32 c) const { return m_storage[c].data(); }

    bool GuardsIntact() const {
        for (const std::vector<BYTE>& half : m_storage) {
            if (std::any_of(half.begin() + static_cast<std::ptrdiff_t>(m_halfBytes), half.end(),
                            [](BYTE b) { return b != kGuard; })) {
                return false;
            }
        }
        return true;
    }

private:
    std::size_t m_halfBytes;
    std::vector<std::vector<BYTE>> m_storage;
    std::vector<BYTE*> m_pointers;
};

// Byte `j` of the sample of channel c in frame i: never zero, and different
// enough between neighbours that a shifted frame, a swapped channel or a
// reversed byte shows.
BYTE Pattern(UINT32 channel, UINT32 frame, UINT32 j) {
    return static_cast<BYTE>((frame * 13 + channel * 61 + j * 101) % 255 + 1);
}

// Names the first differing byte by frame, channel and byte of the sample.
testing::AssertionResult SameBytes(const std::vector<BYTE>& expected, const BYTE* actual,
                                   std::size_t frameBytes, std::size_t sampleBytes) {
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] != actual[k]) {
            const std::size_t inFrame = k % frameBytes;
            return testing::AssertionFailure()
                   << "frame " << k / frameBytes << " channel " << inFrame / sampleBytes << " byte "
                   << inFrame % sampleBytes << ": expected 0x" << std::hex << int{expected[k]}
                   << ", got 0x" << int{actual[k]};
        }
    }
    return testing::AssertionSuccess();
}

struct Width {
    const char* name;
    CopyMode mode;
    UINT32 hostBytes;         // bytes per host sample
    UINT32 deviceBytes;       // container
    bool deviceFloat = false; // the device's samples are 32-bit floats
};

// 24 bits packed in 24 is not a format the driver opens; it takes the path for
// widths without a loop of their own.
const Width kRenderWidths[] = {{"Pcm16", CopyMode::Pcm, 2, 2},
                               {"Pcm24In32", CopyMode::Pcm, 3, 4},
                               {"Pcm32", CopyMode::Pcm, 4, 4},
                               {"Dsd", CopyMode::Dsd, 4, 4},
                               {"Pcm24Packed", CopyMode::Pcm, 3, 3},
                               {"Int16ToFloat", CopyMode::Pcm, 2, 4, true},
                               {"Int24ToFloat", CopyMode::Pcm, 3, 4, true},
                               {"Int32ToFloat", CopyMode::Pcm, 4, 4, true}};
const Width kCaptureWidths[] = {{"Pcm16", CopyMode::Pcm, 2, 2},
                                {"Pcm24In32", CopyMode::Pcm, 3, 4},
                                {"Pcm32", CopyMode::Pcm, 4, 4},
                                {"Pcm24Packed", CopyMode::Pcm, 3, 3},
                                {"FloatToInt16", CopyMode::Pcm, 2, 4, true},
                                {"FloatToInt24", CopyMode::Pcm, 3, 4, true},
                                {"FloatToInt32", CopyMode::Pcm, 4, 4, true}};

// The conversions to and from a float mix, worked out the slow way: the
// integer at the top of 32 bits over 2^31 in doubles, and back by scaling,
// clipping at the integer's ends and rounding to the nearest (ties to even).
float ReferenceFloat(const BYTE* host, UINT32 hostBytes) {
    std::uint32_t bits = 0;
    for (UINT32 j = 0; j < hostBytes; ++j) {
        bits |= std::uint32_t{host[j]} << (8 * (4 - hostBytes + j));
    }
    return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(bits)) / 2147483648.0);
}

std::int32_t ReferenceInteger(float value, UINT32 hostBytes) {
    const double scale = std::ldexp(1.0, static_cast<int>(hostBytes * 8 - 1));
    if (std::isnan(value)) {
        return 0;
    }
    const double scaled = static_cast<double>(value) * scale;
    if (scaled >= scale - 1.0) {
        return static_cast<std::int32_t>(scale - 1.0);
    }
    if (scaled <= -scale) {
        return static_cast<std::int32_t>(-scale);
    }
    return static_cast<std::int32_t>(std::nearbyint(scaled));
}

// 67 frames: not a multiple of any vector width, so every loop's tail runs.
constexpr UINT32 kFrames = 67;

// ---------------------------------------------------------------------------
// Render

// Host channel counts against device channel counts: equal (the loops for
// whole frames), fewer (the host leaves device channels alone) and more (the
// device frame lacks some of the host's channels).
const UINT32 kDeviceChannels[] = {1, 2, 4, 8};

struct RenderCase {
    std::string label;
    Width width;
    UINT32 halfFrames;   // frames each host half was made for
    UINT32 deviceFrames; // frames the device asks for this period
};

std::vector<RenderCase> RenderCases() {
    struct Sizing {
        const char* name;
        UINT32 halfFrames;
        UINT32 deviceFrames;
    };
    // Grown: the stream got larger under unchanged host buffers.
    const Sizing sizings[] = {{"Matched", kFrames, kFrames},
                              {"Grown", kFrames, kFrames + 45},
                              {"Shrunk", kFrames, kFrames - 30}};
    std::vector<RenderCase> cases;
    for (const Width& width : kRenderWidths) {
        for (const Sizing& sizing : sizings) {
            cases.push_back({std::string(width.name) + "_" + sizing.name, width, sizing.halfFrames,
                             sizing.deviceFrames});
        }
    }
    return cases;
}

// The device bytes of one host sample.
void ExpectedDeviceSample(const Width& width, const BYTE* host, BYTE* device) {
    if (width.deviceFloat) {
        const float value = ReferenceFloat(host, width.hostBytes);
        std::memcpy(device, &value, sizeof(value));
        return;
    }
    if (width.mode == CopyMode::Dsd) {
        for (UINT32 j = 0; j < 4; ++j) {
            device[j] = host[3 - j];
        }
        return;
    }
    const UINT32 pad = width.deviceBytes - width.hostBytes;
    std::memset(device, 0, pad);
    std::memcpy(device + pad, host, width.hostBytes);
}

void CheckRender(const RenderCase& c, UINT32 hostChannels, UINT32 deviceChannels, Path path) {
    const Width& w = c.width;
    const UINT32 hostBytes = w.hostBytes;
    const std::size_t frameBytes = std::size_t{deviceChannels} * w.deviceBytes;

    HostHalves host(hostChannels, std::size_t{c.halfFrames} * hostBytes, 0);
    for (UINT32 ch = 0; ch < hostChannels; ++ch) {
        for (UINT32 i = 0; i < c.halfFrames; ++i) {
            for (UINT32 j = 0; j < hostBytes; ++j) {
                host.channel(ch)[i * hostBytes + j] = Pattern(ch, i, j);
            }
        }
    }
    PageEndBuffer device(c.deviceFrames * frameBytes);
    ASSERT_NE(device.data(), nullptr);
    std::memset(device.data(), kDeviceHeld, c.deviceFrames * frameBytes);

    TransferLayout layout;
    layout.hostChannels = hostChannels;
    layout.deviceChannels = deviceChannels;
    layout.hostSampleBytes = w.hostBytes;
    layout.deviceSampleBytes = w.deviceBytes;
    layout.mode = w.mode;
    layout.deviceFloat = w.deviceFloat;
    layout.halfBytes = c.halfFrames * hostBytes;

    const UINT32 channels = std::min(hostChannels, deviceChannels);
    const UINT32 copied = channels == 0 ? 0 : std::min(c.deviceFrames, c.halfFrames);
    std::vector<BYTE> expected(c.deviceFrames * frameBytes, 0);
    for (UINT32 i = 0; i < copied; ++i) {
        for (UINT32 ch = 0; ch < deviceChannels; ++ch) {
            BYTE* sample = expected.data() + i * frameBytes + ch * w.deviceBytes;
            if (ch < channels) {
                ExpectedDeviceSample(w, host.channel(ch) + i * hostBytes, sample);
            }
        }
    }

    EXPECT_EQ(CopyToDevice(host.pointers(), device.data(), c.deviceFrames,
                           ChooseRenderKernels(layout, path)),
              copied);
    // A read past a half would show here as guard bytes where silence belongs.
    EXPECT_TRUE(SameBytes(expected, device.data(), frameBytes, w.deviceBytes));
}

// A failure names the case, not the parameter's bytes.
void PrintTo(const RenderCase& c, std::ostream* os) {
    *os << c.label;
}

class RenderCopy : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderCopy, FillsTheDeviceFramesFromTheHostHalves) {
    for (const Path path : kPaths) {
        for (UINT32 hostChannels : {0u, 1u, 2u, 8u}) {
            for (UINT32 deviceChannels : kDeviceChannels) {
                SCOPED_TRACE(testing::Message()
                             << PathName(path) << " kernels, " << hostChannels << " host channels, "
                             << deviceChannels << " device channels");
                CheckRender(GetParam(), hostChannels, deviceChannels, path);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderCopy, testing::ValuesIn(RenderCases()), kv::test::ByLabel());

// ---------------------------------------------------------------------------
// Capture

struct CaptureCase {
    std::string label;
    Width width;
    UINT32 halfFrames;   // frames each host half was made for
    UINT32 periodFrames; // the capture stream's buffer size
    UINT32 packetFrames; // what the device delivered
    bool silent;
};

std::vector<CaptureCase> CaptureCases() {
    struct Sizing {
        const char* name;
        UINT32 halfFrames;
        UINT32 periodFrames;
        UINT32 packetFrames;
        bool silent;
    };
    const Sizing sizings[] = {
        {"Full", kFrames, kFrames, kFrames, false},
        {"ShortPacket", kFrames, kFrames, 29, false},
        {"LongPacket", kFrames, kFrames, kFrames + 40, false},
        // The stream grew under unchanged host buffers.
        {"Grown", kFrames, kFrames + 40, kFrames + 40, false},
        {"Silent", kFrames, kFrames, kFrames, true},
        {"SilentShort", kFrames, kFrames, 29, true},
        // The stream shrank: the half beyond the period is not the copy's.
        {"ShorterPeriod", kFrames, 40, kFrames, false},
    };
    std::vector<CaptureCase> cases;
    for (const Width& width : kCaptureWidths) {
        for (const Sizing& s : sizings) {
            cases.push_back({std::string(width.name) + "_" + s.name, width, s.halfFrames,
                             s.periodFrames, s.packetFrames, s.silent});
        }
    }
    return cases;
}

void CheckCapture(const CaptureCase& c, UINT32 hostChannels, UINT32 deviceChannels, Path path) {
    const Width& w = c.width;
    const std::size_t frameBytes = std::size_t{deviceChannels} * w.deviceBytes;

    PageEndBuffer packet(c.packetFrames * frameBytes);
    ASSERT_NE(packet.data(), nullptr);
    for (UINT32 i = 0; i < c.packetFrames; ++i) {
        for (UINT32 ch = 0; ch < deviceChannels; ++ch) {
            for (UINT32 j = 0; j < w.deviceBytes; ++j) {
                packet.data()[i * frameBytes + ch * w.deviceBytes + j] = Pattern(ch, i, j);
            }
        }
    }
    HostHalves host(hostChannels, std::size_t{c.halfFrames} * w.hostBytes, kHostHeld);

    TransferLayout layout;
    layout.hostChannels = hostChannels;
    layout.deviceChannels = deviceChannels;
    layout.hostSampleBytes = w.hostBytes;
    layout.deviceSampleBytes = w.deviceBytes;
    layout.deviceFloat = w.deviceFloat;
    layout.halfBytes = c.halfFrames * w.hostBytes;

    const UINT32 copied = std::min({c.periodFrames, c.packetFrames, c.halfFrames});
    const UINT32 carriedChannels = c.silent ? 0 : std::min(hostChannels, deviceChannels);
    EXPECT_EQ(CopyFromDevice(packet.data(), c.packetFrames, c.silent, host.pointers(),
                             c.periodFrames, ChooseCaptureKernels(layout, path)),
              carriedChannels != 0 ? copied : 0);

    // The period, as far as the half holds it, is written whole: what the
    // packet does not carry is silence. Beyond it the half is untouched.
    const UINT32 span = std::min(c.periodFrames, c.halfFrames);
    const UINT32 pad = w.deviceBytes - w.hostBytes;
    for (UINT32 ch = 0; ch < hostChannels; ++ch) {
        std::vector<BYTE> expected(c.halfFrames * w.hostBytes, kHostHeld);
        std::fill(expected.begin(), expected.begin() + std::size_t{span} * w.hostBytes, 0);
        for (UINT32 i = 0; i < copied; ++i) {
            const bool carried = !c.silent && ch < deviceChannels;
            std::uint32_t converted = 0;
            if (carried && w.deviceFloat) {
                // The pattern's bytes as a float run from tiny to far beyond
                // full scale, and now and then a NaN.
                float value;
                std::memcpy(&value, packet.data() + i * frameBytes + ch * w.deviceBytes,
                            sizeof(value));
                converted = static_cast<std::uint32_t>(ReferenceInteger(value, w.hostBytes));
            }
            for (UINT32 j = 0; j < w.hostBytes; ++j) {
                const BYTE byte = w.deviceFloat ? static_cast<BYTE>(converted >> (8 * j))
                                                : Pattern(ch, i, pad + j);
                expected[i * w.hostBytes + j] = carried ? byte : 0;
            }
        }
        EXPECT_TRUE(SameBytes(expected, host.channel(ch), w.hostBytes, w.hostBytes))
            << "host channel " << ch;
    }
    EXPECT_TRUE(host.GuardsIntact());
}

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.label;
}

class CaptureCopy : public testing::TestWithParam<CaptureCase> {};

TEST(CaptureCopyWithoutPacket, SilencesThePeriod) {
    // Nothing captured this period: the host reads silence, not the audio
    // this half held two periods ago.
    HostHalves host(2, 8 * 2, kHostHeld);
    TransferLayout layout;
    layout.hostChannels = 2;
    layout.deviceChannels = 2;
    layout.hostSampleBytes = 2;
    layout.deviceSampleBytes = 2;
    layout.halfBytes = 8 * 2;
    EXPECT_EQ(0u,
              CopyFromDevice(nullptr, 0, false, host.pointers(), 6, ChooseCaptureKernels(layout)));
    for (UINT32 ch = 0; ch < 2; ++ch) {
        std::vector<BYTE> expected(8 * 2, kHostHeld);
        std::fill(expected.begin(), expected.begin() + 6 * 2, 0);
        EXPECT_TRUE(SameBytes(expected, host.channel(ch), 2, 2)) << "host channel " << ch;
    }
    EXPECT_TRUE(host.GuardsIntact());
}

TEST_P(CaptureCopy, FillsTheHostHalvesFromThePacket) {
    for (const Path path : kPaths) {
        for (UINT32 hostChannels : {1u, 2u, 8u}) {
            for (UINT32 deviceChannels : kDeviceChannels) {
                SCOPED_TRACE(testing::Message()
                             << PathName(path) << " kernels, " << hostChannels << " host channels, "
                             << deviceChannels << " device channels");
                CheckCapture(GetParam(), hostChannels, deviceChannels, path);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureCopy, testing::ValuesIn(CaptureCases()),
                         kv::test::ByLabel());

// ---------------------------------------------------------------------------
// The byte layouts the device sees, on formats as the stream layer builds them.

std::uint32_t DeviceWord(const BYTE* device) {
    std::uint32_t value;
    std::memcpy(&value, device, sizeof(value));
    return value;
}

TEST(RenderLayout, TwentyFourBitSamplesFillTheUpperBytesOfTheContainer) {
    WAVEFORMATEXTENSIBLE format;
    MakeWaveFormatExtensible(format, 2, 48000, 24);
    const BYTE left[] = {0x12, 0x34, 0x56};
    const BYTE right[] = {0xFF, 0xFF, 0x7F};
    const BYTE* halves[] = {left, right};
    BYTE device[8] = {};
    const RenderKernels kernels =
        ChooseRenderKernels(kv::transfer::MakeRenderLayout(format, 2, sizeof(left), CopyMode::Pcm));

    ASSERT_EQ(CopyToDevice(halves, device, 1, kernels), 1u);
    const BYTE expected[] = {0x00, 0x12, 0x34, 0x56, 0x00, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(std::memcmp(device, expected, sizeof(expected)), 0);
    EXPECT_EQ(DeviceWord(device), 0x56341200u);
    EXPECT_EQ(DeviceWord(device + 4), 0x7FFFFF00u);
}

TEST(RenderLayout, DsdBytesArriveEarliestBitFirstInTheWord) {
    WAVEFORMATEXTENSIBLE format;
    MakeWaveFormatExtensible(format, 2, 88200, 32);
    const BYTE left[] = {0x96, 0x0F, 0xF0, 0x69};
    const BYTE right[] = {0x01, 0x02, 0x03, 0x04};
    const BYTE* halves[] = {left, right};
    BYTE device[8] = {};
    const RenderKernels kernels =
        ChooseRenderKernels(kv::transfer::MakeRenderLayout(format, 2, sizeof(left), CopyMode::Dsd));

    ASSERT_EQ(CopyToDevice(halves, device, 1, kernels), 1u);
    const BYTE expected[] = {0x69, 0xF0, 0x0F, 0x96, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(device, expected, sizeof(expected)), 0);
    EXPECT_EQ(DeviceWord(device), 0x960FF069u);
}

// DSD selected while the stream still runs 16-bit PCM: four bytes per sample
// do not fit a 2-byte container, so the period plays silence rather than
// running over the frame.
TEST(RenderLayout, DsdIntoANarrowContainerPlaysSilence) {
    WAVEFORMATEXTENSIBLE format;
    MakeWaveFormatExtensible(format, 2, 48000, 16);
    constexpr UINT32 frames = 16;
    std::vector<BYTE> left(frames * 4, 0x69);
    std::vector<BYTE> right(frames * 4, 0x96);
    const BYTE* halves[] = {left.data(), right.data()};
    PageEndBuffer device(frames * 4);
    ASSERT_NE(device.data(), nullptr);
    std::memset(device.data(), kDeviceHeld, frames * 4);
    const RenderKernels kernels = ChooseRenderKernels(
        kv::transfer::MakeRenderLayout(format, 2, static_cast<UINT32>(left.size()), CopyMode::Dsd));

    EXPECT_EQ(CopyToDevice(halves, device.data(), frames, kernels), 0u);
    EXPECT_TRUE(SameBytes(std::vector<BYTE>(frames * 4, 0), device.data(), 4, 2));
}

// The capture stride comes from the stream's own channel count: a mono
// stream is read one sample per frame, a four-channel stream gives the host
// its first two channels unmixed.
TEST(CaptureLayout, StrideFollowsTheStreamsChannelCount) {
    struct Case {
        WORD deviceChannels;
        std::vector<BYTE> packet;
        std::vector<BYTE> left;
        std::vector<BYTE> right;
    };
    const Case cases[] = {
        {1, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}, {0, 0, 0, 0}},
        {4,
         {0x11, 0x12, 0x21, 0x22, 0x31, 0x32, 0x41, 0x42, 0x51, 0x52, 0x61, 0x62, 0x71, 0x72, 0x81,
          0x82},
         {0x11, 0x12, 0x51, 0x52},
         {0x21, 0x22, 0x61, 0x62}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceChannels << " device channels");
        WAVEFORMATEXTENSIBLE format;
        MakeWaveFormatExtensible(format, c.deviceChannels, 48000, 16);
        HostHalves host(2, 4, kHostHeld);
        const CaptureKernels kernels =
            ChooseCaptureKernels(kv::transfer::MakeCaptureLayout(format, 2, 4));

        EXPECT_EQ(CopyFromDevice(c.packet.data(), 2, false, host.pointers(), 2, kernels), 2u);
        EXPECT_TRUE(SameBytes(c.left, host.channel(0), 2, 2));
        EXPECT_TRUE(SameBytes(c.right, host.channel(1), 2, 2));
        EXPECT_TRUE(host.GuardsIntact());
    }
}

// ---------------------------------------------------------------------------
// A shared-mode float mix, through the formats as the mix format gives them.

WAVEFORMATEXTENSIBLE FloatMix(WORD channels) {
    WAVEFORMATEXTENSIBLE format;
    MakeWaveFormatExtensible(format, channels, 48000, 32);
    format.SubFormat = {
        WAVE_FORMAT_IEEE_FLOAT, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    return format;
}

std::int32_t Int32Of(const BYTE* bytes) {
    std::int32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

TEST(FloatMixLayout, PlainAndExtensibleFloatFormatsConvertAndPcmDoesNot) {
    WAVEFORMATEXTENSIBLE pcm;
    MakeWaveFormatExtensible(pcm, 2, 48000, 32);
    EXPECT_FALSE(kv::transfer::MakeRenderLayout(pcm, 2, 16, CopyMode::Pcm).deviceFloat);
    EXPECT_TRUE(kv::transfer::MakeRenderLayout(FloatMix(2), 2, 16, CopyMode::Pcm).deviceFloat);
    WAVEFORMATEXTENSIBLE plain = FloatMix(2);
    plain.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    plain.Format.cbSize = 0;
    EXPECT_TRUE(kv::transfer::MakeCaptureLayout(plain, 2, 16).deviceFloat);
}

// The values a float mix carries exactly, and where it clips.
TEST(FloatMixLayout, IntegersOfUpTo24BitsSurviveTheRoundTripAndFullScaleClips) {
    struct Case {
        const char* label;
        float device;        // what the mix carries
        std::int32_t host32; // what an Int32LSB host reads
    };
    const Case cases[] = {
        {"zero", 0.0f, 0},
        {"half scale", 0.5f, 0x40000000},
        {"negative full scale", -1.0f, INT32_MIN},
        {"positive full scale clips one below", 1.0f, INT32_MAX},
        {"beyond full scale", 3.5f, INT32_MAX},
        {"below negative full scale", -1e30f, INT32_MIN},
        {"infinity", INFINITY, INT32_MAX},
        {"NaN is silence", NAN, 0},
        {"smallest 24-bit step", 1.0f / 8388608.0f, 0x100},
        {"largest 24-bit value", 8388607.0f / 8388608.0f, 0x7FFFFF00},
    };
    const WAVEFORMATEXTENSIBLE format = FloatMix(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BYTE packet[4];
        std::memcpy(packet, &c.device, sizeof(packet));
        HostHalves host(1, 4, kHostHeld);
        ASSERT_EQ(
            CopyFromDevice(packet, 1, false, host.pointers(), 1,
                           ChooseCaptureKernels(kv::transfer::MakeCaptureLayout(format, 1, 4))),
            1u);
        EXPECT_EQ(Int32Of(host.channel(0)), c.host32);
    }
    // Every 24-bit value in the top of an Int32LSB sample comes back as it
    // went out; a 32-bit one rounds to the float's 24 bits.
    const std::int32_t values[] = {0x7FFFFF00,  INT32_MIN,  0x00000100,
                                   -0x00000100, 0x12345600, -0x65432100};
    for (const std::int32_t value : values) {
        SCOPED_TRACE(testing::Message() << "value 0x" << std::hex << value);
        const BYTE* halves[] = {reinterpret_cast<const BYTE*>(&value)};
        BYTE device[4] = {};
        ASSERT_EQ(CopyToDevice(halves, device, 1,
                               ChooseRenderKernels(
                                   kv::transfer::MakeRenderLayout(format, 1, 4, CopyMode::Pcm))),
                  1u);
        HostHalves host(1, 4, kHostHeld);
        CopyFromDevice(device, 1, false, host.pointers(), 1,
                       ChooseCaptureKernels(kv::transfer::MakeCaptureLayout(format, 1, 4)));
        EXPECT_EQ(Int32Of(host.channel(0)), value);
    }
    const std::int32_t fine = 0x12345677;
    const BYTE* halves[] = {reinterpret_cast<const BYTE*>(&fine)};
    BYTE device[4] = {};
    CopyToDevice(halves, device, 1,
                 ChooseRenderKernels(kv::transfer::MakeRenderLayout(format, 1, 4, CopyMode::Pcm)));
    float played;
    std::memcpy(&played, device, sizeof(played));
    EXPECT_EQ(played, static_cast<float>(0x12345680) / 2147483648.0f);
}

// ---------------------------------------------------------------------------
// Every kernel of the table against its scalar reference: the fast and the
// reference choice for the same layout must write the same bytes, to the
// last one, for every pair of sample formats, every channel shape the table
// tells apart, lengths around each loop's vector width and buffers at no
// particular alignment.

struct Pair {
    CopyMode mode;
    UINT32 hostBytes;
    UINT32 deviceBytes;
    bool deviceFloat;
};

std::string PairName(const Pair& p) {
    std::string name = p.mode == CopyMode::Dsd ? "Dsd" : "Int" + std::to_string(p.hostBytes * 8);
    return name + " to " + (p.deviceFloat ? "Float" : "Int") + std::to_string(p.deviceBytes * 8);
}

// The table's index space: each host sample against each device sample.
std::vector<Pair> TablePairs(bool capture) {
    const Pair devices[] = {{CopyMode::Pcm, 0, 2, false},
                            {CopyMode::Pcm, 0, 3, false},
                            {CopyMode::Pcm, 0, 4, false},
                            {CopyMode::Pcm, 0, 4, true}};
    std::vector<Pair> pairs;
    for (const UINT32 hostBytes : {2u, 3u, 4u, 0u}) {
        const bool dsd = hostBytes == 0;
        if (dsd && capture) {
            continue;
        }
        for (Pair p : devices) {
            p.mode = dsd ? CopyMode::Dsd : CopyMode::Pcm;
            p.hostBytes = dsd ? 4 : hostBytes;
            pairs.push_back(p);
        }
    }
    return pairs;
}

constexpr UINT32 kTableFrames[] = {0, 1, 3, 4, 7, 16, 17, 160, 544};
constexpr UINT32 kTableChannels[] = {1, 2, 4, 8};
// Where each buffer starts past an aligned address.
constexpr std::size_t kMisalignments[] = {1, 3};

// Floats a capture packet carries: the pattern's bytes as floats (tiny to
// huge, now and then a NaN or an infinity), and between them the values
// where rounding and clipping decide: halfway between two integers of each
// width, the ends of full scale and just inside them.
float TableFloat(UINT32 channel, UINT32 frame) {
    static constexpr float kEdges[] = {0.5f / 32768.0f,
                                       1.5f / 32768.0f,
                                       -2.5f / 32768.0f,
                                       32767.5f / 32768.0f,
                                       0.5f / 8388608.0f,
                                       -1.5f / 8388608.0f,
                                       1.0f,
                                       -1.0f,
                                       0.99999994f,
                                       -0.99999994f,
                                       1.0000001f,
                                       -1.0000001f,
                                       0.0f,
                                       -0.0f,
                                       1e-40f,
                                       -3.0f};
    const UINT32 k = frame * 8 + channel;
    if (k % 3 == 0) {
        return kEdges[(k / 3) % (sizeof(kEdges) / sizeof(kEdges[0]))];
    }
    std::uint32_t bits = 0;
    for (UINT32 j = 0; j < 4; ++j) {
        bits |= std::uint32_t{Pattern(channel, frame, j)} << (8 * j);
    }
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Buffers `misalign` bytes past an aligned start, with guard bytes after.
struct Unaligned {
    Unaligned(std::size_t bytes, std::size_t misalign, BYTE fill)
        : storage(bytes + misalign + kGuardBytes + 16, kGuard), offset(misalign) {
        // The start of a vector's storage is aligned; step to 16 first.
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        offset += (16 - address % 16) % 16;
        std::memset(storage.data() + offset, fill, bytes);
    }
    BYTE* data() { return storage.data() + offset; }
    std::vector<BYTE> storage;
    std::size_t offset;
};

// The layout of a pair's stream; capture has no mode (no DSD).
TransferLayout LayoutOf(const Pair& p, UINT32 frames, UINT32 hostChannels, UINT32 deviceChannels,
                        bool render) {
    TransferLayout layout;
    layout.hostChannels = hostChannels;
    layout.deviceChannels = deviceChannels;
    layout.hostSampleBytes = p.hostBytes;
    layout.deviceSampleBytes = p.deviceBytes;
    if (render) {
        layout.mode = p.mode;
    }
    layout.deviceFloat = p.deviceFloat;
    layout.halfBytes = frames * p.hostBytes;
    return layout;
}

void CompareRender(const Pair& p, UINT32 frames, UINT32 hostChannels, UINT32 deviceChannels,
                   std::size_t misalign) {
    const TransferLayout layout = LayoutOf(p, frames, hostChannels, deviceChannels, true);
    const RenderKernels fast = ChooseRenderKernels(layout, Path::Fast);
    const RenderKernels reference = ChooseRenderKernels(layout, Path::Reference);
    ASSERT_EQ(fast.copy == nullptr, reference.copy == nullptr);

    std::vector<Unaligned> halves;
    std::vector<const BYTE*> pointers;
    halves.reserve(hostChannels);
    for (UINT32 ch = 0; ch < hostChannels; ++ch) {
        halves.emplace_back(layout.halfBytes, misalign, 0);
        for (UINT32 i = 0; i < frames; ++i) {
            for (UINT32 j = 0; j < p.hostBytes; ++j) {
                halves.back().data()[i * p.hostBytes + j] = Pattern(ch, i, j);
            }
        }
        pointers.push_back(halves.back().data());
    }
    const std::size_t frameBytes = std::size_t{deviceChannels} * p.deviceBytes;
    Unaligned fastDevice(frames * frameBytes, misalign + 1, kDeviceHeld);
    Unaligned referenceDevice(frames * frameBytes, misalign + 1, kDeviceHeld);

    EXPECT_EQ(CopyToDevice(pointers.data(), fastDevice.data(), frames, fast),
              CopyToDevice(pointers.data(), referenceDevice.data(), frames, reference));
    ASSERT_EQ(fastDevice.offset, referenceDevice.offset);
    EXPECT_TRUE(
        SameBytes(referenceDevice.storage, fastDevice.storage.data(), frameBytes, p.deviceBytes))
        << "(counted from " << referenceDevice.offset << " bytes before the buffer)";
}

void CompareCapture(const Pair& p, UINT32 frames, UINT32 hostChannels, UINT32 deviceChannels,
                    std::size_t misalign) {
    const TransferLayout layout = LayoutOf(p, frames, hostChannels, deviceChannels, false);
    const CaptureKernels fast = ChooseCaptureKernels(layout, Path::Fast);
    const CaptureKernels reference = ChooseCaptureKernels(layout, Path::Reference);
    ASSERT_EQ(fast.copy == nullptr, reference.copy == nullptr);

    const std::size_t frameBytes = std::size_t{deviceChannels} * p.deviceBytes;
    Unaligned packet(frames * frameBytes, misalign + 1, 0);
    for (UINT32 i = 0; i < frames; ++i) {
        for (UINT32 ch = 0; ch < deviceChannels; ++ch) {
            BYTE* sample = packet.data() + i * frameBytes + ch * p.deviceBytes;
            if (p.deviceFloat) {
                const float value = TableFloat(ch, i);
                std::memcpy(sample, &value, sizeof(value));
            } else {
                for (UINT32 j = 0; j < p.deviceBytes; ++j) {
                    sample[j] = Pattern(ch, i, j);
                }
            }
        }
    }
    std::vector<Unaligned> fastHalves;
    std::vector<Unaligned> referenceHalves;
    std::vector<BYTE*> fastPointers;
    std::vector<BYTE*> referencePointers;
    fastHalves.reserve(hostChannels);
    referenceHalves.reserve(hostChannels);
    for (UINT32 ch = 0; ch < hostChannels; ++ch) {
        fastHalves.emplace_back(layout.halfBytes, misalign, kHostHeld);
        referenceHalves.emplace_back(layout.halfBytes, misalign, kHostHeld);
        fastPointers.push_back(fastHalves.back().data());
        referencePointers.push_back(referenceHalves.back().data());
    }

    EXPECT_EQ(
        CopyFromDevice(packet.data(), frames, false, fastPointers.data(), frames, fast),
        CopyFromDevice(packet.data(), frames, false, referencePointers.data(), frames, reference));
    for (UINT32 ch = 0; ch < hostChannels; ++ch) {
        ASSERT_EQ(fastHalves[ch].offset, referenceHalves[ch].offset);
        EXPECT_TRUE(SameBytes(referenceHalves[ch].storage, fastHalves[ch].storage.data(),
                              p.hostBytes, p.hostBytes))
            << "host channel " << ch << " (counted from " << referenceHalves[ch].offset
            << " bytes before the half)";
    }
}

template <typename Compare> void ForEveryShape(const std::vector<Pair>& pairs, Compare compare) {
    for (const Pair& p : pairs) {
        for (const UINT32 frames : kTableFrames) {
            for (const UINT32 hostChannels : kTableChannels) {
                for (const UINT32 deviceChannels : kTableChannels) {
                    for (const std::size_t misalign : kMisalignments) {
                        SCOPED_TRACE(testing::Message()
                                     << PairName(p) << ", " << frames << " frames, " << hostChannels
                                     << " host channels, " << deviceChannels << " device channels, "
                                     << misalign << " bytes off");
                        compare(p, frames, hostChannels, deviceChannels, misalign);
                        if (testing::Test::HasFailure()) {
                            return;
                        }
                    }
                }
            }
        }
    }
}

TEST(KernelTable, EveryRenderKernelWritesWhatItsReferenceWrites) {
    ForEveryShape(TablePairs(false), CompareRender);
}

TEST(KernelTable, EveryCaptureKernelWritesWhatItsReferenceWrites) {
    ForEveryShape(TablePairs(true), CompareCapture);
}

} // namespace
