/*
 * Exercises the packet rules of a virtual audio device through IAudioRenderClient and
 * IAudioCaptureClient. The fixtures start a 10 ms stereo stream on a clock that a test moves with
 * Step, so the number of elapsed periods is exact. Render tests fill packets, then check return
 * codes, the recording or the stream's counters; capture tests mostly step first and then read
 * packets whose samples encode their frame index.
 */
#include "tests/virtual_device/device_test_support.h"

#include <cstring>

namespace kv::vad::test {
namespace {

// 10 ms at 48000 Hz is 480 frames. At 4 bytes per 16-bit stereo frame that makes 1920 bytes, or 15
// * 128, so a 128-byte alignment rule leaves the count unchanged.
constexpr UINT32 kFrames = 480;

// A started 10 ms stream on a hand-stepped clock, and its service.
class RenderBuffer : public DeviceTest {
protected:
    explicit RenderBuffer(SystemConfig config = SystemConfig()) : DeviceTest(std::move(config)) {}
    void SetUp() override {
        DeviceTest::SetUp();
        // Set before the stream starts, so that no period passes until a test calls Step.
        m_system->SetClockMode(ClockMode::Manual);
        m_stream = Start(Flow::Render, 100000, Stereo());
        ASSERT_EQ(m_stream.client->GetService(__uuidof(IAudioRenderClient), m_render.ReceiveVoid()),
                  S_OK);
    }
    void TearDown() override {
        // Both references must go before the base checks for live objects; the members' own
        // destructors run only after TearDown, which would be too late.
        m_render.Reset();
        m_stream.client.Reset();
        DeviceTest::TearDown();
    }
    // Queues one packet with every byte set to `fill`, at 4 bytes a frame. A refusal from
    // GetBuffer is returned unchanged, so tests can expect its exact code.
    HRESULT Write(UINT32 frames, BYTE fill) {
        BYTE* data = nullptr;
        const HRESULT hr = m_render->GetBuffer(frames, &data);
        if (hr != S_OK) {
            return hr;
        }
        std::memset(data, fill, static_cast<size_t>(frames) * 4);
        return m_render->ReleaseBuffer(frames, 0);
    }

    Running m_stream;
    kv::ComPtr<IAudioRenderClient> m_render;
};

TEST_F(RenderBuffer, EventDrivenPacketsAreExactlyOneBuffer) {
    // A non-null start value, so the null check below proves that the refused call cleared the
    // pointer.
    BYTE* data = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(m_render->GetBuffer(kFrames - 1, &data), AUDCLNT_E_BUFFER_SIZE_ERROR);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(m_render->GetBuffer(kFrames + 1, &data), AUDCLNT_E_BUFFER_SIZE_ERROR);
    // Asking for zero frames succeeds without handing out a packet: the full-size GetBuffer that
    // follows is not out of order.
    EXPECT_EQ(m_render->GetBuffer(0, &data), S_OK);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(m_render->GetBuffer(kFrames, &data), S_OK);
    ASSERT_NE(data, nullptr);
    // A refused release leaves the packet out, so three bad attempts can precede the good one. Too
    // few frames and more frames than were handed out give different errors.
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames / 2, 0), AUDCLNT_E_BUFFER_SIZE_ERROR);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames + 1, 0), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0x100), E_INVALIDARG);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0), S_OK);
}

TEST_F(RenderBuffer, GetAndReleaseMustAlternate) {
    BYTE* data = nullptr;
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(m_render->GetBuffer(kFrames, &data), S_OK);
    EXPECT_EQ(m_render->GetBuffer(kFrames, &data), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0), S_OK);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0), AUDCLNT_E_OUT_OF_ORDER);
}

// The ring, where the client writes whenever there is room and a period plays
// whatever was queued.
class LenientRenderBuffer : public RenderBuffer {
protected:
    LenientRenderBuffer() : RenderBuffer(Lenient()) {}
};

// Two halves: one period of preroll and one queued behind it, then the client
// must wait for the device.
TEST_F(LenientRenderBuffer, TheBufferHoldsTwoPeriodsUntilTheDevicePlaysOne) {
    // Two writes queue 960 frames and fill the ring. Step plays the first 480, which makes room
    // for the write that was refused before.
    EXPECT_EQ(Write(kFrames, 1), S_OK);
    EXPECT_EQ(Write(kFrames, 2), S_OK);
    EXPECT_EQ(Write(kFrames, 3), AUDCLNT_E_BUFFER_TOO_LARGE);
    UINT32 padding = 0;
    EXPECT_EQ(m_stream.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 2 * kFrames);
    m_system->Step(Flow::Render);
    EXPECT_EQ(Write(kFrames, 3), S_OK);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->underruns, 0u);
}

TEST_F(LenientRenderBuffer, AnEmptyPeriodPlaysSilenceAndCountsAnUnderrun) {
    EXPECT_EQ(Write(kFrames, 0x11), S_OK);
    // The first step plays the queued packet and the second finds nothing. The recording is 2 *
    // 1920 = 3840 bytes: 0x11 up to index 1919, zeros from index 1920.
    m_system->Step(Flow::Render, 2);
    const Recording recording = m_system->RecordedRender();
    ASSERT_EQ(recording.bytes.size(), 2 * kFrames * 4);
    EXPECT_EQ(recording.bytes.front(), 0x11);
    EXPECT_EQ(recording.bytes[kFrames * 4 - 1], 0x11);
    EXPECT_EQ(recording.bytes[kFrames * 4], 0);
    EXPECT_EQ(recording.bytes.back(), 0);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->underruns, 1u);
}

