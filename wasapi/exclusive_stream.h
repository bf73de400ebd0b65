#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include "platform/com_ptr.h"

namespace kv::wasapi {

// The fields one direction's creation leaves behind in the driver object.
struct StreamFields {
    kv::ComPtr<IMMDevice>& device;
    kv::ComPtr<IAudioClient>& client;
    WAVEFORMATEXTENSIBLE& format;
    UINT32& bufferFrames;
    REFERENCE_TIME& acceptedDuration;
    // How the last attempt ended: S_OK, or why no client was left.
    HRESULT result = S_OK;
};

struct ClientRequest {
    // The creating function's name, for the log.
    const char* name;
    bool render;
    DWORD preferredMs;
    // The duration the other stream last accepted: this one is no shorter.
    REFERENCE_TIME floor;
    // Only printed.
    DWORD latency;
    UINT32 otherBufferFrames;
};

// Finds the default endpoint of `flow` (console role) after checking that
// the direction has active endpoints at all. False, silently, when not.
bool FindDefaultEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow,
                         kv::ComPtr<IMMDevice>& device);

// The first duration asked for: the longest of the device's minimum period,
// the preferred milliseconds and the other stream's duration. 64-bit, so no
// stored preference can overflow it.
REFERENCE_TIME RequestedDuration(REFERENCE_TIME minimumPeriod, DWORD preferredMs,
                                 REFERENCE_TIME floor);

// The duration that holds exactly the aligned frame count a device proposed,
// rounded up in 100-ns units the way the device computed it.
REFERENCE_TIME AlignedDuration(UINT32 frames, DWORD rate);

// Activates a fresh client on `device` into `client`, which is emptied
// first; on failure (or no client) it stays empty and the failure is
// returned.
HRESULT ActivateClient(IMMDevice* device, kv::ComPtr<IAudioClient>& client);

// One exclusive Initialize with the caller's flags, duration and period.
HRESULT InitializeExclusive(IAudioClient* client, DWORD streamFlags, REFERENCE_TIME duration,
                            REFERENCE_TIME periodicity, const WAVEFORMATEXTENSIBLE& format);

// The one second chance after a first exclusive Initialize: a device period
// the device refuses is retried at its own minimum period, a buffer size it
// refuses at 10 ms, each on the same client with equal duration and period
// and the same flags. Any other first result comes back as it is.
// `duration` ends as what the last attempt asked for.
HRESULT RetryExclusiveInitialize(IAudioClient* client, HRESULT first, DWORD streamFlags,
                                 REFERENCE_TIME& duration, const WAVEFORMATEXTENSIBLE& format);

// Activates a client on `fields.device` and initialises it in exclusive,
// event-driven mode with `fields.format`, surviving the buffer-size
// complaints a device may make. On any failure after activation the client
// is released, so no half-made stream is left behind.
void OpenExclusiveClient(const ClientRequest& request, StreamFields& fields);

} // namespace kv::wasapi
