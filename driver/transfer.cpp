#include "driver/korvan_asio2.h"

#include "transfer/sample_transfer.h"
#include "log/hresult_name.h"
#include "log/log_macro.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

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
        KV_LOG(kName, "m_OutputBufferSize=%d", m_session.outputHalfFrames);
    }
    if (!render) {
        return E_POINTER;
    }

    BYTE* device = nullptr;
    const UINT32 frames = m_session.outputHalfFrames;
    HRESULT hr = GetRenderBuffer(render, frames, &device);
    if (m_nRenderCopyCount <= 3) {
        KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(hr), kv::log::HresultSuffix(hr));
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
        kv::transfer::CopyToDevice(halves, device, frames, m_RenderKernels);

        if (m_nRenderCopyCount == 0) {
            KV_LOG(kName);
        }
        hr = ReleaseRender(render, frames, 0);
        if (m_nRenderCopyCount == 0) {
            KV_LOG(kName, "hr=%x%s", static_cast<unsigned>(hr), kv::log::HresultSuffix(hr));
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
    const HRESULT hr = GetRenderBuffer(render, m_session.outputHalfFrames, &device);
    if (FAILED(hr)) {
        return hr;
    }
    return ReleaseRender(render, m_session.outputHalfFrames, AUDCLNT_BUFFERFLAGS_SILENT);
}

