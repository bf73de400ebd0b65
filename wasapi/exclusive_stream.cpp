#include "wasapi/exclusive_stream.h"

#include "log/hresult_name.h"
#include "log/debug_log.h"
#include "log/log_macro.h"

#include <cmath>

namespace kv::wasapi {
namespace {

constexpr REFERENCE_TIME kBufferSizeErrorRetry = 100000;
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;

int AsInt(REFERENCE_TIME value) {
    return static_cast<int>(value);
}

} // namespace

HRESULT InitializeExclusive(IAudioClient* client, DWORD streamFlags, REFERENCE_TIME duration,
                            REFERENCE_TIME periodicity, const WAVEFORMATEXTENSIBLE& format) {
    return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, streamFlags, duration, periodicity,
                              reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr);
}

HRESULT ActivateClient(IMMDevice* device, kv::ComPtr<IAudioClient>& client) {
    client.Reset();
    if (!device) {
        return E_POINTER;
    }
    const HRESULT result =
        device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.ReceiveVoid());
    if (FAILED(result) || !client) {
        client.Reset();
        return FAILED(result) ? result : E_POINTER;
    }
    return result;
}

HRESULT RetryExclusiveInitialize(IAudioClient* client, HRESULT first, DWORD streamFlags,
                                 REFERENCE_TIME& duration, const WAVEFORMATEXTENSIBLE& format) {
    if (first == AUDCLNT_E_INVALID_DEVICE_PERIOD) {
        // The device's own minimum, without the preference or any floor.
        REFERENCE_TIME defaultPeriod = 0;
        REFERENCE_TIME minimumPeriod = 0;
        if (SUCCEEDED(client->GetDevicePeriod(&defaultPeriod, &minimumPeriod))) {
            duration = minimumPeriod;
        }
    } else if (first == AUDCLNT_E_BUFFER_SIZE_ERROR) {
        duration = kBufferSizeErrorRetry;
    } else {
        return first;
    }
    return InitializeExclusive(client, streamFlags, duration, duration, format);
}

bool FindDefaultEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                         kv::ComPtr<IMMDevice>& device) {
    device.Reset();
    if (!enumerator) {
        return false;
    }
    {
        kv::ComPtr<IMMDeviceCollection> endpoints;
        if (FAILED(
                enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.Receive())) ||
            !endpoints) {
            return false;
        }
        UINT count = 0;
        if (FAILED(endpoints->GetCount(&count))) {
            return false;
        }
    }
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, device.Receive())) || !device) {
        device.Reset();
        return false;
    }
    return true;
}

REFERENCE_TIME RequestedDuration(REFERENCE_TIME minimumPeriod, DWORD preferredMs,
                                 REFERENCE_TIME floor) {
    const REFERENCE_TIME preferred = static_cast<REFERENCE_TIME>(preferredMs) * 10000;
    const REFERENCE_TIME duration = minimumPeriod > preferred ? minimumPeriod : preferred;
    return duration > floor ? duration : floor;
}

REFERENCE_TIME AlignedDuration(UINT32 frames, DWORD rate) {
    // In this order and in doubles, as the device's own arithmetic goes:
    // 480 frames at 48000 Hz come out one unit above 10 ms.
    const double unitsPerFrame = static_cast<double>(rate) / 10000000.0;
    return static_cast<REFERENCE_TIME>(std::ceil(static_cast<double>(frames) / unitsPerFrame));
}

