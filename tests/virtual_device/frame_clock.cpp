#include "tests/virtual_device/frame_clock.h"

#include <algorithm>

namespace kv::vad {
namespace {

constexpr UINT64 kMillion = 1000000;

// floor(a * b / c) and its remainder, for a product wider than 64 bits: the
// product in two halves, then a long division one bit at a time. Every
// quotient asked for here fits in 63 bits.
UINT64 MulDiv(UINT64 a, UINT64 b, UINT64 c, UINT64& remainder) {
    const UINT64 aLo = a & 0xFFFFFFFFu;
    const UINT64 aHi = a >> 32;
    const UINT64 bLo = b & 0xFFFFFFFFu;
    const UINT64 bHi = b >> 32;
    const UINT64 lolo = aLo * bLo;
    const UINT64 lohi = aLo * bHi;
    const UINT64 hilo = aHi * bLo;
    const UINT64 middle = (lolo >> 32) + (lohi & 0xFFFFFFFFu) + (hilo & 0xFFFFFFFFu);
    const UINT64 lo = (middle << 32) | (lolo & 0xFFFFFFFFu);
    const UINT64 hi = aHi * bHi + (lohi >> 32) + (hilo >> 32) + (middle >> 32);
    if (hi == 0) {
        remainder = lo % c;
        return lo / c;
    }
    UINT64 quotient = 0;
    remainder = hi % c;
    for (int bit = 63; bit >= 0; --bit) {
        const bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((lo >> bit) & 1u);
        quotient <<= 1;
        if (carry || remainder >= c) {
            remainder -= c;
            quotient |= 1;
        }
    }
    return quotient;
}

// floor(value * num / den) for either sign of value, with the remainder
// (value * num - floor * den, in [0, den)).
LONGLONG Scale(LONGLONG value, UINT64 num, UINT64 den, UINT64& remainder) {
    if (value >= 0) {
        return static_cast<LONGLONG>(MulDiv(static_cast<UINT64>(value), num, den, remainder));
    }
    const UINT64 magnitude = static_cast<UINT64>(-(value + 1)) + 1;
    const UINT64 down = MulDiv(magnitude, num, den, remainder);
    if (remainder == 0) {
        return -static_cast<LONGLONG>(down);
    }
    remainder = den - remainder;
    return -static_cast<LONGLONG>(down) - 1;
}

LONGLONG Scale(LONGLONG value, UINT64 num, UINT64 den) {
    UINT64 remainder = 0;
    return Scale(value, num, den, remainder);
}

} // namespace

FrameClock::FrameClock(DWORD rate, int ppm, LONGLONG frequency)
    : m_framesPerMillion(static_cast<UINT64>(rate ? rate : 1) *
                         static_cast<UINT64>(static_cast<LONGLONG>(kMillion) +
                                             std::clamp(ppm, -kMaxCrystalPpm, kMaxCrystalPpm))),
      m_countsPerMillion(static_cast<UINT64>(frequency > 0 ? frequency : 1) * kMillion),
      m_ppm(std::clamp(ppm, -kMaxCrystalPpm, kMaxCrystalPpm)) {}

LONGLONG FrameClock::Counts(LONGLONG frames) const {
    return Scale(frames, m_countsPerMillion, m_framesPerMillion);
}

LONGLONG FrameClock::Frames(LONGLONG counts) const {
    return Scale(counts, m_framesPerMillion, m_countsPerMillion);
}

LONGLONG FrameAtFrameOf(const Timeline& to, const Timeline& from, LONGLONG frame) {
    // to's frames since its first: (from.origin - to.origin) counts at to's
    // rate, plus (frame - from.first) of from's frames at the ratio of the
    // rates; each a whole part and a remainder, the remainders' sum deciding
    // one frame more.
    const UINT64 toRate = to.clock.FramesPerMillion();
    const UINT64 counts = to.clock.CountsPerMillion();
    const UINT64 fromRate = from.clock.FramesPerMillion();
    UINT64 originRest = 0;
    UINT64 frameRest = 0;
    const LONGLONG fromOrigin = Scale(from.origin - to.origin, toRate, counts, originRest);
    const LONGLONG fromFrames = Scale(frame - from.first, toRate, fromRate, frameRest);
    const double rests = static_cast<double>(originRest) / static_cast<double>(counts) +
                         static_cast<double>(frameRest) / static_cast<double>(fromRate);
    return to.first + fromOrigin + fromFrames + (rests >= 1.0 ? 1 : 0);
}

} // namespace kv::vad
