#pragma once

#include <cstdint>

// The codec IDs an HD Audio function's instance ID carries, as in
// HDAUDIO\FUNC_01&VEN_1111&DEV_2222&SUBSYS_ABCD0123&REV_1000\4&2&0&0001.

namespace kv::codec {

struct CodecIds {
    std::uint16_t wVID;
    std::uint16_t wDID;
    std::uint16_t wSubVID;
    std::uint16_t wSubDID;
};

// At most four hex digits after the first "VEN_", "DEV_" and "SUBSYS_" (the
// subsystem's device half: the four after those, only when all four of its
// vendor half are there), each stopping at the first other character; a
// missing marker gives 0.
CodecIds ParseCodecIds(const wchar_t* instanceId);

} // namespace kv::codec
