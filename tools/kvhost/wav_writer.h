#pragma once

#include "tools/kvhost/sample_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A RIFF/WAVE file of integer PCM: the plain 16-byte format chunk for 16-bit
// mono and stereo, WAVE_FORMAT_EXTENSIBLE otherwise, as readers expect for
// wider samples and more channels.
struct WavLayout {
    int channels = 0;
    std::uint32_t sampleRate = 0;
    SampleFormat format;
};

// The file's bytes: header, the channels interleaved frame by frame, and the
// pad byte RIFF wants after an odd-sized chunk. `channelData[c]` holds
// `frames` samples of `layout.format`. Empty when the layout is unusable or
// the data would not fit the format's 32-bit sizes.
std::vector<unsigned char>
BuildWav(const WavLayout& layout, const std::vector<const void*>& channelData, std::size_t frames);

// BuildWav, written to `path`; false (with the Win32 error in `error`) when
// the file cannot be written or the layout is unusable.
bool WriteWavFile(const std::string& path, const WavLayout& layout,
                  const std::vector<const void*>& channelData, std::size_t frames,
                  unsigned long& error);
