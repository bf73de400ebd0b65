#pragma once

#include <windows.h>

// SSE2 form of the one copy whose scalar loop compilers leave far below
// memcpy's speed: 32-bit samples of four or eight host channels interleaved
// into device frames, which wants a 4x4 transpose per four frames. Every
// x86-64 processor has SSE2. Measured against the scalar kernels, the
// two-channel, DSD and capture loops are as fast or faster as the compiler
// vectorises them, so they have no form here.
namespace kv::transfer::sse2 {

// Host channels of 4-byte samples into device frames of exactly `channels`
// 4-byte samples. Handles the leading multiple of four frames for 4 or 8
// channels and returns how many it copied (0 for other counts, or without
// SSE2); the caller copies the rest.
UINT32 Interleave32(const BYTE* const* hostHalves, BYTE* device, UINT32 frames, UINT32 channels);

} // namespace kv::transfer::sse2
