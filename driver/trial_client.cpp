// The trial stream of the codec search: a render client opened only so that
// the audio driver programs the codec's converter, and the comparison of
// what the codec then reports with what the trial stream asked for.

#include "driver/korvan_asio2.h"

#include "driver/converter_format.h"
#include "log/hresult_name.h"
#include "log/debug_log.h"
#include "log/log_macro.h"
#include "settings/registry.h"
#include "wasapi/exclusive_stream.h"
#include "wasapi/wave_format.h"

namespace {

// Timer-driven: the trial client is never started, so it needs no event,
// and it must leave no persisted volume or mute behind.
constexpr DWORD kTrialStreamFlags = AUDCLNT_STREAMFLAGS_NOPERSIST;

constexpr DWORD kTrialPreferredMs = 11;

int AsInt(REFERENCE_TIME value) {
    return static_cast<int>(value);
}

} // namespace

kv::ComPtr<IAudioClient> KorvanASIO2::getAudioClient(IMMDevice* device,
                                                     const WAVEFORMATEXTENSIBLE& format) {
    constexpr const char* kName = "KorvanASIO2::getAudioClient";
    const DWORD rate = format.Format.nSamplesPerSec;
    KV_LOG(kName);
    CDebugLog::Print("getAudioClient %d %d", static_cast<int>(rate), format.Format.wBitsPerSample);

    ReloadPreferredMs(kTrialPreferredMs);
    if (!device) {
        CDebugLog::Print("%s device or format error", kName);
        return {};
    }

    kv::ComPtr<IAudioClient> client;
    HRESULT result = kv::wasapi::ActivateClient(device, client);
    if (FAILED(result)) {
        CDebugLog::Print("%s pDevice->Activate error:", kName);
        return {};
    }
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    result = client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    if (FAILED(result)) {
        CDebugLog::Print("%s get period error:%x%s", kName, static_cast<unsigned>(result),
                         kv::log::HresultSuffix(result));
        return {};
    }

    // No floor: the other stream's duration has nothing to do with a trial.
    REFERENCE_TIME duration = kv::wasapi::RequestedDuration(minimumPeriod, ms_dwPreferred, 0);
    CDebugLog::Print("output hnsMinDuration:%d, ms_dwPreferred:%d", AsInt(minimumPeriod),
                     static_cast<int>(ms_dwPreferred));
    CDebugLog::Print("before duration:%d", AsInt(duration));
    CDebugLog::Print("format sr:%d,ch=%d,bit=%d", static_cast<int>(rate), format.Format.nChannels,
                     format.Format.wBitsPerSample);

    result = kv::wasapi::InitializeExclusive(client.Get(), kTrialStreamFlags, 4 * duration,
                                             2 * duration, format);
    CDebugLog::Print("%s pAudioClient->Initialize hr:%x%s", kName, static_cast<unsigned>(result),
                     kv::log::HresultSuffix(result));
    result = kv::wasapi::RetryExclusiveInitialize(client.Get(), result, kTrialStreamFlags, duration,
                                                  format);
    CDebugLog::Print("%s pAudioClient->Initialize1 hr:%x%s", kName, static_cast<unsigned>(result),
                     kv::log::HresultSuffix(result));

    if (result == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        UINT32 frames = 0;
        result = client->GetBufferSize(&frames);
        if (FAILED(result)) {
            CDebugLog::Print("%s pAudioClient->GetBufferSize error:%x%s", kName,
                             static_cast<unsigned>(result), kv::log::HresultSuffix(result));
            return {};
        }
        CDebugLog::Print("not aligned ,buffer size:%d", static_cast<int>(frames));
        const REFERENCE_TIME aligned = kv::wasapi::AlignedDuration(frames, rate);
        CDebugLog::Print("m_Latency = %d ,buffer size:%d", static_cast<int>(m_Latency),
                         static_cast<int>(frames));
        // A client that answered not-aligned is spent: the documented way on
        // is a new one.
        result = kv::wasapi::ActivateClient(device, client);
        if (FAILED(result)) {
            CDebugLog::Print("%s pDevice->Activate(IID_IAudioClient, CLSCTX_ALL error:%x%s", kName,
                             static_cast<unsigned>(result), kv::log::HresultSuffix(result));
            return {};
        }
        CDebugLog::Print("aligned duration:%d", AsInt(aligned));
        result = kv::wasapi::InitializeExclusive(client.Get(), kTrialStreamFlags, aligned, aligned,
                                                 format);
    }
    if (FAILED(result)) {
        CDebugLog::Print("%s pAudioClient->Initialize2 error:%x%s", kName,
                         static_cast<unsigned>(result), kv::log::HresultSuffix(result));
        return {};
    }
    UINT32 frames = 0;
    client->GetBufferSize(&frames);
    CDebugLog::Print("%s end", kName);
    return client;
}

CodecTrial KorvanASIO2::TestCodecFormat(IMMDevice* device, std::uint32_t index, std::uint32_t rate,
                                        std::uint32_t bits) {
    WAVEFORMATEXTENSIBLE format = {};
    MakeWaveFormatExtensible(format, 2, rate, static_cast<WORD>(bits));
    // Opening and initialising is what programs the converter; the client
    // itself has done its work by then.
    if (!getAudioClient(device, format)) {
        return CodecTrial::NoClient;
    }
    // A selection that failed would leave the verb to the codec selected
    // before, whose answer would then be taken for this one's.
    if (!m_codec.Select(static_cast<std::int32_t>(index))) {
        return CodecTrial::NoMatch;
    }
    bool ok = false;
    const std::uint32_t response = m_codec.ConverterFormat(ok);
    const kv::codec::ConverterFormat reported =
        kv::codec::DecodeConverterFormat(static_cast<std::uint16_t>(response & 0xFFFF));
    return ok && reported.rate == rate && reported.bits == bits ? CodecTrial::Match
                                                                : CodecTrial::NoMatch;
}
