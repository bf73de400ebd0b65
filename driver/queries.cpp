#include "driver/korvan_asio2.h"

#include "driver/driver_clsid.h"
#include "driver/stream_latency.h"
#include "kv_version.h"
#include "log/log_macro.h"
#include "settings/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The host's buffer must hold 32 bytes; a longer name is cut to 31 characters and still
// terminated.
void KV_ASIO_CALL KorvanASIO2::getDriverName(char* name) {
    if (name) {
        std::snprintf(name, 32, "%s", kDriverName);
    }
}

std::int32_t KV_ASIO_CALL KorvanASIO2::getDriverVersion() {
    return KV_VERSION_MAJOR;
}

void KV_ASIO_CALL KorvanASIO2::getErrorMessage(char* string) {
    if (!string) {
        return;
    }
    const HostCallLock lock(*this);
    if (const char* fromThread = m_pThreadError.exchange(nullptr)) {
        std::snprintf(m_ErrorMessage, sizeof(m_ErrorMessage), "%s", fromThread);
    }
    std::snprintf(string, 128, "%s", m_ErrorMessage);
}

void KorvanASIO2::SetErrorMessage(const char* text) {
    // A host call's message is newer than one the thread left before it.
    m_pThreadError.store(nullptr);
    std::snprintf(m_ErrorMessage, sizeof(m_ErrorMessage), "%s", text);
}

ASIOError KV_ASIO_CALL KorvanASIO2::getChannels(std::int32_t* numInputChannels,
                                                std::int32_t* numOutputChannels) {
    const HostCallLock lock(*this);
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    if (!numInputChannels || !numOutputChannels) {
        return ASE_InvalidParameter;
    }
    *numInputChannels = m_nDeviceInputChannels;
    *numOutputChannels = m_nDeviceOutputChannels;
    KV_LOG("KorvanASIO2::getChannels",
           "getChannels m_nDeviceInputChannels=%d m_nDeviceOutputChannels=%d",
           m_nDeviceInputChannels, m_nDeviceOutputChannels);
    return ASE_OK;
}

void KorvanASIO2::DataPathLatencies(std::int32_t& input, std::int32_t& output) {
    input = static_cast<std::int32_t>(m_Latency);
    output = input;
    // With streams open the answer is what the data path does. The host
    // fills an output half one period before it reaches the device, whose
    // stream latency already covers its own buffer. A captured period is
    // whole only a period after its first frame, and reaches the host in the
    // half of the next switch.
    if (m_session.shared) {
        SharedLatencies(input, output);
    } else {
        ExclusiveLatencies(input, output);
    }
    // Once a running thread has measured the round trip, the input side
    // answers for what the output side does not.
    const std::int64_t measured = m_nMeasuredRoundTrip.load();
    if (measured != 0 && m_session.outputClient && m_session.inputClient) {
        input = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(HostSamples(measured) - output, 0, 0x7FFFFFFF));
    }
}

void KorvanASIO2::ExclusiveLatencies(std::int32_t& input, std::int32_t& output) {
    // The host's half goes into the buffer its switch's event handed out,
    // which plays a period later (a safety offset adds periods); the input
    // half is the newest capture period whole the margin before the switch.
    // A stream latency beyond its own period is the device's buffering on
    // top of that.
    const auto buffer = static_cast<std::int32_t>(m_bufferSize);
    // While streaming, the offset the thread runs with, whatever the setting
    // says since.
    const DWORD offset = Streaming() ? m_nSafetyOffset : SafetyOffsetSetting();
    const auto safety = static_cast<std::int32_t>(offset) * buffer;
    if (m_session.outputClient) {
        output =
            safety +
            std::max(StreamLatencySamples(m_session.outputClient.Get(), m_nSampleRate), buffer);
    }
    if (m_session.inputClient) {
        input = HostSamples(CaptureMarginFrames()) +
                std::max(StreamLatencySamples(m_session.inputClient.Get(), m_nSampleRate), buffer);
    }
}

std::int32_t KorvanASIO2::HostSamples(std::int64_t captureFrames) const {
    // The host's samples count DSD bits where render plays DSD.
    if (m_session.inputHalfFrames == 0) {
        return static_cast<std::int32_t>(captureFrames);
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        captureFrames * m_bufferSize / m_session.inputHalfFrames, -0x7FFFFFFF, 0x7FFFFFFF));
}

std::int64_t KorvanASIO2::ReportedRoundTripFrames() {
    std::int32_t input = 0;
    std::int32_t output = 0;
    DataPathLatencies(input, output);
    const std::int64_t samples = std::int64_t{input} + output;
    return m_bufferSize != 0 ? samples * m_session.inputHalfFrames / m_bufferSize : samples;
}

void KorvanASIO2::PublishMeasuredLatency(std::int64_t frames) {
    m_nMeasuredRoundTrip.store(frames);
}

