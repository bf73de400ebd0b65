#include "driver/korvan_asio2.h"

#include "log/log_macro.h"

#include <algorithm>
#include <new>

namespace {

constexpr int kMaxChannelSlots = 32;

std::int32_t PcmHalfBytes(int validBits, std::int32_t bufferSize) {
    return (validBits * bufferSize + 7) / 8;
}

// What a half is made with, beyond what the copies use: some hosts take a
// packed 24-bit sample for four bytes and write that much into each half.
// They then hear wrong audio, but never write past the memory they were
// given.
std::size_t AllocatedHalfBytes(int validBits, std::int32_t bufferSize, std::int32_t used) {
    const std::int64_t room = validBits == 24 ? std::int64_t{bufferSize} * 4 : used;
    return static_cast<std::size_t>(std::max<std::int64_t>(room, used));
}

// Captured frames held between the device and the host: everything from the
// oldest frame a switch may still ask for to the newest a device may have
// delivered by then, with room for a device that runs a few periods ahead.
std::size_t CaptureFifoBytes(std::int64_t leadFrames, UINT32 periodFrames, UINT32 frameBytes) {
    constexpr std::int64_t kSparePeriods = 8;
    const std::int64_t frames =
        std::max<std::int64_t>(leadFrames, 0) + kSparePeriods * std::max<UINT32>(periodFrames, 1);
    return static_cast<std::size_t>(frames) * frameBytes;
}

} // namespace

