// The driver's side of endpoint probing and exclusive stream creation: which
// format and duration each direction asks for, and what is kept afterwards.

#include "driver/korvan_asio2.h"

#include "driver/rate_plan.h"
#include "log/debug_log.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "stream/exclusive_stream.h"
#include "stream/wave_format.h"

#include <cstring>

void KorvanASIO2::CheckSupportedSampleRate() {
    if (IsWindows8OrLater()) {
        m_bOffLoad = CapsOffloadBit();
        KV_LOG("KorvanASIO2::CheckSupportedSampleRate", "m_bOffLoad=%d", m_bOffLoad);
    } else {
        m_bOffLoad = 0;
    }
    EndpointProbeResult probe = {};
    std::memcpy(probe.m_SupportedSampleRate, m_SupportedSampleRate, sizeof(m_SupportedSampleRate));
    kv::stream::ProbeEndpoints(m_pEnumerator.Get(), !m_hostPolicy.ProbesCapture(), probe);
    m_CheckSupportFormat = probe.m_CheckSupportFormat;
    m_bOutput16Bit = probe.m_bOutput16Bit;
    m_bOutput24Bit = probe.m_bOutput24Bit;
    if (probe.inputProbed) {
        m_nInputStreamChannels = probe.m_nInputStreamChannels;
    }
    std::memcpy(m_SupportedSampleRate, probe.m_SupportedSampleRate, sizeof(m_SupportedSampleRate));
}

void KorvanASIO2::CreateOutput(DWORD rate, DWORD bits, DWORD mode, DWORD channels) {
    constexpr const char* kName = "KorvanASIO2::CreateOutput";
    m_pOutputAudioClient.Reset();
    m_pOutputDevice.Reset();
    // No size outlives the stream it belonged to.
    m_nOutputHalfFrames = 0;
    if (!kv::stream::FindDefaultEndpoint(m_pEnumerator.Get(), eRender, m_pOutputDevice)) {
        return;
    }

    WORD validBits = 24;
    if (bits == 32) {
        validBits = 32;
        KV_LOG(kName, "32bit");
    } else if (bits == 24 || m_bOutput24Bit) {
        KV_LOG(kName, "24bit");
    } else if (m_bOutput16Bit) {
        validBits = 16;
        KV_LOG(kName, "16bit");
    } else {
        KV_LOG(kName, "24bit");
    }
    MakeWaveFormatExtensible(m_OutputWaveFormat, static_cast<WORD>(channels), rate, validBits);
    KV_LOG(kName, "_OutputFrameSize=%d,driverSampleSize=%d",
           m_OutputWaveFormat.Format.wBitsPerSample / 8 * static_cast<int>(channels),
           (validBits + 7) / 8);

    SetNonPcmMode(mode);

    ReloadPreferredMs(2);
    m_nStreamPreferredMs = ms_dwPreferred;
    kv::stream::StreamFields fields{m_pOutputDevice, m_pOutputAudioClient, m_OutputWaveFormat,
                                    m_nOutputHalfFrames, m_OutputMinTime};
    const kv::stream::ClientRequest request{kName,          true,      ms_dwPreferred,
                                            m_InputMinTime, m_Latency, m_nInputHalfFrames};
    kv::stream::OpenExclusiveClient(request, fields);
    m_hrOutputExclusive = fields.result;
}

void KorvanASIO2::ReloadPreferredMs(DWORD whenZero) {
    GetRegistryDword(HKEY_CURRENT_USER, kSettingsKey, kValuePreferredSize, ms_dwPreferred);
    if (ms_dwPreferred == 0) {
        ms_dwPreferred = whenZero;
    }
}