ASIOError KV_ASIO_CALL KorvanASIO2::getLatencies(std::int32_t* inputLatency,
                                                 std::int32_t* outputLatency) {
    const HostCallLock lock(*this);
    if (!m_bInitialized || !m_pPrepared) {
        return ASE_NotPresent;
    }
    std::int32_t input = 0;
    std::int32_t output = 0;
    DataPathLatencies(input, output);
    if (inputLatency) {
        *inputLatency = input;
    }
    if (outputLatency) {
        *outputLatency = output;
    }
    KV_LOG("KorvanASIO2::getLatencies", "getLatencies %d %d", input, output);
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::getBufferSize(std::int32_t* minSize, std::int32_t* maxSize,
                                                  std::int32_t* preferredSize,
                                                  std::int32_t* granularity) {
    const HostCallLock lock(*this);
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    if (!minSize || !maxSize || !preferredSize || !granularity) {
        return ASE_InvalidParameter;
    }
    constexpr const char* kName = "KorvanASIO2::getBufferSize";
    KV_LOG(kName);
    if (m_bufferSize == 0) {
        KV_LOG(kName, "m_bNeedReset = true");
    }
    const auto size = static_cast<std::int32_t>(HostBufferSize());
    *minSize = size;
    *maxSize = size;
    *preferredSize = size;
    *granularity = 0;
    KV_LOG(kName, "m_bufferSize = %d", size);
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::canSampleRate(ASIOSampleRate sampleRate) {
    const HostCallLock lock(*this);
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    bool supported = false;
    std::int32_t truncated = 0;
    // Refused before any conversion: NaN, infinities, non-positive and
    // out-of-range doubles have no defined integer value.
    if (std::isfinite(sampleRate) && sampleRate >= 1.0 && sampleRate < 2147483648.0) {
        truncated = static_cast<std::int32_t>(sampleRate);
        if (static_cast<double>(truncated) != sampleRate) {
            // A fraction of a hertz has no stream: the device would run at
            // the whole rate below while the host counts another.
            supported = false;
        } else if (m_session.shared) {
            supported = sampleRate == static_cast<double>(m_nSampleRate);
        } else if (m_bDSDMode) {
            supported = DsdAvailable() && (sampleRate == 2822400.0 || sampleRate == 5644800.0);
        } else if (sampleRate == 176400.0 && DsdAvailable()) {
            supported = true;
        } else {
            for (DWORD rate : m_session.supportedSampleRate) {
                if (rate != 0 && static_cast<std::int32_t>(rate) == truncated) {
                    supported = true;
                    break;
                }
            }
        }
    }
    KV_LOG("KorvanASIO2::canSampleRate", "%d bSupport=%d", truncated, supported ? 1 : 0);
    return supported ? ASE_OK : ASE_NoClock;
}

ASIOError KV_ASIO_CALL KorvanASIO2::getSampleRate(ASIOSampleRate* sampleRate) {
    const HostCallLock lock(*this);
    if (!sampleRate) {
        return ASE_InvalidParameter;
    }
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    const auto rate = static_cast<std::int32_t>(m_nSampleRate);
    *sampleRate = static_cast<double>(rate);
    KV_LOG("KorvanASIO2::getSampleRate", "%d", rate);
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::getClockSources(ASIOClockSource* clocks,
                                                    std::int32_t* numSources) {
    constexpr const char* kName = "KorvanASIO2::getClockSources";
    KV_LOG(kName);
    if (!clocks || !numSources) {
        return ASE_InvalidParameter;
    }
    if (*numSources > 0) {
        clocks[0].index = 0;
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        std::snprintf(clocks[0].name, sizeof(clocks[0].name), "%s", "Internal clock");
        *numSources = 1;
    } else {
        KV_LOG(kName);
    }
    return ASE_OK;
}

ASIOError KV_ASIO_CALL KorvanASIO2::setClockSource(std::int32_t reference) {
    KV_LOG("KorvanASIO2::setClockSource", "setClockSource %d", reference);
    return reference == 0 ? ASE_OK : ASE_NotPresent;
}

ASIOError KV_ASIO_CALL KorvanASIO2::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!m_bInitialized || !m_bPrepared.load()) {
        return ASE_NotPresent;
    }
    const SamplePositionClock::Reading reading = m_SamplePosition.Read();
    if (tStamp) {
        *tStamp = ToAsioSamples(static_cast<double>(reading.systemTimeNs));
    }
    if (sPos) {
        *sPos = ToAsioSamples(reading.samplePosition);
    }
    return ASE_OK;
}

bool KorvanASIO2::DsdAvailable() const {
    // Before init no endpoint is known yet; the device's word decides, and
    // canSampleRate answers nothing until init anyway.
    return AsioDSDSupport != 0 && !m_session.shared &&
           (!m_bInitialized || m_session.makerRenderEndpoint);
}

DWORD KorvanASIO2::HostBufferSize() const {
    // Without streams the host still gets a size to create buffers with.
    return m_bufferSize != 0 ? m_bufferSize : kStreamlessBufferSize;
}

void KorvanASIO2::SetBufferSize(DWORD size, DWORD latency) {
    m_bufferSize = size;
    m_Latency = latency != 0 ? latency : PreferenceLatency();
}

DWORD KorvanASIO2::PreferenceLatency() const {
    constexpr DWORD kWhenZero = 11;
    DWORD ms = ms_dwPreferred;
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms);
    if (ms == 0) {
        ms = kWhenZero;
    }
    // The stored preference is anybody's number: in 64 bits and saturated,
    // as the buffer arithmetic does, so that a huge value never wraps into a
    // small latency.
    const std::uint64_t samples = std::uint64_t{ms} * 48000u / 1000u;
    return static_cast<DWORD>(std::min<std::uint64_t>(samples, 0x7FFFFFFF));
}

