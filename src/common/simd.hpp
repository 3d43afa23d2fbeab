// Vec4: four single-precision lanes, lane 0 first in memory.
//
// One back-end is chosen at compile time: SSE2 on x86-64, NEON on aarch64,
// otherwise (or with ZENTROVA_FORCE_SCALAR) a plain struct of four floats.
// Kernels are written once against the functions below; every operation
// acts lane by lane unless its comment says otherwise.  load4/store4 need
// 16-byte aligned addresses.  Arithmetic is IEEE single precision in every
// back-end (no fused multiply-add), so all back-ends give the same bits.
//
// The kernel files are compiled once per vector flavour (scalar, sse2, avx2
// or neon: the back-end plus the instruction set the file is compiled for),
// and everything here lives in a namespace named after the flavour, so that
// no inline function compiled for AVX2 can stand in for a baseline one when
// the linker merges duplicates.  ZENTROVA_FLAVOUR names that namespace.
#pragma once

#include <cstdint>

#if !defined(ZENTROVA_FORCE_SCALAR) && (defined(__SSE2__) || defined(_M_X64))
#define ZENTROVA_SIMD_SSE2 1
#include <emmintrin.h>
#if defined(__AVX2__)
#define ZENTROVA_FLAVOUR avx2
#else
#define ZENTROVA_FLAVOUR sse2
#endif
#elif !defined(ZENTROVA_FORCE_SCALAR) && defined(__aarch64__) && defined(__ARM_NEON)
#define ZENTROVA_SIMD_NEON 1
#define ZENTROVA_FLAVOUR neon
#include <arm_neon.h>
#else
#define ZENTROVA_SIMD_SCALAR 1
#define ZENTROVA_FLAVOUR scalar
#include <cmath>
#endif

