/*
 * Interleaves 32-bit samples of four or eight channels into device frames, four frames per step.
 * Both entry points run one template, which transposes groups of four channels and reports how
 * many frames it wrote, so that up to three frames are left to the caller. Built without SSE2, the
 * same entry points return 0 and leave every frame to the caller.
 */
#include "transfer/sample_transfer_sse2.h"

#include <cstddef>

#if KV_TRANSFER_SSE2
#include <emmintrin.h>
#endif

namespace kv::transfer::sse2 {

#if KV_TRANSFER_SSE2

namespace {

__m128i Load(const BYTE* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void Store(BYTE* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// kChannels must be a multiple of four, since each group reads sources[first] to sources[first +
// 3]. With 10 frames it makes two blocks and returns 8; below 4 frames it touches nothing.
template <std::size_t kChannels>
UINT32 Interleave(const BYTE* const* sources, BYTE* device, UINT32 frames) {
    constexpr std::size_t kFrameBytes = kChannels * 4;
    const std::size_t blocks = frames / 4;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t offset = block * 16;
        BYTE* out = device + block * 4 * kFrameBytes;
        // Four frames of channels [first, first + 4): a, b, c, d hold four
        // samples of one channel each; the transpose gives one frame each.
        for (std::size_t first = 0; first < kChannels; first += 4) {
            const __m128i a = Load(sources[first] + offset);
            const __m128i b = Load(sources[first + 1] + offset);
            const __m128i c = Load(sources[first + 2] + offset);
            const __m128i d = Load(sources[first + 3] + offset);
            // With a = a0 a1 a2 a3 and so on, ab01 is a0 b0 a1 b1 and cd01 is c0 d0 c1 d1; joining
            // their low halves gives frame 0, a0 b0 c0 d0, and their high halves frame 1.
            const __m128i ab01 = _mm_unpacklo_epi32(a, b);
            const __m128i cd01 = _mm_unpacklo_epi32(c, d);
            const __m128i ab23 = _mm_unpackhi_epi32(a, b);
            const __m128i cd23 = _mm_unpackhi_epi32(c, d);
            BYTE* frame = out + first * 4;
            Store(frame, _mm_unpacklo_epi64(ab01, cd01));
            Store(frame + kFrameBytes, _mm_unpackhi_epi64(ab01, cd01));
            Store(frame + 2 * kFrameBytes, _mm_unpacklo_epi64(ab23, cd23));
            Store(frame + 3 * kFrameBytes, _mm_unpackhi_epi64(ab23, cd23));
        }
    }
    return static_cast<UINT32>(blocks * 4);
}

} // namespace

UINT32 Interleave32x4(const BYTE* const* hostHalves, BYTE* device, UINT32 frames) {
    return Interleave<4>(hostHalves, device, frames);
}

UINT32 Interleave32x8(const BYTE* const* hostHalves, BYTE* device, UINT32 frames) {
    return Interleave<8>(hostHalves, device, frames);
}

#else

UINT32 Interleave32x4(const BYTE* const*, BYTE*, UINT32) {
    return 0;
}

UINT32 Interleave32x8(const BYTE* const*, BYTE*, UINT32) {
    return 0;
}

#endif

} // namespace kv::transfer::sse2
