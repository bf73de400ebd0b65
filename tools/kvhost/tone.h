#pragma once

#include "tools/kvhost/sample_format.h"

#include <cstddef>
#include <cstdint>

// A sine for listening tests, at `level` of full scale (0 < level <= 1).
// Its phase is computed from the frame number, so it stays continuous across
// buffers and does not drift over long runs.
struct Tone {
    double frequency = 1000.0;
    double sampleRate = 48000.0;
    double level = 0.1; // -20 dBFS: audible, and gentle on speakers

    std::uint32_t Value(std::uint64_t frame, const SampleFormat& format) const;
};

void FillTone(const Tone& tone, const SampleFormat& format, void* buffer, std::uint64_t first,
              std::size_t frames);
