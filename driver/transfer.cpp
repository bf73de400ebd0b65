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

// A device buffer handed out and not taken back blocks every later one
// (AUDCLNT_E_OUT_OF_ORDER): after a refused ReleaseBuffer it is given back
// empty, so the direction lives on once the device does. The half it held
// stays the caller's to write at the next event.
HRESULT ReleaseRender(IAudioRenderClient* render, UINT32 frames, DWORD flags) {
    const HRESULT hr = render->ReleaseBuffer(frames, flags);
    if (FAILED(hr)) {
        render->ReleaseBuffer(0, 0);
    }
    return hr;
}

// A buffer still held from a release that failed even empty is given back
// before the next one is asked for.
HRESULT GetRenderBuffer(IAudioRenderClient* render, UINT32 frames, BYTE** device) {
    HRESULT hr = render->GetBuffer(frames, device);
    if (hr == AUDCLNT_E_OUT_OF_ORDER && SUCCEEDED(render->ReleaseBuffer(0, 0))) {
        hr = render->GetBuffer(frames, device);
    }
    return hr;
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
    HRESULT hr = GetRenderBuffer(render, frames, &device);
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
        hr = ReleaseRender(render, frames, 0);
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
    const HRESULT hr = GetRenderBuffer(render, m_OutputBufferSize, &device);
    if (FAILED(hr)) {
        return hr;
    }
    return ReleaseRender(render, m_OutputBufferSize, AUDCLNT_BUFFERFLAGS_SILENT);
}

HRESULT KorvanASIO2::DrainCapture(IAudioCaptureClient* capture) {
    if (!capture) {
        return S_OK;
    }
    // More packets than the storage holds are never worth reading in one go,
    // and a device that never runs dry must not hold the thread.
    constexpr int kMaxPackets = 16;
    if (m_nCaptureHeldFrames != 0) {
        // The packet whose release failed is already in the timeline: it is
        // given back as read, never read twice. A device that has taken it
        // back itself answers out of order.
        const HRESULT hr = capture->ReleaseBuffer(m_nCaptureHeldFrames);
        if (FAILED(hr) && hr != AUDCLNT_E_OUT_OF_ORDER) {
            return hr;
        }
        m_nCaptureHeldFrames = 0;
    }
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
        if (hole != 0) {
            CountGap("capture packets lost", 1);
        }
        const HRESULT released = capture->ReleaseBuffer(packetFrames);
        if (FAILED(released)) {
            m_nCaptureHeldFrames = packetFrames;
            return released;
        }
    }
    return S_OK;
}

bool KorvanASIO2::StartCaptureTimeline() {
    m_nCaptureHeldFrames = 0;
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
