#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <cstdint>

#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "wasapi/endpoint_probe.h"

// What init opens and decides about the system's audio: the endpoints, the
// clients on them, their formats and frame counts, shared or exclusive, and
// the rates the host may choose. Host calls change it under the driver's
// host-call lock; a streaming thread only reads it, and none runs while it
// changes.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool HasStream() const { return outputClient || inputClient; }
    // The larger of the two directions' half frame counts.
    UINT32 LargerHalfFrames() const {
        return outputHalfFrames > inputHalfFrames ? outputHalfFrames : inputHalfFrames;
    }
    // What the default endpoints accept: the render depths, the capture
    // channel count (when `probeCapture`) and the rates the host may choose.
    void ProbeEndpoints(bool probeCapture);
    // Both directions' clients and endpoints go, and their frame counts.
    void Close();
    // The render client goes, its endpoint stays: nothing then holds the
    // endpoint exclusively.
    void ReleaseRenderClient();
    // Replaces whatever exclusive streams there are with shared ones at the
    // mix format, each half a whole number of engine periods near
    // `preferredMs`; capture only when `recordsInput`. The mix rate is then
    // the only supported rate. False (and no streams) when no shared stream
    // opens.
    bool OpenShared(DWORD preferredMs, bool recordsInput);
    // Whether `setting` (a kSharedMode value) and what the exclusive attempts
    // found call for shared streams.
    bool SharedModeWanted(DWORD setting) const;
    // Re-creates the capture stream (and, where its alignment carries it past
    // the render stream, the render stream) until both count the same
    // frames, or a device refuses. `latency` is only logged.
    void MatchFrameCounts(DWORD latency);
    // Opens the streams again for `frames` a period at `rate` where they run
    // another count; true when every stream now runs exactly that many.
    bool HoldFrames(UINT32 frames, DWORD rate, DWORD latency);

    // The enumerator is the driver object's own: a second driver object in
    // the process must not replace or release it.
    kv::ComPtr<IMMDeviceEnumerator> enumerator;
    kv::ComPtr<IMMDevice> outputDevice;
    kv::ComPtr<IMMDevice> inputDevice;
    // A shared client's event, registered once after Initialize: some
    // engines take SetEventHandle only once per client, so every streaming
    // thread waits on a handle of this one. Declared before the clients,
    // so that no client outlives its event.
    kv::UniqueHandle sharedRenderEvent;
    kv::UniqueHandle sharedCaptureEvent;
    kv::ComPtr<IAudioClient> outputClient;
    kv::ComPtr<IAudioClient> inputClient;
    WAVEFORMATEXTENSIBLE outputFormat = {};
    WAVEFORMATEXTENSIBLE inputFormat = {};
    // The device frames one host half moves in each direction, 0 without a
    // stream: an exclusive stream's buffer (one period), or in shared mode
    // a whole number of engine periods.
    UINT32 outputHalfFrames = 0;
    UINT32 inputHalfFrames = 0;
    // The duration each direction's stream was accepted with: the other
    // direction's floor.
    REFERENCE_TIME outputMinTime = 0;
    REFERENCE_TIME inputMinTime = 0;
    // The preference the last stream was made with: the panel shows the
    // streams' own size for it, not the arithmetic.
    DWORD streamPreferredMs = 0;
    // What the endpoint probe found.
    CheckSupportFormat checkSupportFormat = {};
    // The capture stream's channel count, as the probe found it; apart from
    // the host's input buffers' count.
    std::int32_t inputStreamChannels = 2;
    DWORD supportedSampleRate[16] = {};
    int output16Bit = 0;
    int output24Bit = 0;
    // The default render endpoint's name names a supported device.
    bool makerRenderEndpoint = false;
    // Why the last exclusive attempt of each direction left no client
    // (S_OK when it made one, or was not made).
    HRESULT outputExclusiveResult = S_OK;
    HRESULT inputExclusiveResult = S_OK;
    // Shared mode: both streams at the mix format, each host half a whole
    // number of engine periods.
    bool shared = false;
    UINT32 sharedPeriodFrames = 0;
    UINT32 sharedRenderBufferFrames = 0;
    REFERENCE_TIME sharedOutputLatency = 0;
    REFERENCE_TIME sharedInputLatency = 0;
};
