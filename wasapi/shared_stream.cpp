#include "wasapi/shared_stream.h"

#include "wasapi/exclusive_stream.h"

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kv::wasapi {

bool ExclusiveRefused(HRESULT result) {
    return result == AUDCLNT_E_DEVICE_IN_USE || result == AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED ||
           result == AUDCLNT_E_UNSUPPORTED_FORMAT;
}

bool ReadMixFormat(const WAVEFORMATEX* mix, WAVEFORMATEXTENSIBLE& format) {
    std::memset(&format, 0, sizeof(format));
    if (!mix || mix->nChannels == 0 || mix->nSamplesPerSec == 0) {
        return false;
    }
    bool isFloat = false;
    WORD validBits = mix->wBitsPerSample;
    switch (mix->wFormatTag) {
    case WAVE_FORMAT_IEEE_FLOAT:
        isFloat = true;
        break;
    case WAVE_FORMAT_PCM:
        break;
    case WAVE_FORMAT_EXTENSIBLE: {
        if (mix->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            return false;
        }
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
        if (IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
            isFloat = true;
        } else if (!IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) {
            return false;
        }
        if (extensible->Samples.wValidBitsPerSample != 0) {
            validBits = extensible->Samples.wValidBitsPerSample;
        }
        format.dwChannelMask = extensible->dwChannelMask;
        break;
    }
    default:
        return false;
    }
    const WORD container = mix->wBitsPerSample;
    const bool carried = isFloat
                             ? container == 32 && validBits == 32
                             : (container == 16 || container == 24 || container == 32) &&
                                   validBits <= container && validBits % 8 == 0 && validBits >= 16;
    if (!carried || mix->nBlockAlign != container / 8 * mix->nChannels) {
        return false;
    }
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = mix->nChannels;
    format.Format.nSamplesPerSec = mix->nSamplesPerSec;
    format.Format.wBitsPerSample = container;
    format.Format.nBlockAlign = mix->nBlockAlign;
    format.Format.nAvgBytesPerSec = mix->nBlockAlign * mix->nSamplesPerSec;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = validBits;
    if (format.dwChannelMask == 0) {
        format.dwChannelMask = mix->nChannels >= 32 ? 0xFFFFFFFFu : (1u << mix->nChannels) - 1u;
    }
    format.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return true;
}

HRESULT ProbeSharedClient(IMMDevice* device, kv::ComPtr<IAudioClient>& client,
                          SharedStream& stream) {
    stream = SharedStream{};
    HRESULT result = ActivateClient(device, client);
    if (FAILED(result)) {
        return result;
    }
    kv::CoTaskMemPtr<WAVEFORMATEX> mix;
    result = client->GetMixFormat(mix.Receive());
    if (SUCCEEDED(result) && !ReadMixFormat(mix.Get(), stream.format)) {
        result = AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    if (SUCCEEDED(result)) {
        result = client->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    }
    // A period of a microsecond or of more than a second is no engine's.
    if (SUCCEEDED(result) && (defaultPeriod < 10 || defaultPeriod > 10000000)) {
        result = AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    if (FAILED(result)) {
        client.Reset();
        return result;
    }
    const auto rate = static_cast<std::uint64_t>(stream.format.Format.nSamplesPerSec);
    stream.periodFrames = static_cast<UINT32>(std::max<std::uint64_t>(
        1, (static_cast<std::uint64_t>(defaultPeriod) * rate + 5000000) / 10000000));
    return S_OK;
}

UINT32 SharedHalfFrames(UINT32 periodFrames, DWORD rate, DWORD preferredMs) {
    if (periodFrames == 0) {
        return 0;
    }
    // At most a second: the stored preference is anybody's number.
    const std::uint64_t preferred =
        std::min<std::uint64_t>(std::uint64_t{preferredMs} * rate / 1000, rate);
    const std::uint64_t periods =
        std::max<std::uint64_t>(1, (preferred + periodFrames / 2) / periodFrames);
    return static_cast<UINT32>(periods * periodFrames);
}

HRESULT InitializeSharedClient(kv::ComPtr<IAudioClient>& client, UINT32 halfFrames,
                               SharedStream& stream) {
    const DWORD rate = stream.format.Format.nSamplesPerSec;
    if (!client || rate == 0 || halfFrames == 0) {
        client.Reset();
        return E_INVALIDARG;
    }
    const REFERENCE_TIME duration = AlignedDuration(halfFrames * 3, rate);
    HRESULT result =
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, 0,
                           reinterpret_cast<const WAVEFORMATEX*>(&stream.format), nullptr);
    if (SUCCEEDED(result)) {
        result = client->GetBufferSize(&stream.bufferFrames);
    }
    // Two halves must fit, or the host's half would never find room.
    if (SUCCEEDED(result) && stream.bufferFrames < halfFrames * 2) {
        result = AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    if (FAILED(result)) {
        client.Reset();
        return result;
    }
    if (FAILED(client->GetStreamLatency(&stream.streamLatency)) || stream.streamLatency < 0) {
        stream.streamLatency = 0;
    }
    return S_OK;
}

} // namespace kv::wasapi
