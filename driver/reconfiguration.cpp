#include "driver/korvan_asio2.h"

#include "driver/rate_plan.h"
#include "driver/stream_mode.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "wasapi/endpoint_name.h"
#include "wasapi/exclusive_stream.h"

#include <cstdio>
#include <cstring>

// The host's choice between PCM and DSD, and rate switching, which finds the
// codec behind the render endpoint, tells it its mode and rebuilds the
// streams.

namespace {

// As long as start and disposeBuffers wait for a thread.
constexpr DWORD kSwitchJoinMs = 5000;

// {00000003-0000-0010-8000-00AA00389B71}
constexpr GUID kFloatSubFormat = {
    WAVE_FORMAT_IEEE_FLOAT, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Supported devices, by what their endpoint's name contains.
constexpr const char* kSupportedNames[] = {"KORVAN", "INTEL", "SOUNDWIRE"};

void UpperCaseAscii(char* text) {
    for (; *text; ++text) {
        if (*text >= 'a' && *text <= 'z') {
            *text = static_cast<char>(*text - 'a' + 'A');
        }
    }
}

} // namespace

ASIOError KV_ASIO_CALL KorvanASIO2::setSampleRate(ASIOSampleRate sampleRate) {
    constexpr const char* kName = "KorvanASIO2::setSampleRate";
    const HostCallLock lock(*this);
    const DWORD rate = kv::rate::IntegerRate(sampleRate);
    KV_LOG(kName, "setSR=%d,curSR=%d", static_cast<int>(rate), static_cast<int>(m_nSampleRate));
    // From inside bufferSwitch the thread would have to wait for itself; a
    // call refused there must not have stopped it either.
    if (OnStreamingThread()) {
        KV_LOG(kName, "refused inside bufferSwitch");
        return ASE_NotPresent;
    }
    if (m_session.shared) {
        return SharedSampleRate(sampleRate);
    }
    if (canSampleRate(sampleRate) != ASE_OK) {
        return ASE_NotPresent;
    }
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, rate);
    if (!m_bInitialized) {
        return ASE_NotPresent;
    }

    // No client the streaming thread uses is released under it: a rebuild
    // replaces both, and the codec search takes the render client away
    // because its trial clients need the endpoint to themselves. The new
    // mode also must not reach the codec while the old stream still plays.
    const bool rebuild = sampleRate != static_cast<double>(m_nSampleRate);
    const bool hadRender = static_cast<bool>(m_session.outputClient);
    bool wasRunning = false;
    if ((rebuild || (hadRender && m_codec.SearchOpensTrialClients())) &&
        !PauseStreaming(wasRunning)) {
        KV_LOG(kName, "streaming thread still running");
        return RefuseSwitch();
    }

    // A refused switch leaves the codec selected where the modes went so far.
    const std::int32_t selected = m_codec.Selected();
    if (!SetFormatToDriver(rate)) {
        if (m_codec.Selected() != selected) {
            m_codec.Select(selected);
        }
        if (hadRender) {
            RestoreRenderStream();
        }
        const ASIOError refused = RefuseSwitch();
        ResumeAfterSwitch(wasRunning);
        return refused;
    }

    if (!rebuild) {
        if (hadRender) {
            RestoreRenderStream();
        }
        m_nSampleRate = rate;
        SaveSampleRate();
        KV_LOG(kName, "%d", static_cast<int>(rate));
        return ResumeAfterSwitch(wasRunning);
    }

    KV_LOG(kName, "%d", static_cast<int>(rate));
    const DWORD previous = m_nSampleRate;
    if (!RebuildStreams(rate) && hadRender) {
        // A switch that leaves the host without output is no switch: the
        // streams come back at the rate they had.
        KV_LOG(kName, "render stream not rebuilt at %d, back to %d", static_cast<int>(rate),
               static_cast<int>(previous));
        RebuildStreams(previous);
        const ASIOError refused = RefuseSwitch();
        // Nothing of this object is touched after the resume: it may end in
        // the host's reset.
        ResumeAfterSwitch(wasRunning);
        return refused;
    }
    m_nSampleRate = rate;
    SaveSampleRate();
    KV_LOG(kName, "%d", static_cast<int>(rate));
    return ResumeAfterSwitch(wasRunning);
}

