#pragma once

#include "tools/kvhost/sample_format.h"

#include <cstddef>
#include <cstdint>

// The test ramp: on channel c the sample value rises by an odd step (2c + 1)
// per frame and wraps at the type's width. An odd step visits every value
// once per 2^bits frames (1.36 s at 16 bits and 48 kHz, hours at 32 bits),
// so a lost, repeated or altered frame shows anywhere in the stream, across
// the wrap too. The steps make the channels distinct: one channel's ramp read
// on another is no ramp at all, so swapped or repeated channels show. Starts
// are never zero, so the first frame is not taken for silence.
std::uint32_t RampStart(int channel, const SampleFormat& format);
std::uint32_t RampStep(int channel);

// The value of ramp frame `frame` (counted from the first frame the host
// wrote) on `channel`.
std::uint32_t RampValue(int channel, std::uint64_t frame, const SampleFormat& format);

// The inverse: which ramp frame, modulo 2^bits, carries `value` on `channel`.
std::uint32_t RampFrameOf(int channel, std::uint32_t value, const SampleFormat& format);

// A ramp `bits` wide, carried in the top bits of a wider sample type: what
// reaches a narrower type on the other side of a loop (which keeps the top
// bits) is then still the whole ramp. `bits` 0 means the type's own width.
SampleFormat RampFormat(const SampleFormat& storage, int bits);

// Writes ramp frames first .. first + frames - 1 of `channel` into a host
// buffer of `format`, `rampBits` wide (0: the type's width).
void FillRamp(const SampleFormat& format, void* buffer, int channel, std::uint64_t first,
              std::size_t frames, int rampBits = 0);
