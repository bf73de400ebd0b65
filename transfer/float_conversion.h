#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Conversions between the host's integers and a shared-mode float mix, full
// scale at +-1.0, in runs of samples. The integers are 32 bits wide with the
// host sample's significant bits at the top, as the integer copies leave and
// take them, so one conversion serves every host width. Integers of up to
// 24 significant bits convert exactly both ways.
namespace kv::transfer {

// In place: each 32-bit integer becomes the float of its value over 2^31
// (the nearest float where it has more than 24 significant bits).
void IntsToFloats(BYTE* samples, std::size_t count);

// `count` floats (no alignment promised) to integers of `bits` (16, 24 or
// 32) significant bits at the top of each: scaled by 2^(bits-1), rounded to
// the nearest integer (ties to even), clipped at the integer's ends rather
// than wrapped, and a NaN, never a valid sample, as silence.
void FloatsToInts(const BYTE* floats, std::int32_t* ints, std::size_t count, int bits);

// The same conversions one sample at a time in plain C++, the reference the
// SSE2 forms are held to: equal results for every input, NaN and the ends of
// the range included.
void IntsToFloatsScalar(BYTE* samples, std::size_t count);
void FloatsToIntsScalar(const BYTE* floats, std::int32_t* ints, std::size_t count, int bits);

} // namespace kv::transfer
