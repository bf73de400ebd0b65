#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include "platform/com_ptr.h"

// Event-driven shared-mode streams: the way in when a device or the system
// refuses exclusive mode, or when the user wants other programs to keep
// sounding. The engine mixes every client at its mix format and signals
// once per engine period; a client learns how much room there is from the
// padding.
namespace kv::wasapi {

// True for the answers of an exclusive Initialize that say exclusive mode is
// not to be had on this endpoint (another program holds it, the system or
// the user forbids it, or the device takes no format the driver offers),
// rather than that something broke.
bool ExclusiveRefused(HRESULT result);

// The mix format as an extensible one the copies can carry: 32-bit float,
// or PCM of 16, 24 or 32 bits. False for anything else (the stream then
// stays closed).
bool ReadMixFormat(const WAVEFORMATEX* mix, WAVEFORMATEXTENSIBLE& format);

// One direction of a shared stream: what its client said before and after
// Initialize.
struct SharedStream {
    WAVEFORMATEXTENSIBLE format = {};
    // The engine period, in frames of the mix format.
    UINT32 periodFrames = 0;
    // The stream's buffer, as the engine made it.
    UINT32 bufferFrames = 0;
    // What the engine itself adds, as it reports it.
    REFERENCE_TIME streamLatency = 0;
};

// A fresh client on `device` with its mix format and engine period read;
// `client` stays empty on failure, which is returned.
HRESULT ProbeSharedClient(IMMDevice* device, kv::ComPtr<IAudioClient>& client,
                          SharedStream& stream);

// The host's half for a shared stream: the preference in whole engine
// periods, the nearest count, at least one.
UINT32 SharedHalfFrames(UINT32 periodFrames, DWORD rate, DWORD preferredMs);

// Initialises a probed client shared and event-driven at its mix format,
// with room for `halfFrames` three times over (two halves queued and one
// being written); fills in the buffer and the latency. The client is
// released on failure.
HRESULT InitializeSharedClient(kv::ComPtr<IAudioClient>& client, UINT32 halfFrames,
                               SharedStream& stream);

} // namespace kv::wasapi