HRESULT KorvanASIO2::DrainCapture(IAudioCaptureClient* capture,
                                  kv::engine::PeriodRoutine& routine) {
    if (!capture) {
        return S_OK;
    }
    // More packets than the storage holds are never worth reading in one go,
    // and a device that never runs dry must not hold the thread.
    constexpr int kMaxPackets = 16;
    if (m_nCaptureHeldFrames != 0) {
        // The packet whose release failed is already in the timeline: it is
        // given back as read, never read twice. A device that has taken it
        // back itself answers out of order, and so may one that still holds
        // it: the next GetBuffer tells which.
        const HRESULT hr = capture->ReleaseBuffer(m_nCaptureHeldFrames);
        if (SUCCEEDED(hr)) {
            m_nCaptureHeldFrames = 0;
        } else if (hr != AUDCLNT_E_OUT_OF_ORDER) {
            return hr;
        }
    }
    for (int i = 0; i < kMaxPackets; ++i) {
        BYTE* device = nullptr;
        UINT32 packetFrames = 0;
        DWORD flags = 0;
        UINT64 position = ~UINT64{0};
        UINT64 qpc = 0;
        const HRESULT hr = capture->GetBuffer(&device, &packetFrames, &flags, &position, &qpc);
        if (hr == S_OK || hr == AUDCLNT_S_BUFFER_EMPTY) {
            // Nothing is held any more: the device had taken the packet back.
            m_nCaptureHeldFrames = 0;
        }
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
        // A packet without data still took its frames' time: they are
        // silence at their place, lost, and the timeline goes on after them.
        const std::uint64_t hole = m_CaptureFifo.Write(
            device, packetFrames, at, !device || (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
        if (hole != 0 || (!device && packetFrames != 0)) {
            routine.CaptureLost(hole + (device ? 0 : packetFrames));
        }
        // The routine places the packet on the timeline the FIFO keeps,
        // stamped when its first frame was sampled.
        routine.CapturePacket(static_cast<kv::engine::Frames>(at), packetFrames,
                              static_cast<kv::engine::Hns>(qpc));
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
    m_bCaptureRunning = m_CaptureFifo.Start(m_session.inputFormat.Format.nBlockAlign);
    return m_bCaptureRunning;
}

void KorvanASIO2::FillInputSilence(std::int32_t half) {
    BYTE* halves[kChannelSlots];
    GatherHalves(m_InputBuffers[half & 1], m_nInputChannels, halves);
    kv::transfer::CopyFromDevice(nullptr, 0, false, halves, m_session.inputHalfFrames,
                                 m_CaptureKernels);
}

void KorvanASIO2::FillInputResampled(std::int32_t half, const kv::engine::InputPlan& plan,
                                     kv::engine::PeriodRoutine& routine) {
    const UINT32 need = m_session.inputHalfFrames;
    const UINT32 frameBytes = m_CaptureFifo.FrameBytes();
    if (plan.restart) {
        m_DriftResampler.Reset();
        m_nResampleCarry = 0;
    }
    const auto capacity =
        static_cast<UINT32>(m_ResampleOut.size() / std::max<UINT32>(frameBytes, 1));
    const auto inCapacity =
        static_cast<UINT32>(m_ResampleIn.size() / std::max<UINT32>(frameBytes, 1));
    UINT32 produced = std::min(m_nResampleCarry, capacity);
    std::int64_t read = plan.first;
    std::uint32_t consumed = 0;
    // The converter is fed what the half needs at the ratio, never more: what
    // it holds inside is audio the timeline no longer accounts for. Its
    // delay takes a few more rounds at a restart.
    for (int round = 0; round < 8 && produced < need; ++round) {
        const double wanted = static_cast<double>(need - produced) / plan.ratio;
        const auto feed =
            std::min<UINT32>(std::max<UINT32>(static_cast<UINT32>(wanted + 0.999), 1), inCapacity);
        const UINT32 available = m_CaptureFifo.Peek(read, feed, m_ResampleIn.data());
        if (available == 0) {
            break;
        }
        const kv::engine::DriftResampler::Result result =
            m_DriftResampler.Process(m_ResampleIn.data(), available,
                                     m_ResampleOut.data() + std::size_t{produced} * frameBytes,
                                     capacity - produced, plan.ratio);
        if (!result.ok || (result.consumed == 0 && result.produced == 0)) {
            break;
        }
        read += result.consumed;
        consumed += result.consumed;
        produced += result.produced;
    }
    BYTE* halves[kChannelSlots];
    GatherHalves(m_InputBuffers[half & 1], m_nInputChannels, halves);
    const UINT32 handed = std::min(produced, need);
    // What the converter could not make (capture had not delivered it) is
    // silence at the end of the half.
    kv::transfer::CopyFromDevice(m_ResampleOut.data(), handed, false, halves, need,
                                 m_CaptureKernels);
    // Frames made beyond the half open the next one.
    m_nResampleCarry = produced - handed;
    if (m_nResampleCarry != 0) {
        std::memmove(m_ResampleOut.data(), m_ResampleOut.data() + std::size_t{handed} * frameBytes,
                     std::size_t{m_nResampleCarry} * frameBytes);
    }
    routine.Resampled(consumed);
    routine.InputResult(plan, need - handed, 0);
}

void KorvanASIO2::ChooseTransferKernels() {
    // The layouts come from the streams as they are now and are bounded by
    // the halves as they were made, so that a stream replaced under
    // unchanged buffers can never make a copy run past them. Every switch
    // that replaces a stream stops the thread first, and start comes here
    // again.
    m_RenderKernels = kv::transfer::ChooseRenderKernels(kv::transfer::MakeRenderLayout(
        m_session.outputFormat, static_cast<UINT32>(m_nOutputChannels), m_OutputHalfBytes,
        m_bOutputHalvesDsd ? kv::transfer::CopyMode::Dsd : kv::transfer::CopyMode::Pcm));
    m_CaptureKernels = kv::transfer::ChooseCaptureKernels(kv::transfer::MakeCaptureLayout(
        m_session.inputFormat, static_cast<UINT32>(m_nInputChannels), m_InputHalfBytes));
}

bool KorvanASIO2::PrepareDriftResampler() {
    // Only a duplex exclusive run can have two crystals to bridge; the
    // converter and its scratch are made here, on the host's thread, never
    // on the streaming thread.
    if (m_nInputChannels == 0 || m_nOutputChannels == 0 || m_session.shared ||
        m_session.inputHalfFrames == 0) {
        m_DriftResampler.Release();
        return false;
    }
    const WAVEFORMATEXTENSIBLE& format = m_session.inputFormat;
    const bool isFloat = format.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                         (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                          IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    const kv::engine::ResamplerFormat wanted{
        format.Format.nChannels, static_cast<std::uint32_t>(format.Format.wBitsPerSample / 8),
        isFloat,
        format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                format.Samples.wValidBitsPerSample != 0
            ? format.Samples.wValidBitsPerSample
            : format.Format.wBitsPerSample};
    const UINT32 maxFrames = 2 * m_session.inputHalfFrames + 64;
    try {
        if (!m_DriftResampler.Prepared() || m_nResamplerFrames != maxFrames ||
            std::memcmp(&m_ResamplerFormat, &wanted, sizeof(wanted)) != 0) {
            if (!m_DriftResampler.Prepare(wanted, maxFrames)) {
                KV_LOG("KorvanASIO2::start", "no drift resampler for this format");
                return false;
            }
            m_ResamplerFormat = wanted;
            m_nResamplerFrames = maxFrames;
        }
        m_ResampleIn.assign(std::size_t{maxFrames} * format.Format.nBlockAlign, 0);
        m_ResampleOut.assign(
            std::size_t{m_session.inputHalfFrames + 64} * format.Format.nBlockAlign, 0);
    } catch (const std::bad_alloc&) {
        m_DriftResampler.Release();
        return false;
    }
    m_nResampleCarry = 0;
    return true;
}

CaptureFifo::ReadResult KorvanASIO2::FillInputHalf(std::int32_t half, std::int64_t firstFrame) {
    BYTE* halves[kChannelSlots];
    GatherHalves(m_InputBuffers[half & 1], m_nInputChannels, halves);
    if (!m_bCaptureRunning) {
        // No capture stream: the host hears silence, and nothing is late.
        kv::transfer::CopyFromDevice(nullptr, 0, false, halves, m_session.inputHalfFrames,
                                     m_CaptureKernels);
        return {};
    }
    return m_CaptureFifo.Read(firstFrame, m_session.inputHalfFrames, halves, m_CaptureKernels);
}
