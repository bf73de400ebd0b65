/*
 * Rounds buffer sizes up to an endpoint's alignment and fills in the two stock endpoints. Align
 * turns its rule into a step in frames and rounds up to that; the stock endpoints set only what
 * differs from EndpointConfig's initialisers.
 */
#include "tests/virtual_device/endpoint_config.h"

namespace kv::vad {
namespace {

UINT32 Gcd(UINT32 a, UINT32 b) {
    while (b != 0) {
        const UINT32 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

UINT32 Alignment::Align(UINT32 frames, UINT32 blockAlign) const {
    UINT32 step = 1;
    switch (m_kind) {
    case Kind::None:
        return frames;
    case Kind::Frames:
        step = m_multiple;
        break;
    // For 128 bytes and 6-byte frames the Gcd is 2 and the step 64 frames (384 bytes); plain
    // division would give 21 frames, only 126 bytes.
    case Kind::Bytes:
        // Frames whose byte count is a multiple of m_multiple.
        step = blockAlign ? m_multiple / Gcd(m_multiple, blockAlign) : 1;
        break;
    }
    // Computed in 64 bits because adding step - 1 could wrap. Results too large for UINT32 are
    // capped.
    const UINT64 aligned = (static_cast<UINT64>(frames) + step - 1) / step * step;
    return aligned > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(aligned);
}

EndpointConfig EndpointConfig::DefaultRender() {
    EndpointConfig config;
    config.friendlyName = L"Speakers (Korvan Virtual HD Audio)";
    config.id = L"{0.0.0.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d001}";
    config.topology = TopologyGraph::Render();
    return config;
}

EndpointConfig EndpointConfig::DefaultCapture() {
    EndpointConfig config;
    config.friendlyName = L"Microphone (Korvan Virtual HD Audio)";
    config.id = L"{0.0.1.00000000}.{6b3c2a10-7d1e-4f35-9c41-4b56a0e1d002}";
    config.widths = {{16, 16}};
    config.channelMasks = {0x3, 0xF};
    config.topology = TopologyGraph::Capture();
    return config;
}

} // namespace kv::vad