bool KorvanASIO2::RebuildStreams(DWORD rate) {
    // Each new stream takes the other direction's duration as its floor; the
    // old rate's durations would make the size at a rate depend on the rate
    // before it (576 frames at 48000 after 44100, 544 from init).
    m_session.inputMinTime = m_session.outputMinTime = kInitialMinTime;
    if (m_hostPolicy.RecordsInput()) {
        CreateInput(rate);
    }
    const kv::rate::RenderPlan plan = kv::rate::RenderPlanFor(rate, m_session.output24Bit != 0);
    CreateOutput(plan.rate, plan.bits, plan.mode, 2);
    m_session.MatchFrameCounts(m_Latency);
    // A host that holds buffers chose their size in frames: it keeps it
    // wherever the device runs that period at the new rate, and streams on
    // without a reset. Where it cannot, the streams take the size any host
    // would get at this rate, and the host is asked to make new buffers.
    if (m_pPrepared && !m_BuffersView.dsd && rate < kv::rate::kDsd64 &&
        m_BuffersView.bufferSize != m_session.outputHalfFrames &&
        !m_session.HoldFrames(m_BuffersView.bufferSize, plan.rate, m_Latency)) {
        m_session.MatchFrameCounts(m_Latency);
    }

    DWORD size = m_session.LargerHalfFrames();
    if (rate >= kv::rate::kDsd64) {
        size *= kv::rate::kDsdBitsPerFrame;
    }
    SetBufferSize(size, size);
    return static_cast<bool>(m_session.outputClient);
}

ASIOError KorvanASIO2::RefuseSwitch() {
    // Only a switch that went through is remembered: the panel computes its
    // sizes at the stored request's rate.
    SetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValueSetSampleRate, m_nSampleRate);
    return ASE_NotPresent;
}

ASIOError KorvanASIO2::ResumeAfterSwitch(bool wasRunning) {
    constexpr const char* kName = "KorvanASIO2::setSampleRate";
    if (!m_pPrepared || HostBuffersFitStreams()) {
        if (ResumeStreaming(wasRunning)) {
            return ASE_OK;
        }
        char text[sizeof(m_ErrorMessage)] = {};
        std::snprintf(text, sizeof(text), "Streaming could not be restarted at %u Hz.",
                      static_cast<unsigned>(m_nSampleRate));
        SetErrorMessage(text);
        KV_LOG(kName, "streaming not resumed");
    } else {
        // The host's halves are of another size or type than the streams
        // now: resumed, the host would fill one size while the device plays
        // another. It stays stopped until the host makes new buffers.
        SetErrorMessage("The sample rate changed the buffer size or sample type: create the "
                        "buffers again.");
        KV_LOG(kName, "buffers no longer fit, streaming %s",
               wasRunning ? "stays stopped" : "not resumed");
    }
    // The rate did change; what the host must do about it is the reset. The
    // request comes last: a host may dispose the buffers, or release the
    // driver, inside it.
    AskHostToReset();
    return ASE_OK;
}

bool KorvanASIO2::PauseStreaming(bool& wasRunning) {
    wasRunning = Streaming();
    if (wasRunning) {
        RequestStop();
    }
    return JoinStreamingThread(kSwitchJoinMs);
}

bool KorvanASIO2::ResumeStreaming(bool wasRunning) {
    // The host's buffers stay as they were made; the copies are bounded by
    // them whatever the new streams hold.
    return !wasRunning || StartStreaming(true) == ASE_OK;
}

void KorvanASIO2::RestoreRenderStream() {
    if (m_session.outputClient) {
        return;
    }
    const kv::rate::RenderPlan plan =
        kv::rate::RenderPlanFor(m_nSampleRate, m_session.output24Bit != 0);
    CreateOutput(plan.rate, plan.bits, plan.mode, 2);
    m_session.MatchFrameCounts(m_Latency);
}

