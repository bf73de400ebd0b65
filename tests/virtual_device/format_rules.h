#pragma once

#include "tests/virtual_device/endpoint_config.h"

#include <windows.h>
#include <mmreg.h>

#include <cstddef>

namespace kv::vad {

// A PCM stream format reduced to what the device's rules look at.
struct StreamFormat {
    WORD channels = 0;
    DWORD rate = 0;
    WORD validBits = 0;
    WORD containerBits = 0;
    DWORD channelMask = 0;
    WORD blockAlign = 0;
};

// Reads a WAVEFORMATEX or WAVEFORMATEXTENSIBLE that occupies at most `size`
// bytes; false when it is malformed or not integer PCM.
bool ReadWaveFormat(const WAVEFORMATEX* format, std::size_t size, StreamFormat& out);

bool IsAccepted(const EndpointConfig& config, const StreamFormat& format);

WAVEFORMATEXTENSIBLE MakeExtensible(WORD channels, DWORD rate, WORD validBits, WORD containerBits,
                                    DWORD channelMask);
WAVEFORMATEXTENSIBLE ToExtensible(const StreamFormat& format);

// Frames in a duration, rounded to the nearest frame, as the audio engine
// converts a requested buffer duration.
UINT32 FramesForDuration(REFERENCE_TIME duration, DWORD rate);

} // namespace kv::vad