void KorvanASIO2::CreateInput(DWORD rate) {
    constexpr const char* kName = "KorvanASIO2::CreateInput";
    m_pInputAudioClient.Reset();
    m_pInputDevice.Reset();
    m_nInputHalfFrames = 0;
    if (!kv::stream::FindDefaultEndpoint(m_pEnumerator.Get(), eCapture, m_pInputDevice)) {
        return;
    }

    const auto channels = static_cast<WORD>(m_nInputStreamChannels);
    MakeWaveFormatExtensible(m_InputWaveFormat, channels, rate, 16);
    KV_LOG(kName, "_InputFrameSize=%d,driverSampleSize=%d",
           m_InputWaveFormat.Format.wBitsPerSample / 8 * channels, (16 + 7) / 8);

    ReloadPreferredMs(2);
    m_nStreamPreferredMs = ms_dwPreferred;
    kv::stream::StreamFields fields{m_pInputDevice, m_pInputAudioClient, m_InputWaveFormat,
                                    m_nInputHalfFrames, m_InputMinTime};
    const kv::stream::ClientRequest request{kName,           false,     ms_dwPreferred,
                                            m_OutputMinTime, m_Latency, m_nOutputHalfFrames};
    kv::stream::OpenExclusiveClient(request, fields);
    m_hrInputExclusive = fields.result;
}

namespace {

// Reopenings before two alignment rules that never meet are given up on.
constexpr int kFrameMatchRounds = 4;

// One exclusive client for `duration` exactly (or the endpoint's minimum
// period, when longer) on the direction's endpoint and in its format. Only
// a client that opened replaces what `fields` hold; the device stays either
// way.
bool OpenClientFor(const char* name, bool render, REFERENCE_TIME duration, DWORD latency,
                   UINT32 otherFrames, kv::stream::StreamFields& fields) {
    kv::ComPtr<IMMDevice> device = kv::ComPtr<IMMDevice>::Share(fields.device.Get());
    kv::ComPtr<IAudioClient> client;
    WAVEFORMATEXTENSIBLE format = fields.format;
    UINT32 frames = 0;
    REFERENCE_TIME accepted = fields.acceptedDuration;
    kv::stream::StreamFields attempt{device, client, format, frames, accepted};
    const kv::stream::ClientRequest request{name, render, 0, duration, latency, otherFrames};
    kv::stream::OpenExclusiveClient(request, attempt);
    if (!client) {
        return false;
    }
    fields.client = std::move(client);
    fields.bufferFrames = frames;
    fields.acceptedDuration = accepted;
    return true;
}

// Opens a direction's client again for `duration`: the preference took its
// part in the first creation already. The endpoint takes one exclusive client
// at a time, so the working one must go before the new one can be tried;
// should the device refuse the new one, the working one is opened again as it
// was. False when the direction did not get the new duration.
bool ReopenClient(const char* name, bool render, REFERENCE_TIME duration, DWORD latency,
                  UINT32 otherFrames, kv::stream::StreamFields& fields) {
    const REFERENCE_TIME working = fields.acceptedDuration;
    const UINT32 workingFrames = fields.bufferFrames;
    fields.client.Reset();
    fields.bufferFrames = 0;
    if (OpenClientFor(name, render, duration, latency, otherFrames, fields)) {
        return true;
    }
    KV_LOG(name, "reopening at %d failed; again at %d for %d frames", static_cast<int>(duration),
           static_cast<int>(working), static_cast<int>(workingFrames));
    fields.acceptedDuration = working;
    if (!OpenClientFor(name, render, working, latency, otherFrames, fields)) {
        KV_LOG(name, "the stream could not be opened again");
    }
    return false;
}

} // namespace

