// The vectors the FFT kernels are written on, so that one text serves every
// flavour (included by the FFT's *_kernels.cpp files only).
//
// Lane j of a buffer's vector v (floats 4v + j) belongs to lane j's own
// sub-transform.  A complex element is two neighbouring vectors, real parts
// then imaginary parts:
//   SplitComplex   holds them as two 4-lane vectors (every flavour);
//   PackedComplex  holds them in one 8-lane register, real parts in lanes
//                  0-3 and imaginary parts in lanes 4-7 (AVX2): an addition
//                  of two elements is then one instruction instead of two.
// The operations below compute, part by part, exactly the sums, differences
// and products of the 4-lane text, with the same operands in the same order;
// where an operation needs the parts crossed, PackedComplex moves whole
// halves first, which changes no bit.  A difference made as the sum with a
// negated operand is the same IEEE operation, signed zeros included.
//
// Where a pass has two rows or more, AVX2 also puts the same step of two
// neighbouring rows in one 8-lane register (real values, and complex ones as
// Split<Vec8>), and two whole transforms can run side by side the same way
// (PairedLayout): then the arithmetic is the 4-lane text's, vector for
// vector, with no crossing of parts at all.
#pragma once

#include "common/simd.hpp"

namespace zentrova::ZENTROVA_FLAVOUR::fft_vectors {

using simd::Vec4;

template <class V>
struct Split {
    V re;
    V im;
};
using SplitComplex = Split<Vec4>;

template <class V>
inline Split<V> operator+(Split<V> a, Split<V> b) {
    return {a.re + b.re, a.im + b.im};
}
template <class V>
inline Split<V> operator-(Split<V> a, Split<V> b) {
    return {a.re - b.re, a.im - b.im};
}
template <class V>
inline Split<V> operator*(float k, Split<V> z) {
    return {simd::splat<V>(k) * z.re, simd::splat<V>(k) * z.im};
}
// (a.re + b.re, a.im - b.im) and (a.re - b.re, a.im + b.im).
template <class V>
inline Split<V> add_sub(Split<V> a, Split<V> b) {
    return {a.re + b.re, a.im - b.im};
}
template <class V>
inline Split<V> sub_add(Split<V> a, Split<V> b) {
    return {a.re - b.re, a.im + b.im};
}
template <class V>
inline Split<V> swapped(Split<V> z) {
    return {z.im, z.re};
}

// Part p of a and part q of b as one element (Re or Im each).
enum class Part { Re, Im };
template <Part p, Part q, class V>
inline Split<V> pick(Split<V> a, Split<V> b) {
    return {p == Part::Re ? a.re : a.im, q == Part::Re ? b.re : b.im};
}

template <class C>
C load_complex(const float* p);
template <>
inline SplitComplex load_complex<SplitComplex>(const float* p) {
    return {simd::load4(p), simd::load4(p + 4)};
}
inline void store_complex(float* p, SplitComplex z) {
    simd::store4(p, z.re);
    simd::store4(p + 4, z.im);
}
// Four interleaved (re, im) values of the caller's input, split.
template <class C>
C load_interleaved(const float* p);
template <>
inline SplitComplex load_interleaved<SplitComplex>(const float* p) {
    const Vec4 a = simd::load4(p), b = simd::load4(p + 4);
    return {simd::even_lanes(a, b), simd::odd_lanes(a, b)};
}
// The element as four interleaved (re, im) values.
inline void store_interleaved(float* p, SplitComplex z) {
    simd::store4(p, simd::interleave_low(z.re, z.im));
    simd::store4(p + 4, simd::interleave_high(z.re, z.im));
}
template <class C>
C join_parts(Vec4 re, Vec4 im);
template <>
inline SplitComplex join_parts<SplitComplex>(Vec4 re, Vec4 im) {
    return {re, im};
}

// Each part transposed as a 4 x 4 matrix of lanes.
inline void transpose_parts(SplitComplex (&z)[4]) {
    simd::transpose4(z[0].re, z[1].re, z[2].re, z[3].re);
    simd::transpose4(z[0].im, z[1].im, z[2].im, z[3].im);
}
// Lane 0 of each part replaced.
inline SplitComplex with_lane0(SplitComplex z, float re, float im) {
    return {simd::with_lane0(z.re, re), simd::with_lane0(z.im, im)};
}
// Per part (a0, b3, b2, b1).
inline SplitComplex lane0_then_reversed_high(SplitComplex a, SplitComplex b) {
    return {simd::lane0_then_reversed_high(a.re, b.re), simd::lane0_then_reversed_high(a.im, b.im)};
}
// z times the lane twiddles c (floats cs .. cs+3) and s (cs+4 .. cs+7):
// (re c - im s, re s + im c).
inline SplitComplex turned_by(SplitComplex z, const float* cs) {
    const Vec4 c = simd::load4(cs), s = simd::load4(cs + 4);
    return {z.re * c - z.im * s, z.re * s + z.im * c};
}

#if defined(ZENTROVA_SIMD_AVX2)

struct PackedComplex {
    __m256 v;
};

inline __m256 sign_of_high_half() { return _mm256_setr_ps(0, 0, 0, 0, -0.0f, -0.0f, -0.0f, -0.0f); }
inline __m256 sign_of_low_half() { return _mm256_setr_ps(-0.0f, -0.0f, -0.0f, -0.0f, 0, 0, 0, 0); }

inline PackedComplex operator+(PackedComplex a, PackedComplex b) { return {_mm256_add_ps(a.v, b.v)}; }
inline PackedComplex operator-(PackedComplex a, PackedComplex b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline PackedComplex operator*(float k, PackedComplex z) { return {_mm256_mul_ps(_mm256_set1_ps(k), z.v)}; }
inline PackedComplex add_sub(PackedComplex a, PackedComplex b) {
    return {_mm256_add_ps(a.v, _mm256_xor_ps(b.v, sign_of_high_half()))};
}
inline PackedComplex sub_add(PackedComplex a, PackedComplex b) {
    return {_mm256_add_ps(a.v, _mm256_xor_ps(b.v, sign_of_low_half()))};
}
inline PackedComplex swapped(PackedComplex z) { return {_mm256_permute2f128_ps(z.v, z.v, 0x01)}; }

template <Part p, Part q>
inline PackedComplex pick(PackedComplex a, PackedComplex b) {
    if constexpr (p == Part::Re && q == Part::Im) return {_mm256_blend_ps(a.v, b.v, 0xf0)};
    if constexpr (p == Part::Re && q == Part::Re) return {_mm256_permute2f128_ps(a.v, b.v, 0x20)};
    if constexpr (p == Part::Im && q == Part::Im) return {_mm256_permute2f128_ps(a.v, b.v, 0x31)};
    if constexpr (p == Part::Im && q == Part::Re) return {_mm256_permute2f128_ps(a.v, b.v, 0x21)};
}

template <>
inline PackedComplex load_complex<PackedComplex>(const float* p) {
    return {_mm256_loadu_ps(p)};
}
inline void store_complex(float* p, PackedComplex z) { _mm256_storeu_ps(p, z.v); }
template <>
inline PackedComplex load_interleaved<PackedComplex>(const float* p) {
    return {_mm256_permutevar8x32_ps(_mm256_loadu_ps(p), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7))};
}
inline void store_interleaved(float* p, PackedComplex z) {
    _mm256_storeu_ps(p, _mm256_permutevar8x32_ps(z.v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
template <>
inline PackedComplex join_parts<PackedComplex>(Vec4 re, Vec4 im) {
    return {_mm256_set_m128(im.v, re.v)};
}

// The 4 x 4 transposes of both parts at once: the 256-bit shuffles work on
// each half alone, as _MM_TRANSPOSE4_PS does on one.
inline void transpose_parts(PackedComplex (&z)[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(z[0].v, z[1].v), t1 = _mm256_unpacklo_ps(z[2].v, z[3].v);
    const __m256 t2 = _mm256_unpackhi_ps(z[0].v, z[1].v), t3 = _mm256_unpackhi_ps(z[2].v, z[3].v);
    z[0].v = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    z[1].v = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    z[2].v = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    z[3].v = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
inline PackedComplex with_lane0(PackedComplex z, float re, float im) {
    return {_mm256_blend_ps(z.v, _mm256_setr_ps(re, 0, 0, 0, im, 0, 0, 0), 0x11)};
}
inline PackedComplex lane0_then_reversed_high(PackedComplex a, PackedComplex b) {
    return {_mm256_permute_ps(_mm256_blend_ps(b.v, a.v, 0x11), _MM_SHUFFLE(1, 2, 3, 0))};
}
inline PackedComplex turned_by(PackedComplex z, const float* cs) {
    const __m256 c = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(cs));
    const __m256 s = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(cs + 4));
    const PackedComplex times_c{_mm256_mul_ps(z.v, c)};             // (re c, im c)
    const PackedComplex times_s{_mm256_mul_ps(swapped(z).v, s)};    // (im s, re s)
    return sub_add(pick<Part::Re, Part::Im>(times_c, times_s), pick<Part::Re, Part::Im>(times_s, times_c));
}

// Two transforms side by side (PairedLayout): each half of every register
// is one transform's 4-lane vector, and every operation here acts on each
// half exactly as the 4-lane one does on its vector.
using PairedComplex = Split<simd::Vec8>;

inline void transpose_halves(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
inline void transpose_parts(PairedComplex (&z)[4]) {
    transpose_halves(z[0].re.v, z[1].re.v, z[2].re.v, z[3].re.v);
    transpose_halves(z[0].im.v, z[1].im.v, z[2].im.v, z[3].im.v);
}
inline PairedComplex turned_by(PairedComplex z, const float* cs) {
    const simd::Vec8 c{_mm256_broadcast_ps(reinterpret_cast<const __m128*>(cs))};
    const simd::Vec8 s{_mm256_broadcast_ps(reinterpret_cast<const __m128*>(cs + 4))};
    return {z.re * c - z.im * s, z.re * s + z.im * c};
}
inline simd::Vec8 lane0_then_reversed_high(simd::Vec8 a, simd::Vec8 b) {
    return {_mm256_permute_ps(_mm256_blend_ps(b.v, a.v, 0x11), _MM_SHUFFLE(1, 2, 3, 0))};
}
inline PairedComplex lane0_then_reversed_high(PairedComplex a, PairedComplex b) {
    return {lane0_then_reversed_high(a.re, b.re), lane0_then_reversed_high(a.im, b.im)};
}
// Lane 0 of each transform's parts replaced: (re, im) of the first, then of
// the second.
inline PairedComplex with_lane0(PairedComplex z, float re0, float im0, float re1, float im1) {
    return {{_mm256_blend_ps(z.re.v, _mm256_setr_ps(re0, 0, 0, 0, re1, 0, 0, 0), 0x11)},
            {_mm256_blend_ps(z.im.v, _mm256_setr_ps(im0, 0, 0, 0, im1, 0, 0, 0), 0x11)}};
}

using Complex = PackedComplex;

#else

using Complex = SplitComplex;

#endif

// Shared forms, written once on the operations above.

// z times the conjugate of the twiddle (c, s) = (w[0], w[1]):
// (c re + s im, c im - s re).
template <class C>
inline C rotate_back(const float* w, C z) {
    return add_sub(w[0] * z, w[1] * swapped(z));
}

// (a.im - b.im, b.re - a.re).
template <class C>
inline C cross_diff(C a, C b) {
    return pick<Part::Im, Part::Re>(a, b) - pick<Part::Im, Part::Re>(b, a);
}
// (a.re - b.re, b.im - a.im).
template <class C>
inline C conj_diff(C a, C b) {
    return pick<Part::Re, Part::Im>(a, b) - pick<Part::Re, Part::Im>(b, a);
}
// a + i b = (a.re - b.im, a.im + b.re) and a - i b = (a.re + b.im, a.im - b.re).
template <class C>
inline C plus_i(C a, C b) {
    return sub_add(a, swapped(b));
}
template <class C>
inline C minus_i(C a, C b) {
    return add_sub(a, swapped(b));
}

// ------------------------------------------------------------ layouts --
// How the passes read and write.  A layout gives the floats per vector
// index: 4 for one transform, 8 for two transforms side by side (vector v of
// the first at floats 8v .. 8v + 3, of the second at 8v + 4 .. 8v + 7).  Its
// loops hand every step an access tag, whose load and store take the value
// at p and, for a value of two rows, the second row at p + stride floats.

// Real values.
struct OneRow4 {
    using Value = Vec4;
    static Vec4 load(const float* p, std::ptrdiff_t) { return simd::load4(p); }
    static void store(float* p, std::ptrdiff_t, Vec4 v) { simd::store4(p, v); }
};
// Complex elements.
struct SplitRow4 {
    using Value = SplitComplex;
    static SplitComplex load(const float* p, std::ptrdiff_t) { return load_complex<SplitComplex>(p); }
    static SplitComplex load_interleaved(const float* p, std::ptrdiff_t) {
        return fft_vectors::load_interleaved<SplitComplex>(p);
    }
    static void store(float* p, std::ptrdiff_t, SplitComplex z) { store_complex(p, z); }
};

#if defined(ZENTROVA_SIMD_AVX2)
using simd::Vec8;

// Rows k and k + 1 of one transform: the arithmetic on them is the 4-lane
// text's, vector for vector, with no crossing of parts.
struct TwoRows8 {
    using Value = Vec8;
    static Vec8 load(const float* p, std::ptrdiff_t stride) {
        return simd::join(simd::load4(p), simd::load4(p + stride));
    }
    static void store(float* p, std::ptrdiff_t stride, Vec8 v) {
        simd::store4(p, simd::low_half(v));
        simd::store4(p + stride, simd::high_half(v));
    }
};
struct SplitTwoRows8 {
    using Value = Split<Vec8>;
    static Value load(const float* p, std::ptrdiff_t stride) {
        return {TwoRows8::load(p, stride), TwoRows8::load(p + 4, stride)};
    }
    static Value load_interleaved(const float* p, std::ptrdiff_t stride) {
        const SplitComplex first = SplitRow4::load_interleaved(p, stride);
        const SplitComplex second = SplitRow4::load_interleaved(p + stride, stride);
        return {simd::join(first.re, second.re), simd::join(first.im, second.im)};
    }
    static void store(float* p, std::ptrdiff_t stride, Value z) {
        TwoRows8::store(p, stride, z.re);
        TwoRows8::store(p + 4, stride, z.im);
    }
};
// One row of one transform, its parts in one register.
struct PackedRow {
    using Value = PackedComplex;
    static Value load(const float* p, std::ptrdiff_t) { return load_complex<PackedComplex>(p); }
    static Value load_interleaved(const float* p, std::ptrdiff_t) {
        return fft_vectors::load_interleaved<PackedComplex>(p);
    }
    static void store(float* p, std::ptrdiff_t, Value z) { store_complex(p, z); }
};
// One row of two transforms side by side.
struct OneRow8 {
    using Value = Vec8;
    static Vec8 load(const float* p, std::ptrdiff_t) { return simd::load8(p); }
    static void store(float* p, std::ptrdiff_t, Vec8 v) { simd::store8(p, v); }
};
struct SplitRow8 {
    using Value = Split<Vec8>;
    static Value load(const float* p, std::ptrdiff_t) { return {simd::load8(p), simd::load8(p + 8)}; }
    static void store(float* p, std::ptrdiff_t, Value z) {
        simd::store8(p, z.re);
        simd::store8(p + 8, z.im);
    }
};
#endif

// One transform: rows two at a time where the flavour has 8-lane vectors,
// one at a time the rest.
struct SingleLayout {
    static constexpr std::ptrdiff_t floats = 4;

    template <class Step>
    static void for_each_row(std::ptrdiff_t count, Step step) {
        std::ptrdiff_t k = 0;
#if defined(ZENTROVA_SIMD_AVX2)
        for (; k + 2 <= count; k += 2) step(k, TwoRows8{});
#endif
        for (; k < count; ++k) step(k, OneRow4{});
    }

    template <class Step>
    static void for_each_complex_row(std::ptrdiff_t count, Step step) {
        std::ptrdiff_t k = 0;
#if defined(ZENTROVA_SIMD_AVX2)
        for (; k + 2 <= count; k += 2) step(k, SplitTwoRows8{});
        for (; k < count; ++k) step(k, PackedRow{});
#else
        for (; k < count; ++k) step(k, SplitRow4{});
#endif
    }
};

// One transform, one row at a time: for the complex passes, and the real
// passes' long rows, the packed row measured faster than two rows far apart
// in one register.
struct OneRowLayout {
    template <class Step>
    static void for_each_complex_row(std::ptrdiff_t count, Step step) {
#if defined(ZENTROVA_SIMD_AVX2)
        for (std::ptrdiff_t k = 0; k < count; ++k) step(k, PackedRow{});
#else
        for (std::ptrdiff_t k = 0; k < count; ++k) step(k, SplitRow4{});
#endif
    }
};

#if defined(ZENTROVA_SIMD_AVX2)
// Two transforms side by side (real transforms only): every step at full
// width, one row at a time.
struct PairedLayout {
    static constexpr std::ptrdiff_t floats = 8;

    template <class Step>
    static void for_each_row(std::ptrdiff_t count, Step step) {
        for (std::ptrdiff_t k = 0; k < count; ++k) step(k, OneRow8{});
    }

    template <class Step>
    static void for_each_complex_row(std::ptrdiff_t count, Step step) {
        for (std::ptrdiff_t k = 0; k < count; ++k) step(k, SplitRow8{});
    }
};
#endif

}  // namespace zentrova::ZENTROVA_FLAVOUR::fft_vectors
