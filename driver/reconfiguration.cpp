#include "driver/korvan_asio2.h"

#include "driver/rate_plan.h"
#include "driver/stream_mode.h"
#include "log/debug_log.h"
#include "settings/registry.h"
#include "stream/endpoint_name.h"
#include "stream/exclusive_stream.h"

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

ASIOError STDMETHODCALLTYPE KorvanASIO2::setSampleRate(ASIOSampleRate sampleRate) {
    constexpr const char* kName = "KorvanASIO2::setSampleRate";
    const DWORD rate = kv::rate::IntegerRate(sampleRate);
    CDebugLog::Print("%s %d setSR=%d,curSR=%d", kName, __LINE__, static_cast<int>(rate),
                     static_cast<int>(m_nSampleRate));
    if (m_bSharedMode) {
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
    const bool hadRender = static_cast<bool>(m_pOutputAudioClient);
    bool wasRunning = false;
    if ((rebuild || (hadRender && CodecSearchOpensTrialClients())) && !PauseStreaming(wasRunning)) {
        CDebugLog::Print("%s %d streaming thread still running", kName, __LINE__);
        return ASE_NotPresent;
    }

    // A refused switch leaves the codec selected where the modes went so far.
    const std::int32_t selected = m_WidgetObj ? m_WidgetObj->iCurDevIndex : 0;
    if (!SetFormatToDriver(rate)) {
        if (m_WidgetObj && m_WidgetObj->iCurDevIndex != selected) {
            m_WidgetObj->SelectDevice(selected);
        }
        if (hadRender) {
            RestoreRenderStream();
        }
        ResumeStreaming(wasRunning);
        return ASE_NotPresent;
    }

    if (!rebuild) {
        if (hadRender) {
            RestoreRenderStream();
        }
        m_nSampleRate = rate;
        SaveSampleRate();
        CDebugLog::Print("%s %d %d", kName, __LINE__, static_cast<int>(rate));
        ResumeStreaming(wasRunning);
        return ASE_OK;
    }

    CDebugLog::Print("%s %d %d", kName, __LINE__, static_cast<int>(rate));
    // As at init: a foobar host records nothing, unless it is also Bitwig,
    // whose capture stream must not stay behind at the old rate.
    if (m_bBitwig || !m_bFoobar) {
        CreateInput(rate);
    }
    const kv::rate::RenderPlan plan = kv::rate::RenderPlanFor(rate);
    CreateOutput(plan.rate, plan.bits, plan.mode, 2);
    MatchStreamFrameCounts(plan.rate);

    const auto output = static_cast<std::int32_t>(m_OutputBufferSize);
    const auto input = static_cast<std::int32_t>(m_InputBufferSize);
    m_bufferSize = static_cast<DWORD>(output > input ? output : input);
    if (sampleRate >= static_cast<double>(kv::rate::kDsd64)) {
        m_bufferSize *= kv::rate::kDsdBitsPerFrame;
    }
    m_Latency = m_bufferSize;
    m_nSampleRate = rate;
    SaveSampleRate();
    CDebugLog::Print("%s %d %d", kName, __LINE__, static_cast<int>(rate));
    ResumeStreaming(wasRunning);
    return ASE_OK;
}

bool KorvanASIO2::CodecSearchOpensTrialClients() const {
    return m_WidgetObj && m_WidgetObj->GetDevCount() >= 2;
}

bool KorvanASIO2::PauseStreaming(bool& wasRunning) {
    wasRunning = m_bStarted.load() != 0;
    if (wasRunning) {
        RequestStop();
    }
    return JoinStreamingThread(kSwitchJoinMs);
}

void KorvanASIO2::ResumeStreaming(bool wasRunning) {
    // The host's buffers stay as they were made; the copies are bounded by
    // them whatever the new streams hold.
    if (wasRunning && start() != ASE_OK) {
        CDebugLog::Print("%s %d streaming not resumed", "KorvanASIO2::setSampleRate", __LINE__);
    }
}

void KorvanASIO2::RestoreRenderStream() {
    if (m_pOutputAudioClient) {
        return;
    }
    const kv::rate::RenderPlan plan = kv::rate::RenderPlanFor(m_nSampleRate);
    CreateOutput(plan.rate, plan.bits, plan.mode, 2);
    MatchStreamFrameCounts(plan.rate);
}

int KorvanASIO2::SetFormatToDriver(DWORD rate) {
    constexpr const char* kName = "KorvanASIO2::SetFormatToDriver";
    CDebugLog::Print("%s %d", kName, __LINE__);
    kv::ComPtr<IMMDevice> endpoint;
    if (!kv::stream::FindDefaultEndpoint(m_pEnumerator.Get(), eRender, endpoint)) {
        return 0;
    }
    if (!IsKorvanDevice(endpoint.Get())) {
        return 0;
    }
    const std::int32_t count = m_WidgetObj ? m_WidgetObj->GetDevCount() : 0;
    CDebugLog::Print("%s %d KVL_IOCTL count=%d", kName, __LINE__, static_cast<int>(count));

    if (CodecSearchOpensTrialClients()) {
        // The driver's own render client holds the endpoint exclusively, so
        // every trial client would be refused. Never under a running thread.
        if (m_pOutputAudioClient && !StreamingThreadRunning()) {
            m_pOutputAudioClient.Reset();
            m_OutputBufferSize = 0;
        }
        for (std::int32_t i = 0; i < m_WidgetObj->GetDevCount(); ++i) {
            CDebugLog::Print("%s %d test KVL_IOCTL count=%d", kName, __LINE__, static_cast<int>(i));
            const auto index = static_cast<std::uint32_t>(i);
            const std::int32_t dsd64 = TestCodecFormat(endpoint.Get(), index, 88200, 32);
            if (dsd64 == -1) {
                return 0;
            }
            if (dsd64 == 1) {
                const std::int32_t dsd128 = TestCodecFormat(endpoint.Get(), index, 176400, 32);
                if (dsd128 == -1) {
                    return 0;
                }
                if (dsd128 == 1) {
                    break;
                }
            }
        }
    }
    SetNonPcmMode(kv::rate::NonPcmModeFor(rate));
    return 1;
}

int KorvanASIO2::IsKorvanDevice(IMMDevice* device) {
    char name[kEndpointNameBytes] = {};
    GetEndpointFriendlyName(device, name);
    CDebugLog::Print("%s %d szDeviceName=%s", "KorvanASIO2::IsKorvanDevice", __LINE__, name);
    UpperCaseAscii(name);
    for (const char* supported : kSupportedNames) {
        if (std::strstr(name, supported)) {
            return 1;
        }
    }
    return 0;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::future(std::int32_t selector, void* opt) {
    CDebugLog::Print("%s %d %d", "KorvanASIO2::future", __LINE__, selector);
    switch (selector) {
    case kAsioSetIoFormat: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        // Only the format type is the host's to set; the rest of the record
        // is reserved and neither read nor written.
        ASIOIoFormatType type = kASIOPCMFormat;
        std::memcpy(&type, opt, sizeof(type));
        if (type != kASIOPCMFormat && type != kASIODSDFormat) {
            // A format this driver does not know is not one it runs.
            return ASE_NotPresent;
        }
        // DSD travels only to the maker's codec, never through a mix.
        if (type == kASIODSDFormat && m_bSharedMode) {
            return ASE_NotPresent;
        }
        m_bDSDMode = type == kASIODSDFormat ? 1 : 0;
        CDebugLog::Print("%s %d %d", "KorvanASIO2::SetDSDMode", __LINE__, m_bDSDMode);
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
    case kAsioCanDoIoFormat:
        return ASE_SUCCESS;
    case kKorvanGetStreamMode: {
        if (!opt) {
            return ASE_InvalidParameter;
        }
        KorvanStreamMode mode = {};
        mode.shared = m_bSharedMode ? 1 : m_pOutputAudioClient || m_pInputAudioClient ? 0 : -1;
        const bool floatMix = m_bSharedMode && m_OutputWaveFormat.Format.wBitsPerSample == 32 &&
                              IsEqualGUID(m_OutputWaveFormat.SubFormat, kFloatSubFormat);
        mode.deviceBits = floatMix ? 24 : m_OutputWaveFormat.Samples.wValidBitsPerSample;
        if (m_bSharedMode) {
            mode.engineInputLatency =
                m_pInputAudioClient
                    ? static_cast<std::int32_t>(m_SharedInputLatency * m_nSampleRate / 10000000)
                    : 0;
            mode.engineOutputLatency =
                m_pOutputAudioClient
                    ? static_cast<std::int32_t>(m_SharedOutputLatency * m_nSampleRate / 10000000)
                    : 0;
        }
        std::memcpy(opt, &mode, sizeof(mode));
        return ASE_SUCCESS;
    }
    default:
        return ASE_NotPresent;
    }
}
