#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

// What the default endpoints' host pins accept, distilled for the driver:
// per-configuration rate and depth flags, the render depths on offer, the
// capture stream's channel count and the rates admitted to the host.
struct CheckSupportFormat {
    DWORD m_OutCh[10];
    DWORD m_InCh[10];
    DWORD m_OutSR[10];
    DWORD m_OutBit[10];
    DWORD m_InSR[10];
    DWORD m_InBit[10];
};

struct EndpointProbeResult {
    CheckSupportFormat m_CheckSupportFormat;
    int m_bOutput16Bit;
    int m_bOutput24Bit;
    // Set only when the capture endpoint was probed; the caller keeps its
    // own value otherwise.
    bool inputProbed;
    int m_nInputStreamChannels;
    DWORD m_SupportedSampleRate[16];
};

namespace kv::wasapi {

// Turns one configuration's set-1 mask into rate and depth flags; `out16`
// and `out24` are raised for the depths found (null on the capture side).
void ApplyFormatMask(DWORD mask, DWORD& rateFlags, DWORD& depthFlags, int* out16, int* out24);

// Probes the default render endpoint and, unless `skipCapture`, the default
// capture endpoint. Never fails the caller: what could not be learnt stays 0.
void ProbeEndpoints(IMMDeviceEnumerator* enumerator, bool skipCapture, EndpointProbeResult& result);

} // namespace kv::wasapi
