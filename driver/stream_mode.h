#pragma once

#include <cstdint>

// A future() selector of this driver's own, for the project's host and its
// tests: which mode the streams run in and what the engine costs. Other
// drivers answer ASE_NotPresent to it, as to any selector they do not know.
constexpr std::int32_t kKorvanGetStreamMode = 0x4B564D31; // "KVM1"

struct KorvanStreamMode {
    // 0: exclusive; 1: shared, other programs mix in; -1: no stream opened.
    std::int32_t shared;
    // Significant bits the device side keeps of a host sample (24 for a
    // float mix, else the host sample's own width).
    std::int32_t deviceBits;
    // What the engine adds for itself, in frames, per direction (0 without
    // the stream or in exclusive mode, where the device period is the
    // latency).
    std::int32_t engineInputLatency;
    std::int32_t engineOutputLatency;
};
