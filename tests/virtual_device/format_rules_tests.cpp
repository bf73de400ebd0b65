/*
 * Tests the rules an endpoint applies to sizes and formats, from the bare calculations up to the
 * answers of a client. The first two tables check alignment and duration conversion without a
 * device. The format table then puts each format to IsFormatSupported and to Initialize on the
 * same client, which must agree. The last tests look at shared mode, first on a device that
 * refuses it and then on one configured to offer it and to refuse exclusive mode.
 */
#include "tests/virtual_device/device_test_support.h"

#include "tests/support/case_label.h"

#include <ks.h>
#include <ksmedia.h>

namespace kv::vad::test {
namespace {

struct AlignCase {
    const char* label;
    Alignment rule;
    UINT32 frames;
    UINT32 blockAlign;
    UINT32 aligned;
};

class AlignmentRule : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignmentRule, GivesTheNextAlignedFrameCount) {
    const AlignCase& c = GetParam();
    EXPECT_EQ(c.rule.Align(c.frames, c.blockAlign), c.aligned);
}

// A byte rule needs a frame count whose size is a whole multiple of 128 bytes. 528 frames of 4
// bytes are 2112 bytes, or 16.5 blocks, so the next fit is 544 frames with 17 blocks. With 6-byte
// frames the step is 64 frames, because 384 is the first size that both 6 and 128 divide; 441
// therefore goes up to 448.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlignmentRule,
    testing::Values(AlignCase{"None", Alignment::None(), 529, 4, 529},
                    AlignCase{"FramesExact", Alignment::Frames(32), 480, 4, 480},
                    AlignCase{"FramesUp", Alignment::Frames(32), 481, 4, 512},
                    // 128 bytes are 32 frames of 16-bit stereo...
                    AlignCase{"Bytes128Stereo16", Alignment::Bytes(128), 528, 4, 544},
                    // ...16 frames of 24-in-32 stereo, where 11 ms fits as it is...
                    AlignCase{"Bytes128Stereo32", Alignment::Bytes(128), 528, 8, 528},
                    // ...and 64 frames of packed 24-bit stereo.
                    AlignCase{"Bytes128Stereo24", Alignment::Bytes(128), 441, 6, 448},
                    AlignCase{"Bytes128Quad16", Alignment::Bytes(128), 441, 8, 448}),
    kv::test::ByLabel());

// Durations are in units of 100 ns, so 100000 is 10 ms.
struct FramesCase {
    const char* label;
    REFERENCE_TIME duration;
    DWORD rate;
    UINT32 frames;
};

class DurationToFrames : public testing::TestWithParam<FramesCase> {};

// A client that turns an aligned frame count back into a duration by rounding
// up must get the same frame count again.
TEST_P(DurationToFrames, RoundsToTheNearestFrame) {
    const FramesCase& c = GetParam();
    EXPECT_EQ(FramesForDuration(c.duration, c.rate), c.frames);
}

// The Ceiled rows are one unit longer than the exact duration: 528 frames at 48 kHz last 110000
// units, and 110001 gives 528.0048, which must come back as 528. Rounding up here as well would
// yield 529.
INSTANTIATE_TEST_SUITE_P(Cases, DurationToFrames,
                         testing::Values(FramesCase{"TenMs48k", 100000, 48000, 480},
                                         FramesCase{"CeiledTenMs48k", 100001, 48000, 480},
                                         FramesCase{"Ceiled528At48k", 110001, 48000, 528},
                                         FramesCase{"TenMs44k", 100000, 44100, 441},
                                         FramesCase{"OneMs96k", 10000, 96000, 96},
                                         FramesCase{"NearestNotTruncated", 5208, 48000, 25},
                                         FramesCase{"Zero", 0, 48000, 0}),
                         kv::test::ByLabel());

struct FormatCase {
    const char* label;
    Flow flow;
    WAVEFORMATEXTENSIBLE format;
    HRESULT expected;
};

// Returned in the larger structure so that the table can hold plain and extensible formats alike.
// The tag says PCM and cbSize stays 0, so the extensible part carries no information.
WAVEFORMATEXTENSIBLE Plain(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_PCM;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * rate;
    return f;
}

// Stereo at 16 bits needs 4 bytes per frame; the byte rate is left as it was, so the block size is
// the field that is wrong.
WAVEFORMATEXTENSIBLE BadBlockAlign() {
    WAVEFORMATEXTENSIBLE f = Stereo();
    f.Format.nBlockAlign = 6;
    return f;
}

// The layout is a consistent 32-bit one, and ReadWaveFormat turns it down at the sub-format before
// any width is compared.
WAVEFORMATEXTENSIBLE Float32() {
    WAVEFORMATEXTENSIBLE f = Stereo(48000, 32, 32);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

// 0x7 names three speakers for two channels.
WAVEFORMATEXTENSIBLE MaskMismatch() {
    return MakeExtensible(2, 48000, 16, 16, 0x7);
}

// Uses Unaligned() because the 44.1 kHz row asks for 10 ms, which is 441 frames. Under the
// 128-byte rule Initialize would refuse that size, and the test could not tell whether the format
// was accepted.
class ExclusiveFormat : public DeviceTest, public testing::WithParamInterface<FormatCase> {
protected:
    ExclusiveFormat() : DeviceTest(Unaligned()) {}
};

TEST_P(ExclusiveFormat, IsAnsweredByTheEndpointsRules) {
    const FormatCase& c = GetParam();
    kv::ComPtr<IAudioClient> client = Client(c.flow);
    ASSERT_TRUE(client);
    // A pointer that is not null on entry, so that the check below proves the call has cleared it.
    // It is not to be dereferenced or freed.
    WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(1);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &c.format.Format, &closest),
              c.expected);
    EXPECT_EQ(closest, nullptr);
    // Initialize applies the same rules.
    const HRESULT init = InitEvent(client.Get(), 100000, c.format);
    EXPECT_EQ(init, c.expected == S_OK ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT);
}

