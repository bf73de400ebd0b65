#include "wasapi/endpoint_probe.h"

#include "platform/com_ptr.h"
#include "log/log_macro.h"
#include "wasapi/audio_device_topology.h"
#include "wasapi/format_tables.h"

#include <cstring>

namespace kv::wasapi {
namespace {

constexpr const char* kName = "KorvanASIO2::CheckSupportedSampleRate";

// One endpoint's prober, bound and walked once.
struct BoundProber {
    CAudioDeviceTopology topology;
    int count = 0;
    DWORD support = 0;

    explicit BoundProber(IMMDevice* endpoint) {
        topology.InitDataFlow(endpoint);
        topology.Init(endpoint);
        count = CAudioDeviceTopology::GetChannelConfigCount();
        support = topology.GetSupportChannel();
    }
};

void ProbeOutput(IMMDevice* render, EndpointProbeResult& result) {
    BoundProber prober(render);
    CheckSupportFormat& formats = result.m_CheckSupportFormat;
    KV_LOG(kName, "GetSupportChannel=%x", static_cast<unsigned>(prober.support));
    for (int i = 0; i < prober.count; ++i) {
        const DWORD bit = 1u << i;
        KV_LOG(kName, "check output %x", i);
        if (!(prober.support & bit)) {
            continue;
        }
        KV_LOG(kName, "chmask=%x", static_cast<unsigned>(bit));
        const DWORD mask = prober.topology.GetFormatSupportMask(bit, eFormatFlagSet1);
        KV_LOG(kName, "eFormatFlagSet1 dwMask=%x", static_cast<unsigned>(mask));
        KV_LOG(kName, "dwMask=%x", static_cast<unsigned>(mask));
        formats.m_OutCh[i] = kSpeakerConfigs[i].channels;
        KV_LOG(kName, "m_CheckSupportFormat.m_OutCh[%d]=%d", i,
               static_cast<int>(formats.m_OutCh[i]));
        ApplyFormatMask(mask, formats.m_OutSR[i], formats.m_OutBit[i], &result.m_bOutput16Bit,
                        &result.m_bOutput24Bit);
        KV_LOG(kName, "m_CheckSupportFormat.m_OutSR[%d]=%x", i,
               static_cast<unsigned>(formats.m_OutSR[i]));
        KV_LOG(kName, "m_CheckSupportFormat.m_OutBit[%d]=%x", i,
               static_cast<unsigned>(formats.m_OutBit[i]));
    }
}

// The capture side's support mask.
DWORD ProbeInput(IMMDevice* capture, EndpointProbeResult& result) {
    BoundProber prober(capture);
    CheckSupportFormat& formats = result.m_CheckSupportFormat;
    // Quadraphonic is taken only when it is the one configuration offered.
    result.inputProbed = true;
    result.m_nInputStreamChannels = prober.support == 4 ? 4 : 2;
    KV_LOG(kName, "Input GetSupportChannel=%d,%d", static_cast<int>(prober.support),
           result.m_nInputStreamChannels);
    for (int i = 0; i < prober.count; ++i) {
        const DWORD bit = 1u << i;
        if (!(prober.support & bit)) {
            continue;
        }
        const DWORD mask = prober.topology.GetFormatSupportMask(bit, eFormatFlagSet1);
        KV_LOG(kName, "eFormatFlagSet1 dwMask=%x", static_cast<unsigned>(mask));
        formats.m_InCh[i] = kSpeakerConfigs[i].channels;
        KV_LOG(kName, "m_CheckSupportFormat.m_InCh[%d]=%d", i, static_cast<int>(formats.m_InCh[i]));
        ApplyFormatMask(mask, formats.m_InSR[i], formats.m_InBit[i], nullptr, nullptr);
        KV_LOG(kName, "m_CheckSupportFormat.m_InSR[%d]=%x", i,
               static_cast<unsigned>(formats.m_InSR[i]));
        KV_LOG(kName, "m_CheckSupportFormat.m_InBit[%d]=%x", i,
               static_cast<unsigned>(formats.m_InBit[i]));
    }
    return prober.support;
}

} // namespace

void ApplyFormatMask(DWORD mask, DWORD& rateFlags, DWORD& depthFlags, int* out16, int* out24) {
    for (const MaskBitMeaning& meaning : kMaskBitMeanings) {
        if (!(mask & (1u << meaning.maskBit))) {
            continue;
        }
        rateFlags |= meaning.rateFlag;
        depthFlags |= meaning.depthFlag;
        int* depth = meaning.depthFlag == kDepth16 ? out16 : out24;
        if (depth) {
            *depth = 1;
        }
    }
}

void ProbeEndpoints(IMMDeviceEnumerator* enumerator, bool skipCapture,
                    EndpointProbeResult& result) {
    KV_LOG(kName);
    std::memset(&result.m_CheckSupportFormat, 0, sizeof(result.m_CheckSupportFormat));
    result.m_bOutput16Bit = 0;
    result.m_bOutput24Bit = 0;
    result.inputProbed = false;
    if (!enumerator) {
        return;
    }
    {
        ComPtr<IMMDeviceCollection> all;
        const HRESULT listed =
            enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.Receive());
        if (FAILED(listed) || !all) {
            KV_LOG(kName, "EnumAudioEndpoints=%x", static_cast<unsigned>(listed));
            return;
        }
        UINT count = 0;
        if (FAILED(all->GetCount(&count))) {
            return;
        }
    }
    ComPtr<IMMDevice> render;
    HRESULT found = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, render.Receive());
    if (FAILED(found) || !render) {
        KV_LOG(kName, "GetDefaultAudioEndpoint render=%x", static_cast<unsigned>(found));
        return;
    }
    ComPtr<IMMDevice> capture;
    if (!skipCapture) {
        found = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, capture.Receive());
        if (FAILED(found) || !capture) {
            // Without a capture endpoint the render side still decides the
            // rates, as it does for hosts that never record.
            KV_LOG(kName, "GetDefaultAudioEndpoint capture=%x", static_cast<unsigned>(found));
            capture.Reset();
        }
    }

    ProbeOutput(render.Get(), result);
    DWORD rates = result.m_CheckSupportFormat.m_OutSR[1];
    if (capture) {
        const DWORD inputSupport = ProbeInput(capture.Get(), result);
        rates &= inputSupport == 4 ? result.m_CheckSupportFormat.m_InSR[2]
                                   : result.m_CheckSupportFormat.m_InSR[1];
    }

    int index = 0;
    for (const RateFlag& rate : kRateFlags) {
        if (rates & rate.flag) {
            result.m_SupportedSampleRate[index] = rate.rate;
            KV_LOG(kName, "m_SupportedSampleRate[%d]=%d", index, static_cast<int>(rate.rate));
            ++index;
        }
    }
}

} // namespace kv::wasapi