KorvanASIO2::HostView KorvanASIO2::CurrentHostView() const {
    return HostView{HostBufferSize(),
                    GetSampleType(m_session.outputFormat.Samples.wValidBitsPerSample),
                    GetSampleType(m_session.inputFormat.Samples.wValidBitsPerSample), m_bDSDMode};
}

bool KorvanASIO2::HostBuffersFitStreams() const {
    return !m_pPrepared || CurrentHostView() == m_BuffersView;
}

void KorvanASIO2::AskHostToReset() {
    // From the driver's own thread where it runs, as for a device change:
    // never into the host from inside one of its own calls.
    if (m_pPrepared && m_pPrepared->ResetRequestsRunning() && m_endpointWatch.Record()) {
        KV_LOG("KorvanASIO2::AskHostToReset");
        m_endpointWatch.RequestReset();
        return;
    }
    ASIOCallbacks* const callbacks = HostCallbacks();
    if (!callbacks || !callbacks->asioMessage ||
        callbacks->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) != 1) {
        KV_LOG("KorvanASIO2::AskHostToReset", "host takes no reset request");
        return;
    }
    KV_LOG("KorvanASIO2::AskHostToReset");
    callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

// DSD mode overrides the bit count, since the host then delivers single bits packed in bytes.
// Otherwise the valid bits decide, not the container: 24 valid bits in a 32-bit container still
// give the three-byte type.
ASIOSampleType KorvanASIO2::GetSampleType(int validBits) const {
    if (m_bDSDMode) {
        return ASIOSTDSDInt8MSB1;
    }
    switch (validBits) {
    case 16:
        return ASIOSTInt16LSB;
    case 24:
        return ASIOSTInt24LSB;
    case 32:
        return ASIOSTInt32LSB;
    default:
        // Any other bit count, including 0 from a format not filled in yet, gives the end marker
        // of the enumeration, which is no real sample format.
        return ASIOSTLastEntry;
    }
}

ASIOError KV_ASIO_CALL KorvanASIO2::getChannelInfo(ASIOChannelInfo* info) {
    const HostCallLock lock(*this);
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }
    if (!info) {
        return ASE_InvalidParameter;
    }
    constexpr const char* kName = "KorvanASIO2::getChannelInfo";
    const std::int32_t channel = info->channel;
    if (channel < 0) {
        return ASE_InvalidParameter;
    }
    if (info->isInput != ASIOFalse && info->isInput != ASIOTrue) {
        return ASE_InvalidParameter;
    }
    const bool input = info->isInput == ASIOTrue;
    if (input && channel >= m_nDeviceInputChannels) {
        return ASE_InvalidParameter;
    }
    if (!input) {
        KV_LOG(kName, "isInput=%d channel=%d m_nDeviceOutputChannels=%d ", 0, channel,
               m_nDeviceOutputChannels);
        if (channel >= m_nDeviceOutputChannels) {
            return ASE_InvalidParameter;
        }
    }
    const WAVEFORMATEXTENSIBLE& format = input ? m_session.inputFormat : m_session.outputFormat;
    info->type = GetSampleType(format.Samples.wValidBitsPerSample);
    info->channelGroup = 0;
    std::snprintf(info->name, sizeof(info->name),
                  input ? "HD Audio input %d" : "HD Audio output %d",
                  static_cast<int>(channel + 1));
    // Active: the host has buffers for this very channel now.
    info->isActive = m_pPrepared && m_pPrepared->Active(input, channel) ? ASIOTrue : ASIOFalse;
    KV_LOG(kName, "isInput=%d channel=%d isActive=%d type=%d name=%s", input ? 1 : 0, channel,
           static_cast<int>(info->isActive), static_cast<int>(info->type), info->name);
    return ASE_OK;
}

// In ASIO this answer tells the host that the driver makes no use of the early notice, so it need
// not call again after each buffer switch.
ASIOError KV_ASIO_CALL KorvanASIO2::outputReady() {
    return ASE_NotPresent;
}