int KorvanASIO2::SetFormatToDriver(DWORD rate) {
    constexpr const char* kName = "KorvanASIO2::SetFormatToDriver";
    KV_LOG(kName);
    kv::ComPtr<IMMDevice> endpoint;
    if (!kv::wasapi::FindDefaultEndpoint(m_session.enumerator.Get(), eRender, endpoint)) {
        return 0;
    }
    const DWORD mode = kv::rate::NonPcmModeFor(rate);
    m_session.makerRenderEndpoint = IsKorvanDevice(endpoint.Get()) != 0;
    if (!m_session.makerRenderEndpoint) {
        // Any endpoint plays PCM; only the maker's codec has a mode to put
        // DSD on the wire, and only its driver is told anything.
        if (kv::rate::IsDsdMode(mode)) {
            KV_LOG(kName, "no DSD on this endpoint");
            return 0;
        }
        return 1;
    }
    const std::int32_t count = m_codec.Count();
    KV_LOG(kName, "KVL_IOCTL count=%d", static_cast<int>(count));

    if (m_codec.SearchOpensTrialClients()) {
        // The driver's own render client holds the endpoint exclusively, so
        // every trial client would be refused. Never under a running thread.
        if (m_session.outputClient && !StreamingThreadRunning()) {
            m_session.ReleaseRenderClient();
        }
        const std::int32_t selected = m_codec.Selected();
        bool found = false;
        for (std::int32_t i = 0; i < m_codec.Count() && !found; ++i) {
            KV_LOG(kName, "test KVL_IOCTL count=%d", static_cast<int>(i));
            const auto index = static_cast<std::uint32_t>(i);
            const CodecTrial dsd64 = TestCodecFormat(endpoint.Get(), index, 88200, 32);
            if (dsd64 == CodecTrial::NoClient) {
                return 0;
            }
            if (dsd64 == CodecTrial::Match) {
                const CodecTrial dsd128 = TestCodecFormat(endpoint.Get(), index, 176400, 32);
                if (dsd128 == CodecTrial::NoClient) {
                    return 0;
                }
                found = dsd128 == CodecTrial::Match;
            }
        }
        if (!found) {
            // No codec plays this endpoint: the last one tried is just the
            // last, and a DSD mode sent to it would go to the wrong codec.
            KV_LOG(kName, "no codec plays the endpoint");
            m_codec.Select(selected);
            if (kv::rate::IsDsdMode(mode)) {
                return 0;
            }
        }
    }
    m_codec.SetNonPcmMode(mode);
    return 1;
}

int KorvanASIO2::IsKorvanDevice(IMMDevice* device) {
    char name[kEndpointNameBytes] = {};
    GetEndpointFriendlyName(device, name);
    KV_LOG("KorvanASIO2::IsKorvanDevice", "szDeviceName=%s", name);
    UpperCaseAscii(name);
    for (const char* supported : kSupportedNames) {
        if (std::strstr(name, supported)) {
            return 1;
        }
    }
    return 0;
}

ASIOError KV_ASIO_CALL KorvanASIO2::future(std::int32_t selector, void* opt) {
    KV_LOG("KorvanASIO2::future", "%d", selector);
    switch (selector) {
    case kAsioSetIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        // Only the format type is the host's to set; the rest of the record
        // is reserved and neither read nor written.
        ASIOIoFormatType type = kASIOPCMFormat;
        std::memcpy(&type, opt, sizeof(type));
        if (type != kASIOPCMFormat && (type != kASIODSDFormat || !DsdAvailable())) {
            // A format this driver does not know, or DSD on a device without
            // it (the bitstream would play as full-scale PCM noise), is not
            // one it runs.
            return ASE_NotPresent;
        }
        m_bDSDMode = type == kASIODSDFormat;
        KV_LOG("KorvanASIO2::SetDSDMode", "%d", m_bDSDMode ? 1 : 0);
        return ASE_SUCCESS;
    }
    case kAsioGetIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        const ASIOIoFormatType type = m_bDSDMode ? kASIODSDFormat : kASIOPCMFormat;
        std::memcpy(opt, &type, sizeof(type));
        return ASE_SUCCESS;
    }
    case kAsioCanDoIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        ASIOIoFormatType type = kASIOPCMFormat;
        std::memcpy(&type, opt, sizeof(type));
        const bool can = type == kASIOPCMFormat || (type == kASIODSDFormat && DsdAvailable());
        return can ? ASE_SUCCESS : ASE_NotPresent;
    }
    case kKorvanGetStreamMode: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        KorvanStreamMode mode = {};
        mode.shared = m_session.shared ? 1 : m_session.HasStream() ? 0 : -1;
        const bool floatMix = m_session.shared &&
                              m_session.outputFormat.Format.wBitsPerSample == 32 &&
                              IsEqualGUID(m_session.outputFormat.SubFormat, kFloatSubFormat);
        mode.deviceBits = floatMix ? 24 : m_session.outputFormat.Samples.wValidBitsPerSample;
        if (m_session.shared) {
            mode.engineInputLatency = m_session.inputClient
                                          ? static_cast<std::int32_t>(m_session.sharedInputLatency *
                                                                      m_nSampleRate / 10000000)
                                          : 0;
            mode.engineOutputLatency =
                m_session.outputClient ? static_cast<std::int32_t>(m_session.sharedOutputLatency *
                                                                   m_nSampleRate / 10000000)
                                       : 0;
        }
        std::memcpy(opt, &mode, sizeof(mode));
        return ASE_SUCCESS;
    }
    default:
        return ASE_NotPresent;
    }
}