namespace zentrova::simd {
inline namespace ZENTROVA_FLAVOUR {

#if defined(ZENTROVA_SIMD_SSE2)

inline constexpr const char* backend_name = "sse2";

struct Vec4 {
    __m128 v;
};

inline Vec4 load4(const float* p) { return {_mm_load_ps(p)}; }
inline void store4(float* p, Vec4 a) { _mm_store_ps(p, a.v); }
inline Vec4 load4_unaligned(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store4_unaligned(float* p, Vec4 a) { _mm_storeu_ps(p, a.v); }
inline Vec4 splat4(float x) { return {_mm_set1_ps(x)}; }
inline Vec4 operator+(Vec4 a, Vec4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline Vec4 operator-(Vec4 a, Vec4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Vec4 operator*(Vec4 a, Vec4 b) { return {_mm_mul_ps(a.v, b.v)}; }
// Correctly rounded, as std::sqrt.
inline Vec4 sqrt4(Vec4 a) { return {_mm_sqrt_ps(a.v)}; }

// (a0, b0, a1, b1) and (a2, b2, a3, b3).
inline Vec4 interleave_low(Vec4 a, Vec4 b) { return {_mm_unpacklo_ps(a.v, b.v)}; }
inline Vec4 interleave_high(Vec4 a, Vec4 b) { return {_mm_unpackhi_ps(a.v, b.v)}; }
// (a0, a2, b0, b2) and (a1, a3, b1, b3): the inverse of the interleave.
inline Vec4 even_lanes(Vec4 a, Vec4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(2, 0, 2, 0))}; }
inline Vec4 odd_lanes(Vec4 a, Vec4 b) { return {_mm_shuffle_ps(a.v, b.v, _MM_SHUFFLE(3, 1, 3, 1))}; }
// (a0, b3, b2, b1): lane 0 of a, then the upper lanes of b downwards.
inline Vec4 lane0_then_reversed_high(Vec4 a, Vec4 b) {
    const __m128 joined = _mm_move_ss(b.v, a.v);
    return {_mm_shuffle_ps(joined, joined, _MM_SHUFFLE(1, 2, 3, 0))};
}

// (x, a1, a2, a3).
inline Vec4 with_lane0(Vec4 a, float x) { return {_mm_move_ss(a.v, _mm_set_ss(x))}; }

// The pairs at base + at[0] .. base + at[3] (8-byte aligned): their first
// floats in re, their second ones in im.
inline void gather_pairs4(const float* base, const std::int32_t* at, Vec4& re, Vec4& im) {
    const auto pair = [base](std::int32_t offset) {
        return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base + offset)));
    };
    const __m128 p01 = _mm_movelh_ps(pair(at[0]), pair(at[1]));
    const __m128 p23 = _mm_movelh_ps(pair(at[2]), pair(at[3]));
    re.v = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
    im.v = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void transpose4(Vec4& r0, Vec4& r1, Vec4& r2, Vec4& r3) { _MM_TRANSPOSE4_PS(r0.v, r1.v, r2.v, r3.v); }

#elif defined(ZENTROVA_SIMD_NEON)

inline constexpr const char* backend_name = "neon";

struct Vec4 {
    float32x4_t v;
};

inline Vec4 load4(const float* p) { return {vld1q_f32(p)}; }
inline void store4(float* p, Vec4 a) { vst1q_f32(p, a.v); }
inline Vec4 load4_unaligned(const float* p) { return {vld1q_f32(p)}; }
inline void store4_unaligned(float* p, Vec4 a) { vst1q_f32(p, a.v); }
inline Vec4 splat4(float x) { return {vdupq_n_f32(x)}; }
inline Vec4 operator+(Vec4 a, Vec4 b) { return {vaddq_f32(a.v, b.v)}; }
inline Vec4 operator-(Vec4 a, Vec4 b) { return {vsubq_f32(a.v, b.v)}; }
inline Vec4 operator*(Vec4 a, Vec4 b) { return {vmulq_f32(a.v, b.v)}; }
inline Vec4 sqrt4(Vec4 a) { return {vsqrtq_f32(a.v)}; }

inline Vec4 interleave_low(Vec4 a, Vec4 b) { return {vzip1q_f32(a.v, b.v)}; }
inline Vec4 interleave_high(Vec4 a, Vec4 b) { return {vzip2q_f32(a.v, b.v)}; }
inline Vec4 even_lanes(Vec4 a, Vec4 b) { return {vuzp1q_f32(a.v, b.v)}; }
inline Vec4 odd_lanes(Vec4 a, Vec4 b) { return {vuzp2q_f32(a.v, b.v)}; }
inline Vec4 lane0_then_reversed_high(Vec4 a, Vec4 b) {
    const float32x4_t pairs_swapped = vrev64q_f32(b.v);                               // b1 b0 b3 b2
    const float32x4_t reversed = vextq_f32(pairs_swapped, pairs_swapped, 2);         // b3 b2 b1 b0
    const float32x4_t a0_last = vextq_f32(a.v, a.v, 1);                               // a1 a2 a3 a0
    return {vextq_f32(a0_last, reversed, 3)};                                         // a0 b3 b2 b1
}

inline Vec4 with_lane0(Vec4 a, float x) { return {vsetq_lane_f32(x, a.v, 0)}; }

inline void gather_pairs4(const float* base, const std::int32_t* at, Vec4& re, Vec4& im) {
    const float32x4_t p01 = vcombine_f32(vld1_f32(base + at[0]), vld1_f32(base + at[1]));
    const float32x4_t p23 = vcombine_f32(vld1_f32(base + at[2]), vld1_f32(base + at[3]));
    re.v = vuzp1q_f32(p01, p23);
    im.v = vuzp2q_f32(p01, p23);
}

inline void transpose4(Vec4& r0, Vec4& r1, Vec4& r2, Vec4& r3) {
    const float32x4x2_t t01 = vtrnq_f32(r0.v, r1.v);
    const float32x4x2_t t23 = vtrnq_f32(r2.v, r3.v);
    r0.v = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
    r1.v = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
    r2.v = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
    r3.v = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
}

#else

inline constexpr const char* backend_name = "scalar";

struct Vec4 {
    float lane[4];
};

inline Vec4 load4(const float* p) { return Vec4{{p[0], p[1], p[2], p[3]}}; }
inline void store4(float* p, Vec4 v) {
    p[0] = v.lane[0];
    p[1] = v.lane[1];
    p[2] = v.lane[2];
    p[3] = v.lane[3];
}
inline Vec4 load4_unaligned(const float* p) { return load4(p); }
inline void store4_unaligned(float* p, Vec4 v) { store4(p, v); }
inline Vec4 splat4(float x) { return Vec4{{x, x, x, x}}; }
inline Vec4 operator+(Vec4 a, Vec4 b) {
    return Vec4{{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1], a.lane[2] + b.lane[2], a.lane[3] + b.lane[3]}};
}
inline Vec4 operator-(Vec4 a, Vec4 b) {
    return Vec4{{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1], a.lane[2] - b.lane[2], a.lane[3] - b.lane[3]}};
}
inline Vec4 operator*(Vec4 a, Vec4 b) {
    return Vec4{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1], a.lane[2] * b.lane[2], a.lane[3] * b.lane[3]}};
}
inline Vec4 sqrt4(Vec4 a) {
    return Vec4{{std::sqrt(a.lane[0]), std::sqrt(a.lane[1]), std::sqrt(a.lane[2]), std::sqrt(a.lane[3])}};
}

