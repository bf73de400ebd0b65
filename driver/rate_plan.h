#pragma once

#include <windows.h>

#include <cstdint>

#include "codec/widget_obj.h"

// What a requested rate asks of the render stream and of the codec. DSD
// travels as 32-bit PCM at 1/32 of its bit rate, so one device sample holds
// 32 DSD bits.
namespace kv::rate {

constexpr DWORD kDsd64 = 2822400;
constexpr DWORD kDsd128 = 5644800;
constexpr DWORD kDsd256 = 11289600;
constexpr DWORD kPcm176400 = 176400;
// Host buffer samples per render frame at DSD rates.
constexpr DWORD kDsdBitsPerFrame = 32;

struct RenderPlan {
    DWORD rate;
    // 0: the driver chooses from what the probe found.
    DWORD bits;
    DWORD mode;
};

constexpr RenderPlan RenderPlanFor(DWORD rate) {
    switch (rate) {
    case kDsd64:
        return {88200, 32, kNonPcmModeDsd64};
    case kDsd128:
        return {176400, 32, kNonPcmModeDsd128};
    case kPcm176400:
        return {176400, 24, kNonPcmMode176400};
    default:
        return {rate, 0, kNonPcmModePcm};
    }
}

// The same for an endpoint that may play no 24-bit samples: the codec's
// 176400 Hz mode wants 24 bits, but such an endpoint would refuse the stream
// the host was just told it can have, so there the driver chooses as at any
// other rate.
constexpr RenderPlan RenderPlanFor(DWORD rate, bool plays24Bit) {
    RenderPlan plan = RenderPlanFor(rate);
    if (plan.bits == 24 && !plays24Bit) {
        plan.bits = 0;
    }
    return plan;
}

// The mode the codec is told before the streams are rebuilt; unlike the
// render plan it knows DSD256.
constexpr DWORD NonPcmModeFor(DWORD rate) {
    switch (rate) {
    case kDsd64:
        return kNonPcmModeDsd64;
    case kDsd128:
        return kNonPcmModeDsd128;
    case kDsd256:
        return kNonPcmModeDsd256;
    case kPcm176400:
        return kNonPcmMode176400;
    default:
        return kNonPcmModePcm;
    }
}

// Whether `mode` puts DSD on the wire.
constexpr bool IsDsdMode(DWORD mode) {
    return mode == kNonPcmModeDsd64 || mode == kNonPcmModeDsd128 || mode == kNonPcmModeDsd256;
}

// The requested rate truncated toward zero; 0 for what has no such value
// (NaN, infinities, negatives, beyond 32 bits), which no table admits.
constexpr DWORD IntegerRate(double rate) {
    if (!(rate >= 0.0 && rate < 4294967296.0)) {
        return 0;
    }
    return static_cast<DWORD>(rate);
}

} // namespace kv::rate
