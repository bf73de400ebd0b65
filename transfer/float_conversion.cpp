#include "transfer/float_conversion.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>

// SSE2 throughout, which every x86-64 processor has: four samples per step,
// and the last few through the same instructions one lane wide, so that a
// sample converts the same wherever it falls in the run.
namespace kv::transfer {
namespace {

constexpr float kToFloat = 1.0f / 2147483648.0f;

// Scaled floats to integers. For 32 bits the top of the range is not a
// float: values from 2^31 up come out of the conversion as 0x80000000 and
// are turned into 0x7FFFFFFF; below -2^31 that is already the right end.
// Narrower ranges clip in floats, where both ends are exact.
__m128i ToInts(__m128 value, __m128 scale, __m128 low, __m128 high, int bits) {
    value = _mm_and_ps(value, _mm_cmpord_ps(value, value));
    __m128 scaled = _mm_mul_ps(value, scale);
    if (bits >= 32) {
        const __m128 over = _mm_cmpge_ps(scaled, scale);
        return _mm_xor_si128(_mm_cvtps_epi32(scaled), _mm_castps_si128(over));
    }
    scaled = _mm_min_ps(_mm_max_ps(scaled, low), high);
    return _mm_sll_epi32(_mm_cvtps_epi32(scaled), _mm_cvtsi32_si128(32 - bits));
}

} // namespace

void IntsToFloats(BYTE* samples, std::size_t count) {
    const __m128 scale = _mm_set1_ps(kToFloat);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        BYTE* p = samples + i * 4;
        const __m128i ints = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_ps(reinterpret_cast<float*>(p), _mm_mul_ps(_mm_cvtepi32_ps(ints), scale));
    }
    for (; i < count; ++i) {
        BYTE* p = samples + i * 4;
        std::int32_t value;
        std::memcpy(&value, p, sizeof(value));
        const float converted = _mm_cvtss_f32(
            _mm_mul_ss(_mm_cvtsi32_ss(_mm_setzero_ps(), value), _mm_set_ss(kToFloat)));
        std::memcpy(p, &converted, sizeof(converted));
    }
}

void FloatsToInts(const BYTE* floats, std::int32_t* ints, std::size_t count, int bits) {
    bits = bits < 16 ? 16 : bits > 32 ? 32 : bits;
    const float range = static_cast<float>(1ull << (bits - 1));
    const __m128 scale = _mm_set1_ps(range);
    const __m128 low = _mm_set1_ps(-range);
    const __m128 high = _mm_set1_ps(range - 1.0f);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 value = _mm_loadu_ps(reinterpret_cast<const float*>(floats + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ints + i),
                         ToInts(value, scale, low, high, bits));
    }
    for (; i < count; ++i) {
        float value;
        std::memcpy(&value, floats + i * 4, sizeof(value));
        ints[i] = _mm_cvtsi128_si32(ToInts(_mm_set1_ps(value), scale, low, high, bits));
    }
}

void IntsToFloatsScalar(BYTE* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        BYTE* p = samples + i * 4;
        std::int32_t value;
        std::memcpy(&value, p, sizeof(value));
        // The scale is a power of two: only the conversion rounds.
        const float converted = static_cast<float>(value) * kToFloat;
        std::memcpy(p, &converted, sizeof(converted));
    }
}

void FloatsToIntsScalar(const BYTE* floats, std::int32_t* ints, std::size_t count, int bits) {
    bits = bits < 16 ? 16 : bits > 32 ? 32 : bits;
    const float range = static_cast<float>(1ull << (bits - 1));
    // The largest integer, which is a float below 32 bits; at 32 the largest
    // float under 2^31 is an integer, and everything from 2^31 up clips.
    const float top = bits >= 32 ? range : range - 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, floats + i * 4, sizeof(value));
        if (std::isnan(value)) {
            value = 0.0f;
        }
        const float scaled = value * range;
        std::uint32_t result;
        if (scaled >= top) {
            result = static_cast<std::uint32_t>(static_cast<std::int64_t>(range) - 1);
        } else if (scaled <= -range) {
            result = static_cast<std::uint32_t>(-static_cast<std::int64_t>(range));
        } else {
            // Nearest, ties to even: the processor's default rounding, as
            // the vector conversion uses it.
            result = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::nearbyint(scaled)));
        }
        ints[i] = static_cast<std::int32_t>(result << (32 - bits));
    }
}

} // namespace kv::transfer
