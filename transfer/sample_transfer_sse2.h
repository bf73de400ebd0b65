#pragma once

#include <windows.h>

// SSE2 form of the one copy whose scalar loop compilers leave far below
// memcpy's speed: 32-bit samples of four or eight host channels interleaved
// into device frames, which wants a 4x4 transpose per four frames. Every
// x86-64 processor has SSE2; the i686 compiler does not assume it, and there
// the scalar loop is all there is. Measured against the scalar kernels, the
// two-channel, DSD and capture loops are as fast or faster as the compiler
// vectorises them, so they have no form here.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define KV_TRANSFER_SSE2 1
#else
#define KV_TRANSFER_SSE2 0
#endif

namespace kv::transfer::sse2 {

// Whether this build has the forms below; without it they copy nothing.
constexpr bool kAvailable = KV_TRANSFER_SSE2 != 0;

// Host channels of 4-byte samples into device frames of exactly four
// (eight) 4-byte samples. Handles the leading multiple of four frames and
// returns how many it copied; the caller copies the rest.
UINT32 Interleave32x4(const BYTE* const* hostHalves, BYTE* device, UINT32 frames);
UINT32 Interleave32x8(const BYTE* const* hostHalves, BYTE* device, UINT32 frames);

} // namespace kv::transfer::sse2
