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

void KorvanASIO2::LoadRenderData(IAudioRenderClient* render) {
    constexpr const char* kName = "KorvanASIO2::LoadRenderData";
    if (m_nRenderCopyCount == 0) {
        CDebugLog::Print("%s %d m_OutputBufferSize=%d", kName, __LINE__, m_OutputBufferSize);
    }
    if (!render) {
        return;
    }

    BYTE* device = nullptr;
    const UINT32 frames = m_OutputBufferSize;
    const HRESULT hr = render->GetBuffer(frames, &device);
    if (m_nRenderCopyCount <= 3) {
        CDebugLog::Print("%s %d hr=%x", kName, __LINE__, static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr) && device) {
        const BYTE* halves[kChannelSlots];
        GatherHalves(m_OutputBuffers[m_nBufferIndex & 1], m_nOutputChannels, halves);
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
        render->ReleaseBuffer(frames, 0);
        if (m_nRenderCopyCount == 0) {
            CDebugLog::Print("%s %d", kName, __LINE__);
        }
    }
    ++m_nRenderCopyCount;
}

void KorvanASIO2::LoadCaptureData(IAudioCaptureClient* capture) {
    if (m_nInputChannels == 0 || !capture) {
        return;
    }

    BYTE* device = nullptr;
    UINT32 packetFrames = 0;
    DWORD flags = 0;
    const HRESULT hr = capture->GetBuffer(&device, &packetFrames, &flags, nullptr, nullptr);
    const bool packet = SUCCEEDED(hr) && device;
    BYTE* halves[kChannelSlots];
    GatherHalves(m_InputBuffers[m_nBufferIndex & 1], m_nInputChannels, halves);
    const auto layout = kv::transfer::MakeCaptureLayout(
        m_InputWaveFormat, static_cast<UINT32>(m_nInputChannels), m_InputHalfBytes);
    // A silent packet's bytes are undefined, and a missing or short one
    // leaves frames nobody captured: the host hears silence for them, not
    // the audio this half held two periods ago.
    kv::transfer::CopyFromDevice(packet ? device : nullptr, packet ? packetFrames : 0,
                                 (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, halves,
                                 m_InputBufferSize, layout);
    if (packet) {
        capture->ReleaseBuffer(packetFrames);
    }
}