void OpenExclusiveClient(const ClientRequest& request, StreamFields& fields) {
    const char* name = request.name;
    HRESULT result = ActivateClient(fields.device.Get(), fields.client);
    fields.result = result;
    if (FAILED(result)) {
        KV_LOG(name, "hr=%x%s", static_cast<unsigned>(result), kv::log::HresultSuffix(result));
        fields.device.Reset();
        return;
    }
    // From here on every failure leaves no client: one that is activated but
    // not initialised would look like a working stream to everything else.
    auto fail = [&fields, &result] {
        fields.result = FAILED(result) ? result : E_FAIL;
        fields.client.Reset();
    };

    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    result = fields.client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    if (FAILED(result)) {
        KV_LOG(name, "get period error:%x%s", static_cast<unsigned>(result),
               kv::log::HresultSuffix(result));
        return fail();
    }

    const DWORD rate = fields.format.Format.nSamplesPerSec;
    KV_LOG(name,
           request.render ? "output hnsMinDuration:%d, ms_dwPreferred:%d"
                          : "input hnsMinDuration:%d, ms_dwPreferred:%d",
           AsInt(minimumPeriod), static_cast<int>(request.preferredMs));
    REFERENCE_TIME duration = RequestedDuration(minimumPeriod, request.preferredMs, 0);
    if (request.render) {
        KV_LOG(name, "duration:%d m_InputMinTime:%d", AsInt(duration), AsInt(request.floor));
    } else {
        const REFERENCE_TIME otherDuration =
            rate ? static_cast<REFERENCE_TIME>(request.otherBufferFrames) * 10000000 / rate : 0;
        KV_LOG(name, "duration:%d m_OutputMinTime:%d,m_OutputBufferSizeDur=%d", AsInt(duration),
               AsInt(request.floor), AsInt(otherDuration));
    }
    duration = RequestedDuration(minimumPeriod, request.preferredMs, request.floor);
    KV_LOG(name, "before duration:%d", AsInt(duration));
    KV_LOG(name, "format sr:%d,ch=%d,bit=%d", static_cast<int>(rate),
           fields.format.Format.nChannels, fields.format.Format.wBitsPerSample);

    // Event-driven exclusive streams must ask for a period equal to their duration.
    result =
        InitializeExclusive(fields.client.Get(), kStreamFlags, duration, duration, fields.format);
    KV_LOG(name,
           request.render ? "m_pOutputAudioClient->Initialize hr:%x%s"
                          : "m_pInputAudioClient->Initialize hr:%x%s",
           static_cast<unsigned>(result), kv::log::HresultSuffix(result));
    result = RetryExclusiveInitialize(fields.client.Get(), result, kStreamFlags, duration,
                                      fields.format);

    UINT32 frames = 0;
    if (result == S_OK) {
        fields.acceptedDuration = duration;
        KV_LOG(name, "pAudioClient->Initialize1 hr:%x%s", static_cast<unsigned>(result),
               kv::log::HresultSuffix(result));
    } else {
        KV_LOG(name, "pAudioClient->Initialize1 hr:%x%s", static_cast<unsigned>(result),
               kv::log::HresultSuffix(result));
        if (result == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
            result = fields.client->GetBufferSize(&frames);
            if (FAILED(result)) {
                KV_LOG(name, "pAudioClient->GetBufferSize error:%x%s",
                       static_cast<unsigned>(result), kv::log::HresultSuffix(result));
                return fail();
            }
            KV_LOG(name, "not aligned ,buffer size:%d", static_cast<int>(frames));
            const REFERENCE_TIME aligned = AlignedDuration(frames, rate);
            CDebugLog::Print("m_Latency = %d ,buffer size:%d", static_cast<int>(request.latency),
                             static_cast<int>(frames));
            result = ActivateClient(fields.device.Get(), fields.client);
            if (FAILED(result)) {
                KV_LOG(name, "pDevice->Activate(IID_IAudioClient, CLSCTX_ALL error:%x%s",
                       static_cast<unsigned>(result), kv::log::HresultSuffix(result));
                return fail();
            }
            KV_LOG(name, " aligned duration:%d", AsInt(aligned));
            result = InitializeExclusive(fields.client.Get(), kStreamFlags, aligned, aligned,
                                         fields.format);
            if (FAILED(result)) {
                KV_LOG(name, "pAudioClient->Initialize2 error:%x%s", static_cast<unsigned>(result),
                       kv::log::HresultSuffix(result));
                return fail();
            }
            if (result == S_OK) {
                fields.acceptedDuration = aligned;
            }
        } else if (FAILED(result)) {
            KV_LOG(name, "pAudioClient->Initialize2 error:%x%s", static_cast<unsigned>(result),
                   kv::log::HresultSuffix(result));
            return fail();
        }
    }

    // Without an answer the last count this creation saw stands.
    UINT32 reported = 0;
    fields.bufferFrames = SUCCEEDED(fields.client->GetBufferSize(&reported)) ? reported : frames;
    KV_LOG(name, request.render ? "m_OutputBufferSize=%d end" : "m_InputBufferSize=%d end",
           static_cast<int>(fields.bufferFrames));
}

} // namespace kv::wasapi
