#include "driver/korvan_asio2.h"

#include "driver/sample_transfer.h"
#include "log/debug_log.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::size_t kChannelSlots = 32;

// The current half of every host channel, gathered once per period so that
// the copy kernels see plain pointers.
template <typename Byte, typename Half>
void GatherHalves(Half& halves, std::int32_t channels, Byte* (&out)[kChannelSlots]) {
    const std::size_t count =
        channels > 0 ? std::min<std::size_t>(static_cast<std::size_t>(channels), kChannelSlots) : 0;
    for (std::size_t c = 0; c < count; ++c) {
        out[c] = halves[c].data();
    }
    for (std::size_t c = count; c < kChannelSlots; ++c) {
        out[c] = nullptr;
    }
}

} // namespace

HRESULT KorvanASIO2::LoadRenderData(IAudioRenderClient* render, std::int32_t half) {
    constexpr const char* kName = "KorvanASIO2::LoadRenderData";
    if (m_nRenderCopyCount == 0) {
        CDebugLog::Print("%s %d m_OutputBufferSize=%d", kName, __LINE__, m_OutputBufferSize);
    }
    if (!render) {
        return E_POINTER;
    }

    BYTE* device = nullptr;
    const UINT32 frames = m_OutputBufferSize;
    HRESULT hr = render->GetBuffer(frames, &device);
    if (m_nRenderCopyCount <= 3) {
        CDebugLog::Print("%s %d hr=%x", kName, __LINE__, static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr) && !device) {
        // A buffer nobody can write: give it back empty rather than play
        // whatever it holds.
        render->ReleaseBuffer(0, 0);
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        const BYTE* halves[kChannelSlots];
        GatherHalves(m_OutputBuffers[half & 1], m_nOutputChannels, halves);
        // The layout is taken from the stream as it is now and bounded by the
        // halves as they were made, so that a stream replaced under unchanged
        // buffers can never make the copy run past them.
        const auto layout = kv::transfer::MakeRenderLayout(
            m_OutputWaveFormat, static_cast<UINT32>(m_nOutputChannels), m_OutputHalfBytes,
            m_bOutputHalvesDsd ? kv::transfer::CopyMode::Dsd : kv::transfer::CopyMode::Pcm);
        kv::transfer::CopyToDevice(halves, device, frames, layout);

        if (m_nRenderCopyCount == 0) {
            CDebugLog::Print("%s %d", kName, __LINE__);
        }
        hr = render->ReleaseBuffer(frames, 0);
        if (m_nRenderCopyCount == 0) {
            CDebugLog::Print("%s %d hr=%x", kName, __LINE__, static_cast<unsigned>(hr));
        }
    }
    ++m_nRenderCopyCount;
    return hr;
}

HRESULT KorvanASIO2::LoadRenderSilence(IAudioRenderClient* render) {
    if (!render) {
        return E_POINTER;
    }
    BYTE* device = nullptr;
    const HRESULT hr = render->GetBuffer(m_OutputBufferSize, &device);
    if (FAILED(hr)) {
        return hr;
    }
    return render->ReleaseBuffer(m_OutputBufferSize, AUDCLNT_BUFFERFLAGS_SILENT);
}

HRESULT KorvanASIO2::DrainCapture(IAudioCaptureClient* capture) {
    if (!capture) {
        return S_OK;
    }
    // More packets than the storage holds are never worth reading in one go,
    // and a device that never runs dry must not hold the thread.
    constexpr int kMaxPackets = 16;
    for (int i = 0; i < kMaxPackets; ++i) {
        BYTE* device = nullptr;
        UINT32 packetFrames = 0;
        DWORD flags = 0;
        UINT64 position = ~UINT64{0};
        const HRESULT hr = capture->GetBuffer(&device, &packetFrames, &flags, &position, nullptr);
        if (hr != S_OK) {
            // AUDCLNT_S_BUFFER_EMPTY, or a device that fails: nothing to take.
            return FAILED(hr) ? hr : S_OK;
        }
        // The packet belongs where the device says it was captured when the
        // device reports a break in the stream; otherwise right after the
        // previous one, whatever position a device reports.
        const std::uint64_t end = m_CaptureFifo.End();
        const bool broken = (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0;
        const std::uint64_t at =
            broken && position != ~UINT64{0} && position > end ? position : end;
        const std::uint64_t hole = m_CaptureFifo.Write(device, device ? packetFrames : 0, at,
                                                       (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
        capture->ReleaseBuffer(packetFrames);
        if (hole != 0) {
            CountGap("capture packets lost", 1);
        }
    }
    return S_OK;
}

bool KorvanASIO2::StartCaptureTimeline() {
    m_bCaptureRunning = m_CaptureFifo.Start(m_InputWaveFormat.Format.nBlockAlign);
    return m_bCaptureRunning;
}

CaptureFifo::ReadResult KorvanASIO2::FillInputHalf(std::int32_t half, std::int64_t firstFrame) {
    BYTE* halves[kChannelSlots];
    GatherHalves(m_InputBuffers[half & 1], m_nInputChannels, halves);
    const auto layout = kv::transfer::MakeCaptureLayout(
        m_InputWaveFormat, static_cast<UINT32>(m_nInputChannels), m_InputHalfBytes);
    if (!m_bCaptureRunning) {
        // No capture stream: the host hears silence, and nothing is late.
        kv::transfer::CopyFromDevice(nullptr, 0, false, halves, m_InputBufferSize, layout);
        return {};
    }
    return m_CaptureFifo.Read(firstFrame, m_InputBufferSize, halves, layout);
}