TEST_F(RenderBuffer, WritingPastThePacketIsCaught) {
    BYTE* data = nullptr;
    ASSERT_EQ(m_render->GetBuffer(kFrames, &data), S_OK);
    // One byte beyond the 1920 of the packet. The release still succeeds; the overwrite shows up
    // only in the stream's counter.
    std::memset(data, 0x22, kFrames * 4 + 1);
    EXPECT_EQ(m_render->ReleaseBuffer(kFrames, 0), S_OK);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->guardOverwrites, 1u);
}

TEST_F(LenientRenderBuffer, ASilentReleasePlaysZeros) {
    BYTE* data = nullptr;
    ASSERT_EQ(m_render->GetBuffer(kFrames, &data), S_OK);
    // Non-zero data, so a zero in the recording proves that the silent flag overrides what was
    // written. The packet still counts as queued, hence no underrun.
    std::memset(data, 0x33, kFrames * 4);
    ASSERT_EQ(m_render->ReleaseBuffer(kFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    m_system->Step(Flow::Render);
    const Recording recording = m_system->RecordedRender();
    ASSERT_EQ(recording.bytes.size(), kFrames * 4);
    EXPECT_EQ(recording.bytes[17], 0);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Render)->underruns, 0u);
}

// A started 10 ms capture stream on a hand-stepped clock, fed by a generator that makes each
// packet's place in the stream readable from its samples.
class CaptureBuffer : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        m_system->SetClockMode(ClockMode::Manual);
        m_system->SetCaptureSource(
            CaptureSource::Generator,
            [](BYTE* data, UINT32 frames, const StreamFormat& format, UINT64 first) {
                auto* samples = reinterpret_cast<INT16*>(data);
                for (UINT32 i = 0; i < frames * format.channels; ++i) {
                    // Both channels of a frame carry its index, cut to 16 bits: with `first` 0,
                    // samples 10 and 11 hold 5.
                    samples[i] = static_cast<INT16>(first + i / format.channels);
                }
            });
        m_stream = Start(Flow::Capture, 100000, Stereo());
        ASSERT_EQ(
            m_stream.client->GetService(__uuidof(IAudioCaptureClient), m_capture.ReceiveVoid()),
            S_OK);
    }
    void TearDown() override {
        m_capture.Reset();
        m_stream.client.Reset();
        DeviceTest::TearDown();
    }

    Running m_stream;
    kv::ComPtr<IAudioCaptureClient> m_capture;
};

TEST_F(CaptureBuffer, NothingIsCapturedBeforeThePeriodEnds) {
    BYTE* data = reinterpret_cast<BYTE*>(1);
    UINT32 frames = 7;
    DWORD flags = 7;
    EXPECT_EQ(m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(m_capture->GetNextPacketSize(&frames), S_OK);
    EXPECT_EQ(frames, 0u);
    // An empty answer hands out nothing to release.
    EXPECT_EQ(m_capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
}

TEST_F(CaptureBuffer, APacketIsOnePeriodAndIsReleasedWholeOrNotAtAll) {
    m_system->Step(Flow::Capture);
    UINT32 next = 0;
    ASSERT_EQ(m_capture->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, kFrames);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 99;
    ASSERT_EQ(m_capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
              AUDCLNT_E_OUT_OF_ORDER);
    // A partial release is refused and the packet stays out, which is why the zero-frame release
    // after it is still in order.
    EXPECT_EQ(m_capture->ReleaseBuffer(kFrames - 1), AUDCLNT_E_INVALID_SIZE);
    // Releasing nothing keeps the packet for the next read.
    EXPECT_EQ(m_capture->ReleaseBuffer(0), S_OK);
    ASSERT_EQ(m_capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(position, 0u);
    // Interleaved stereo: frame 5 starts at sample 2 * 5, and the generator wrote its index there.
    // The reread packet therefore still has its data.
    EXPECT_EQ(reinterpret_cast<INT16*>(data)[2 * 5], 5);
    EXPECT_EQ(m_capture->ReleaseBuffer(kFrames), S_OK);
    EXPECT_EQ(m_capture->ReleaseBuffer(kFrames), AUDCLNT_E_OUT_OF_ORDER);
}

TEST_F(CaptureBuffer, AnUnreadPacketIsLostAndTheNextOneSaysSo) {
    // Three unread periods start at frames 0, 480 and 960. One overrun drops the packet at 0, so
    // the client first gets 480, flagged, and then 960, unflagged.
    m_system->Step(Flow::Capture, 3);
    EXPECT_EQ(m_system->ActiveStreamStats(Flow::Capture)->overruns, 1u);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    // The first packet the client gets after the loss is the one that
    // follows the gap.
    ASSERT_EQ(m_capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(position, kFrames);
    EXPECT_NE(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
    ASSERT_EQ(m_capture->ReleaseBuffer(frames), S_OK);
    ASSERT_EQ(m_capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(position, 2 * kFrames);
    EXPECT_EQ(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
    ASSERT_EQ(m_capture->ReleaseBuffer(frames), S_OK);
}

TEST_F(CaptureBuffer, ResetDropsWhatWasCaptured) {
    m_system->Step(Flow::Capture);
    // IAudioClient refuses Reset on a running stream, so Stop has to come first.
    EXPECT_EQ(m_stream.client->Stop(), S_OK);
    EXPECT_EQ(m_stream.client->Reset(), S_OK);
    UINT32 next = 1;
    EXPECT_EQ(m_capture->GetNextPacketSize(&next), S_OK);
    EXPECT_EQ(next, 0u);
}

} // namespace
} // namespace kv::vad::test
