#pragma once

#include <audioclient.h>

#include <cstdint>

// A stream's latency as IAudioClient::GetStreamLatency reports it, in frames
// at `rate`; 0 when it has none to tell.
inline std::int32_t StreamLatencySamples(IAudioClient* client, DWORD rate) {
    REFERENCE_TIME latency = 0;
    if (!client || FAILED(client->GetStreamLatency(&latency)) || latency <= 0) {
        return 0;
    }
    const long long samples = latency * static_cast<long long>(rate) / 10000000;
    return samples > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(samples);
}