ASIOError KorvanASIO2::CheckBufferRequest(const ASIOBufferInfo* bufferInfos,
                                          std::int32_t numChannels, std::int32_t bufferSize,
                                          const ASIOCallbacks* callbacks, std::int32_t& outputs,
                                          std::int32_t& inputs, std::uint32_t& outputMask,
                                          std::uint32_t& inputMask) const {
    constexpr const char* kName = "KorvanASIO2::createBuffers";
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    // Without bufferSwitch the first period would call through a null
    // pointer: a host's record with it missing is refused whole. Buffers for
    // no channel stream nothing: a host that asks for them has lost count of
    // its channels.
    if (!callbacks || !callbacks->bufferSwitch || numChannels <= 0 || !bufferInfos) {
        return ASE_InvalidParameter;
    }
    if (numChannels > m_nDeviceInputChannels + m_nDeviceOutputChannels) {
        return ASE_InvalidParameter;
    }
    if (bufferSize != static_cast<std::int32_t>(HostBufferSize())) {
        return ASE_InvalidMode;
    }

    // Counted into the caller's locals: a rejected call must leave a running
    // thread with the channel counts its buffers were made for.
    outputs = 0;
    inputs = 0;
    outputMask = 0;
    inputMask = 0;
    for (std::int32_t i = 0; i < numChannels; ++i) {
        const ASIOBufferInfo& info = bufferInfos[i];
        // Anything but the two values is a record the host never filled in.
        if (info.isInput != ASIOFalse && info.isInput != ASIOTrue) {
            return ASE_InvalidParameter;
        }
        const bool input = info.isInput == ASIOTrue;
        const auto channel = static_cast<std::uint32_t>(info.channelNum);
        const auto deviceChannels =
            static_cast<std::uint32_t>(input ? m_nDeviceInputChannels : m_nDeviceOutputChannels);
        if (channel >= kMaxChannelSlots || channel >= deviceChannels) {
            return ASE_InvalidMode;
        }
        // Two records of one channel would share one pair of halves, each
        // overwriting what the other wrote.
        std::uint32_t& mask = input ? inputMask : outputMask;
        if ((mask & (1u << channel)) != 0) {
            return ASE_InvalidParameter;
        }
        mask |= 1u << channel;
        KV_LOG(kName, "info.isInput=%d info.channelNum=%d", input ? 1 : 0, info.channelNum);
        std::int32_t& count = input ? inputs : outputs;
        count = std::max(count, static_cast<std::int32_t>(channel + 1));
    }

    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::createBuffers(ASIOBufferInfo* bufferInfos,
                                                  std::int32_t numChannels, std::int32_t bufferSize,
                                                  ASIOCallbacks* callbacks) {
    constexpr const char* kName = "KorvanASIO2::createBuffers";
    KV_LOG(kName, "numChannels=%d bufferSize=%d callbacks=%p", numChannels, bufferSize,
           static_cast<void*>(callbacks));
    std::int32_t outputs = 0;
    std::int32_t inputs = 0;
    std::uint32_t outputMask = 0;
    std::uint32_t inputMask = 0;
    {
        const HostCallLock lock(*this);
        const ASIOError checked =
            CheckBufferRequest(bufferInfos, numChannels, bufferSize, callbacks, outputs, inputs,
                               outputMask, inputMask);
        if (checked != ASE_OK) {
            return checked;
        }
    }
    // The previous buffers, their callbacks and their reset thread end
    // first, as a disposeBuffers of the host's own.
    disposeBuffers();
    const HostCallLock lock(*this);
    // Once more: another thread of the host may have changed the streams
    // meanwhile.
    const ASIOError checked = CheckBufferRequest(bufferInfos, numChannels, bufferSize, callbacks,
                                                 outputs, inputs, outputMask, inputMask);
    if (checked != ASE_OK) {
        return checked;
    }
    if (m_pPrepared) {
        // Buffers another thread of the host made meanwhile.
        return ASE_InvalidMode;
    }
    std::unique_ptr<PreparedState> prepared(new (std::nothrow)
                                                PreparedState(callbacks, outputMask, inputMask));
    if (!prepared) {
        return ASE_NoMemory;
    }
    if (StreamingThreadRunning()) {
        // A thread that did not end still copies the current buffers.
        KV_LOG(kName, "streaming thread still running");
        return ASE_NotPresent;
    }
    m_nOutputChannels = outputs;
    m_nInputChannels = inputs;

    m_OutputHalfBytes = 0;
    m_InputHalfBytes = 0;
    m_bOutputHalvesDsd = false;
    // The halves are the host's memory: running out of it is the host's to
    // hear about, not an exception through the interface.
    try {
        if (m_nOutputChannels > 0) {
            const int validBits = m_session.outputFormat.Samples.wValidBitsPerSample;
            std::int32_t length = PcmHalfBytes(validBits, bufferSize);
            KV_LOG(kName,
                   "bufferByteLength=%d bufferSize%d "
                   "im_OutputWaveFormat.Samples.wValidBitsPerSample=%d",
                   length, bufferSize, validBits);
            if (m_bDSDMode) {
                length = (bufferSize + 7) / 8;
                KV_LOG(kName, "DSD bufferByteLength=%d bufferSize%d ", length, bufferSize);
            }
            const std::size_t allocated = m_bDSDMode
                                              ? static_cast<std::size_t>(length)
                                              : AllocatedHalfBytes(validBits, bufferSize, length);
            for (std::int32_t c = 0; c < m_nOutputChannels; ++c) {
                for (auto& half : m_OutputBuffers) {
                    half[c].assign(allocated, 0);
                }
            }
            m_OutputHalfBytes = static_cast<std::uint32_t>(length);
            m_bOutputHalvesDsd = m_bDSDMode;
        }
        if (m_nInputChannels > 0) {
            const int validBits = m_session.inputFormat.Samples.wValidBitsPerSample;
            const std::int32_t length = PcmHalfBytes(validBits, bufferSize);
            KV_LOG(kName,
                   "bufferByteLength=%d bufferSize%d "
                   "im_OutputWaveFormat.Samples.wValidBitsPerSample=%d",
                   length, bufferSize, validBits);
            const std::size_t allocated = AllocatedHalfBytes(validBits, bufferSize, length);
            for (std::int32_t c = 0; c < m_nInputChannels; ++c) {
                for (auto& half : m_InputBuffers) {
                    half[c].assign(allocated, 0);
                }
            }
            m_InputHalfBytes = static_cast<std::uint32_t>(length);
            m_CaptureFifo.Allocate(CaptureFifoBytes(CaptureLeadFrames(true),
                                                    m_session.inputHalfFrames,
                                                    m_session.inputFormat.Format.nBlockAlign));
        } else {
            m_CaptureFifo.Release();
        }
    } catch (const std::bad_alloc&) {
        KV_LOG(kName, "out of memory");
        m_OutputHalfBytes = 0;
        m_InputHalfBytes = 0;
        m_CaptureFifo.Release();
        m_nOutputChannels = 0;
        m_nInputChannels = 0;
        return ASE_NoMemory;
    }

    m_BuffersView = CurrentHostView();
    m_nMeasuredRoundTrip.store(0);
    // Before getLatencies: the margin the latencies include depends on it.
    PrepareDriftResampler();
    m_nResumeSlot = 0;
    m_nResumeHalf = 0;
    for (std::int32_t i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        auto& halves = info.isInput != ASIOFalse ? m_InputBuffers : m_OutputBuffers;
        for (int h = 0; h < 2; ++h) {
            info.buffers[h] = halves[h][static_cast<std::size_t>(info.channelNum)].data();
        }
    }
    m_pPrepared = std::move(prepared);
    m_bPrepared.store(true);
    StartResetRequests();
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::disposeBuffers() {
    KV_LOG("KorvanASIO2::disposeBuffers");
    std::unique_ptr<PreparedState> ended;
    {
        const HostCallLock lock(*this);
        RequestStop();
        WaitForStreamingThread();
        m_bPrepared.store(false);
        ended = std::move(m_pPrepared);
    }
    // The reset thread is joined outside the lock: a host that calls the
    // driver from inside a reset request must not wait for this call while
    // it waits for the thread. Only once it has ended are the callbacks the
    // host's again.
    ended.reset();
    return ASE_OK;
}
