#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>

#include "platform/com_ptr.h"
#include "wasapi/format_tables.h"

// Finds out which speaker configurations, rates and depths the host pin of an
// endpoint's audio filter accepts, by walking the endpoint's device topology
// to its Software_IO connector and asking the pin's IKsFormatSupport about a
// fixed matrix of formats. Never opens a stream.
class CAudioDeviceTopology {
public:
    // The probe buffer: a kernel-streaming format header and an extensible
    // wave format, always passed and copied as exactly this many bytes.
    static constexpr UINT kProbeBytes = 104;

    CAudioDeviceTopology() = default;
    CAudioDeviceTopology(const CAudioDeviceTopology&) = delete;
    CAudioDeviceTopology& operator=(const CAudioDeviceTopology&) = delete;

    // Render when the endpoint topology's connector 0 carries data in;
    // unchanged when that cannot be read.
    void InitDataFlow(IMMDevice* endpoint);
    // Binds the endpoint (borrowed, not owned) and runs the first walk.
    // 1 when bound, 0 when the endpoint's id cannot be read.
    int Init(IMMDevice* endpoint);

    static int GetChannelConfigCount() { return kv::wasapi::kSpeakerConfigCount; }
    // What the walk found (each walk asks the pin a few hundred formats, a
    // kernel request each on real hardware, so a bound endpoint is walked
    // once): one bit per speaker configuration accepted at a rate and depth the
    // driver's tables hold.
    DWORD GetSupportChannel();
    // The mask of `set` for configuration `configBit` (or the first non-zero
    // mask of the set for configuration bit 0), from the same walk.
    DWORD GetFormatSupportMask(DWORD configBit, kv::wasapi::FormatFlagSet set);

    bool IsRender() const { return m_bIsRender != 0; }

private:
    struct SupportRecord {
        DWORD configBit;
        DWORD masks[2];
    };

    void GetTopoList();
    void TryGetKsFormatSupport(IPart* part, UINT neighbours);
    void ProbeFormats();
    bool IsAccepted(const void* probe);

    IMMDevice* m_pEndpoint = nullptr;
    int m_bIsRender = 0;
    kv::ComPtr<IKsFormatSupport> m_pFormatSupport;
    SupportRecord m_SupportTable[kv::wasapi::kSpeakerConfigCount] = {};
    DWORD m_dwSupportMask = 0;
    bool m_bWalked = false;
};