inline Vec4 interleave_low(Vec4 a, Vec4 b) { return Vec4{{a.lane[0], b.lane[0], a.lane[1], b.lane[1]}}; }
inline Vec4 interleave_high(Vec4 a, Vec4 b) { return Vec4{{a.lane[2], b.lane[2], a.lane[3], b.lane[3]}}; }
inline Vec4 even_lanes(Vec4 a, Vec4 b) { return Vec4{{a.lane[0], a.lane[2], b.lane[0], b.lane[2]}}; }
inline Vec4 odd_lanes(Vec4 a, Vec4 b) { return Vec4{{a.lane[1], a.lane[3], b.lane[1], b.lane[3]}}; }
inline Vec4 lane0_then_reversed_high(Vec4 a, Vec4 b) { return Vec4{{a.lane[0], b.lane[3], b.lane[2], b.lane[1]}}; }

inline Vec4 with_lane0(Vec4 a, float x) { return Vec4{{x, a.lane[1], a.lane[2], a.lane[3]}}; }

inline void gather_pairs4(const float* base, const std::int32_t* at, Vec4& re, Vec4& im) {
    re = Vec4{{base[at[0]], base[at[1]], base[at[2]], base[at[3]]}};
    im = Vec4{{base[at[0] + 1], base[at[1] + 1], base[at[2] + 1], base[at[3] + 1]}};
}

inline void transpose4(Vec4& r0, Vec4& r1, Vec4& r2, Vec4& r3) {
    const Vec4 c0{{r0.lane[0], r1.lane[0], r2.lane[0], r3.lane[0]}};
    const Vec4 c1{{r0.lane[1], r1.lane[1], r2.lane[1], r3.lane[1]}};
    const Vec4 c2{{r0.lane[2], r1.lane[2], r2.lane[2], r3.lane[2]}};
    const Vec4 c3{{r0.lane[3], r1.lane[3], r2.lane[3], r3.lane[3]}};
    r0 = c0;
    r1 = c1;
    r2 = c2;
    r3 = c3;
}

#endif

// The same operations under one name for every vector type, so that a kernel
// can be written once for four lanes and for eight.
template <class V>
inline constexpr int lanes_of = 4;

template <class V>
V load(const float* p);
template <class V>
V load_unaligned(const float* p);
template <class V>
V splat(float x);

template <>
inline Vec4 load<Vec4>(const float* p) { return load4(p); }
template <>
inline Vec4 load_unaligned<Vec4>(const float* p) { return load4_unaligned(p); }
template <>
inline Vec4 splat<Vec4>(float x) { return splat4(x); }
// Lane l of re and im: the two floats at base + at[l] (8-byte aligned).
inline void gather_pairs(const float* base, const std::int32_t* at, Vec4& re, Vec4& im) {
    gather_pairs4(base, at, re, im);
}
inline void store(float* p, Vec4 a) { store4(p, a); }
inline void store_unaligned(float* p, Vec4 a) { store4_unaligned(p, a); }
inline Vec4 sqrt_of(Vec4 a) { return sqrt4(a); }

}  // namespace ZENTROVA_FLAVOUR
}  // namespace zentrova::simd

#if defined(__AVX2__) && defined(ZENTROVA_SIMD_SSE2)
#include "common/simd_avx2.hpp"
#endif

namespace zentrova::simd {
inline namespace ZENTROVA_FLAVOUR {

// The widest vector of this flavour, which the hot loops run on.
#if defined(ZENTROVA_SIMD_AVX2)
using Widest = Vec8;
#else
using Widest = Vec4;
#endif

}  // namespace ZENTROVA_FLAVOUR
}  // namespace zentrova::simd