// Several rows differ from an accepted one in a single property. Render24In32 and Render24Packed
// have the same valid bits in different containers. CaptureQuad and CaptureQuadSpeakers both name
// four speakers, so 0x33 is refused for not being in the endpoint's list, not for its bit count.
// PlainPcmQuad fails because a plain format cannot name the speakers of four channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExclusiveFormat,
    testing::Values(
        FormatCase{"Render16", Flow::Render, Stereo(48000, 16, 16), S_OK},
        FormatCase{"Render24In32", Flow::Render, Stereo(48000, 24, 32), S_OK},
        FormatCase{"Render24Packed", Flow::Render, Stereo(48000, 24, 24),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"Render32", Flow::Render, Stereo(48000, 32, 32), AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"Render192k", Flow::Render, Stereo(192000, 24, 32), S_OK},
        FormatCase{"Render32k", Flow::Render, Stereo(32000, 16, 16), AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"RenderQuad", Flow::Render, MakeExtensible(4, 48000, 16, 16, 0xF),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"CaptureQuad", Flow::Capture, MakeExtensible(4, 48000, 16, 16, 0xF), S_OK},
        FormatCase{"CaptureQuadSpeakers", Flow::Capture, MakeExtensible(4, 48000, 16, 16, 0x33),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"Capture24In32", Flow::Capture, Stereo(48000, 24, 32),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"CaptureDsdRate", Flow::Capture, Stereo(5644800, 16, 16),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"PlainPcmStereo", Flow::Render, Plain(2, 44100, 16), S_OK},
        FormatCase{"PlainPcmQuad", Flow::Capture, Plain(4, 48000, 16),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"BadBlockAlign", Flow::Render, BadBlockAlign(), AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"MaskNotMatchingChannels", Flow::Render, MaskMismatch(),
                   AUDCLNT_E_UNSUPPORTED_FORMAT},
        FormatCase{"Float", Flow::Render, Float32(), AUDCLNT_E_UNSUPPORTED_FORMAT}),
    kv::test::ByLabel());

TEST_F(DeviceTest, SharedModeIsNotOffered) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    // Exclusive mode takes this format, so the refusals below are about the share mode alone.
    const WAVEFORMATEXTENSIBLE format = Stereo();
    WAVEFORMATEX* closest = nullptr;
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format.Format, &closest),
              AUDCLNT_E_EXCLUSIVE_MODE_ONLY);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 100000, 0, &format.Format, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_ONLY);
}

SystemConfig SharedOffered() {
    SystemConfig config;
    // Goes through pointers so that the changes land in `config` itself and not in copies of its
    // endpoints.
    for (EndpointConfig* endpoint : {&config.render, &config.capture}) {
        endpoint->sharedMode = true;
        endpoint->exclusiveRefusal = AUDCLNT_E_DEVICE_IN_USE;
    }
    return config;
}

class SharedModeDevice : public DeviceTest {
protected:
    SharedModeDevice() : DeviceTest(SharedOffered()) {}
};

// Where shared mode is offered: the mix format only (a float one), no
// periodicity of the client's own, a buffer of at least two engine periods,
// the padding of the ring; exclusive mode answers the configured refusal.
TEST_F(SharedModeDevice, TakesTheMixFormatOnlyAndRefusesExclusiveAsConfigured) {
    kv::ComPtr<IAudioClient> client = Client(Flow::Render);
    kv::CoTaskMemPtr<WAVEFORMATEX> mix;
    ASSERT_EQ(client->GetMixFormat(mix.Receive()), S_OK);
    // Has to hold before the cast below, since a plain format has no sub-format field to read.
    ASSERT_EQ(mix.Get()->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix.Get());
    EXPECT_TRUE(IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    EXPECT_EQ(mix.Get()->wBitsPerSample, 32);

    const WAVEFORMATEXTENSIBLE pcm = Stereo();
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &pcm.Format, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
    EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, mix.Get(), nullptr), S_OK);
    EXPECT_EQ(InitEvent(client.Get(), 100000, pcm), AUDCLNT_E_DEVICE_IN_USE);
    // The exclusive refusal above and the periodicity refusal here both leave the client
    // uninitialized, so one client serves for all three attempts.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 100000, 100000, mix.Get(), nullptr),
              E_INVALIDARG);
    // Asks for 5 ms, less than the minimum, and is given the minimum instead of an error.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 50000,
                                 0, mix.Get(), nullptr),
              S_OK);
    UINT32 frames = 0;
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    // A hundredth of the rate is one 10 ms engine period; at 48 kHz the two periods make 960
    // frames.
    EXPECT_EQ(frames, 2u * mix.Get()->nSamplesPerSec / 100);
    kv::ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(__uuidof(IAudioRenderClient), render.ReceiveVoid()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(100, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(100, 0), S_OK);
    UINT32 padding = 0;
    // The stream was not started, so nothing has been played and all 100 written frames are still
    // queued.
    ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 100u);
    // With 100 frames queued, `frames` - 100 are free; this asks for one more than that.
    EXPECT_EQ(render->GetBuffer(frames - 99, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
}

} // namespace
} // namespace kv::vad::test
