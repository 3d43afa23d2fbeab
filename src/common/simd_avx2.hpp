// Vec8: eight single-precision lanes on AVX2, lane 0 first in memory; only
// files compiled for the avx2 flavour (-mavx2, never -mfma) include it,
// through simd.hpp.
//
// An 8-lane kernel runs, in each lane, exactly the operations the 4-lane
// kernel runs in its lanes, in the same order: lanes 0-3 and 4-7 are two
// neighbouring 4-lane steps done at once.  Multiplications and additions
// stay separate instructions (no FMA), so the bits are those of every other
// flavour.  load8/store8 need 32-byte aligned addresses.
#pragma once

#include <immintrin.h>

#define ZENTROVA_SIMD_AVX2 1

namespace zentrova::simd {
inline namespace ZENTROVA_FLAVOUR {

struct Vec8 {
    __m256 v;
};

inline Vec8 load8(const float* p) { return {_mm256_load_ps(p)}; }
inline void store8(float* p, Vec8 a) { _mm256_store_ps(p, a.v); }
inline Vec8 load8_unaligned(const float* p) { return {_mm256_loadu_ps(p)}; }
inline void store8_unaligned(float* p, Vec8 a) { _mm256_storeu_ps(p, a.v); }
inline Vec8 splat8(float x) { return {_mm256_set1_ps(x)}; }
inline Vec8 operator+(Vec8 a, Vec8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline Vec8 operator-(Vec8 a, Vec8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline Vec8 operator*(Vec8 a, Vec8 b) { return {_mm256_mul_ps(a.v, b.v)}; }

// Lanes 0-3 from `low`, lanes 4-7 from `high`.
inline Vec8 join(Vec4 low, Vec4 high) { return {_mm256_set_m128(high.v, low.v)}; }
inline Vec4 low_half(Vec8 a) { return {_mm256_castps256_ps128(a.v)}; }
inline Vec4 high_half(Vec8 a) { return {_mm256_extractf128_ps(a.v, 1)}; }

template <>
inline constexpr int lanes_of<Vec8> = 8;
template <>
inline Vec8 load<Vec8>(const float* p) { return load8(p); }
template <>
inline Vec8 load_unaligned<Vec8>(const float* p) { return load8_unaligned(p); }
template <>
inline Vec8 splat<Vec8>(float x) { return splat8(x); }
// Loaded pair by pair: the processor's gather instructions are slower.
inline void gather_pairs(const float* base, const std::int32_t* at, Vec8& re, Vec8& im) {
    const auto pair = [base](std::int32_t offset) {
        return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + offset)));
    };
    const auto two = [&pair](std::int32_t first, std::int32_t second) {
        return _mm_movelh_ps(pair(first), pair(second));
    };
    // Pairs 0, 1 | 4, 5 and 2, 3 | 6, 7: the shuffles' halves take the even and odd floats of both.
    const __m256 low = _mm256_set_m128(two(at[4], at[5]), two(at[0], at[1]));
    const __m256 high = _mm256_set_m128(two(at[6], at[7]), two(at[2], at[3]));
    re.v = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    im.v = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void store(float* p, Vec8 a) { store8(p, a); }
inline void store_unaligned(float* p, Vec8 a) { store8_unaligned(p, a); }
inline Vec8 sqrt_of(Vec8 a) { return {_mm256_sqrt_ps(a.v)}; }

}  // namespace ZENTROVA_FLAVOUR
}  // namespace zentrova::simd