void KorvanASIO2::MatchStreamFrameCounts(DWORD) {
    constexpr const char* kName = "KorvanASIO2::MatchStreamFrameCounts";
    // The copies move one host buffer per period in both directions. The
    // capture stream, made first, follows the render stream's duration, even
    // when a retry made that one shorter; should its alignment then carry it
    // past the render stream, the shorter one follows the longer, so the
    // counts only grow towards one that both rules allow.
    for (int round = 0; round < kFrameMatchRounds; ++round) {
        if (!m_pOutputAudioClient || !m_pInputAudioClient ||
            m_nOutputHalfFrames == m_nInputHalfFrames) {
            return;
        }
        const bool input = round == 0 || m_nInputHalfFrames < m_nOutputHalfFrames;
        KV_LOG(kName, "frames differ: output %d, input %d; %s again at %d",
               static_cast<int>(m_nOutputHalfFrames), static_cast<int>(m_nInputHalfFrames),
               input ? "input" : "output",
               static_cast<int>(input ? m_OutputMinTime : m_InputMinTime));
        bool reopened = false;
        if (input) {
            kv::stream::StreamFields fields{m_pInputDevice, m_pInputAudioClient, m_InputWaveFormat,
                                            m_nInputHalfFrames, m_InputMinTime};
            reopened = ReopenClient("KorvanASIO2::CreateInput", false, m_OutputMinTime, m_Latency,
                                    m_nOutputHalfFrames, fields);
        } else {
            kv::stream::StreamFields fields{m_pOutputDevice, m_pOutputAudioClient,
                                            m_OutputWaveFormat, m_nOutputHalfFrames,
                                            m_OutputMinTime};
            reopened = ReopenClient("KorvanASIO2::CreateOutput", true, m_InputMinTime, m_Latency,
                                    m_nInputHalfFrames, fields);
        }
        // Two streams that differ play on; asking a device that just refused
        // would only put the one that works at risk again.
        if (!reopened) {
            break;
        }
    }
    if (m_pOutputAudioClient && m_pInputAudioClient && m_nOutputHalfFrames != m_nInputHalfFrames) {
        KV_LOG(kName, "frames still differ: output %d, input %d",
               static_cast<int>(m_nOutputHalfFrames), static_cast<int>(m_nInputHalfFrames));
    }
}

bool KorvanASIO2::HoldStreamFrames(UINT32 frames, DWORD rate) {
    constexpr const char* kName = "KorvanASIO2::HoldStreamFrames";
    if (frames == 0 || rate == 0 || !m_pOutputAudioClient) {
        return false;
    }
    // The device's own arithmetic turns this duration back into `frames`;
    // one whose minimum period is longer, or whose alignment does not allow
    // the count, gives another, and the caller falls back.
    const REFERENCE_TIME duration = kv::stream::AlignedDuration(frames, rate);
    if (m_pInputAudioClient && m_nInputHalfFrames != frames) {
        kv::stream::StreamFields fields{m_pInputDevice, m_pInputAudioClient, m_InputWaveFormat,
                                        m_nInputHalfFrames, m_InputMinTime};
        ReopenClient("KorvanASIO2::CreateInput", false, duration, m_Latency, frames, fields);
    }
    if (m_nOutputHalfFrames != frames) {
        kv::stream::StreamFields fields{m_pOutputDevice, m_pOutputAudioClient, m_OutputWaveFormat,
                                        m_nOutputHalfFrames, m_OutputMinTime};
        ReopenClient("KorvanASIO2::CreateOutput", true, duration, m_Latency, frames, fields);
    }
    const bool held =
        m_nOutputHalfFrames == frames && (!m_pInputAudioClient || m_nInputHalfFrames == frames);
    KV_LOG(kName, "%u frames at %u: output %u, input %u", static_cast<unsigned>(frames),
           static_cast<unsigned>(rate), static_cast<unsigned>(m_nOutputHalfFrames),
           static_cast<unsigned>(m_nInputHalfFrames));
    return held;
}

void KorvanASIO2::SetNonPcmMode(DWORD mode) {
    // Mode 3 sends nothing, so the codec keeps the mode it had. Any other is
    // remembered whether or not it got through: a request that failed may
    // still have reached the driver.
    if (mode == kNonPcmMode176400 && kv::rate::IsDsdMode(m_nLastNonPcmMode)) {
        // The 176400 Hz mode sends nothing, which would leave the codec in
        // DSD while PCM plays.
        mode = kNonPcmModePcm;
    }
    if (mode != kNonPcmMode176400) {
        m_nLastNonPcmMode = mode;
    }
    if (!m_WidgetObj) {
        CDebugLog::Print("ASIO PropertyOradelSetNonPCMMode mode=%d", static_cast<int>(mode));
        return;
    }
    // The result is not looked at: the stream opens either way.
    PropertyOradelSetNonPCMMode(*m_WidgetObj, mode);
}
