#include "fft/fft_passes.hpp"

#include <cstddef>
#include <type_traits>

#include "common/simd.hpp"

namespace zentrova::ZENTROVA_FLAVOUR::detail {

namespace {

using simd::load4;
using simd::splat4;
using simd::store4;
using simd::Vec4;
using Index = std::ptrdiff_t;

constexpr float minus_one = -1.0f;
constexpr float minus_sqrt_half = -0.70710677f;
constexpr float taur = -0.5f;
constexpr float taui = 0.8660254f;
constexpr float tr11 = 0.309017f;   // cos 72 degrees
constexpr float tr12 = -0.809017f;  // cos 144 degrees
constexpr float ti11 = 0.95105654f; // sin 72 degrees
constexpr float ti12 = 0.58778524f; // sin 36 degrees

// cc(i, k, j) of a real pass: ido x l1 x ip vectors.
struct RealPassInput {
    const float* data;
    Index ido;
    Index l1;
    Vec4 operator()(Index i, Index k, Index j) const { return load4(data + 4 * (i + ido * (k + l1 * j))); }
};

// ch(i, j, k) of a real pass: ido x ip x l1 vectors.
struct RealPassOutput {
    float* data;
    Index ido;
    Index ip;
    void put(Index i, Index j, Index k, Vec4 v) const { store4(data + 4 * (i + ido * (j + ip * k)), v); }
};

// (re, im) times the conjugate of the twiddle (c, s).
struct ComplexVec {
    Vec4 re;
    Vec4 im;
};

inline ComplexVec rotate_back(Vec4 c, Vec4 s, Vec4 re, Vec4 im) { return {c * re + s * im, c * im - s * re}; }

inline ComplexVec twiddled(const float* wa, Index at, Vec4 re, Vec4 im) {
    return rotate_back(splat4(wa[at]), splat4(wa[at + 1]), re, im);
}

}  // namespace

void real_pass_2(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 2};
    for (Index k = 0; k < l1; ++k) {
        const Vec4 a = cc(0, k, 0), b = cc(0, k, 1);
        ch.put(0, 0, k, a + b);
        ch.put(ido - 1, 1, k, a - b);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (Index k = 0; k < l1; ++k) {
            for (Index i = 2; i < ido; i += 2) {
                const Index ic = ido - i;
                const ComplexVec t2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
                const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
                ch.put(i, 0, k, im1 + t2.im);
                ch.put(ic, 1, k, t2.im - im1);
                ch.put(i - 1, 0, k, re1 + t2.re);
                ch.put(ic - 1, 1, k, re1 - t2.re);
            }
        }
        if (ido % 2 == 1) return;
    }
    for (Index k = 0; k < l1; ++k) {
        ch.put(0, 1, k, splat4(minus_one) * cc(ido - 1, k, 1));
        ch.put(ido - 1, 0, k, cc(ido - 1, k, 0));
    }
}

void real_pass_3(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 3};
    const Vec4 vtaur = splat4(taur), vtaui = splat4(taui);
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(0, k, 0), c2 = cc(0, k, 1), c3 = cc(0, k, 2);
        const Vec4 cr2 = c2 + c3;
        ch.put(0, 0, k, c1 + cr2);
        ch.put(0, 2, k, vtaui * (c3 - c2));
        ch.put(ido - 1, 1, k, c1 + vtaur * cr2);
    }
    if (ido == 1) return;
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 2; i < ido; i += 2) {
            const Index ic = ido - i;
            const ComplexVec d2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
            const ComplexVec d3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
            const Vec4 cr2 = d2.re + d3.re;
            const Vec4 ci2 = d2.im + d3.im;
            const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
            ch.put(i - 1, 0, k, re1 + cr2);
            ch.put(i, 0, k, im1 + ci2);
            const Vec4 tr2 = re1 + vtaur * cr2;
            const Vec4 ti2 = im1 + vtaur * ci2;
            const Vec4 tr3 = vtaui * (d2.im - d3.im);
            const Vec4 ti3 = vtaui * (d3.re - d2.re);
            ch.put(i - 1, 2, k, tr2 + tr3);
            ch.put(ic - 1, 1, k, tr2 - tr3);
            ch.put(i, 2, k, ti2 + ti3);
            ch.put(ic, 1, k, ti3 - ti2);
        }
    }
}

void real_pass_4(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                 const float* wa3) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 4};
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(0, k, 0), c2 = cc(0, k, 1), c3 = cc(0, k, 2), c4 = cc(0, k, 3);
        const Vec4 tr1 = c2 + c4;
        const Vec4 tr2 = c1 + c3;
        ch.put(0, 0, k, tr1 + tr2);
        ch.put(ido - 1, 3, k, tr2 - tr1);
        ch.put(ido - 1, 1, k, c1 - c3);
        ch.put(0, 2, k, c4 - c2);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (Index k = 0; k < l1; ++k) {
            for (Index i = 2; i < ido; i += 2) {
                const Index ic = ido - i;
                const ComplexVec c2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
                const ComplexVec c3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
                const ComplexVec c4 = twiddled(wa3, i - 2, cc(i - 1, k, 3), cc(i, k, 3));
                const Vec4 tr1 = c2.re + c4.re;
                const Vec4 tr4 = c4.re - c2.re;
                const Vec4 ti1 = c2.im + c4.im;
                const Vec4 ti4 = c2.im - c4.im;
                const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
                const Vec4 ti2 = im1 + c3.im;
                const Vec4 ti3 = im1 - c3.im;
                const Vec4 tr2 = re1 + c3.re;
                const Vec4 tr3 = re1 - c3.re;
                ch.put(i - 1, 0, k, tr1 + tr2);
                ch.put(ic - 1, 3, k, tr2 - tr1);
                ch.put(i, 0, k, ti1 + ti2);
                ch.put(ic, 3, k, ti1 - ti2);
                ch.put(i - 1, 2, k, ti4 + tr3);
                ch.put(ic - 1, 1, k, tr3 - ti4);
                ch.put(i, 2, k, tr4 + ti3);
                ch.put(ic, 1, k, tr4 - ti3);
            }
        }
        if (ido % 2 == 1) return;
    }
    const Vec4 vminus_sqrt_half = splat4(minus_sqrt_half);
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(ido - 1, k, 0), c2 = cc(ido - 1, k, 1), c3 = cc(ido - 1, k, 2),
                   c4 = cc(ido - 1, k, 3);
        const Vec4 ti1 = vminus_sqrt_half * (c2 + c4);
        const Vec4 tr1 = vminus_sqrt_half * (c4 - c2);
        ch.put(ido - 1, 0, k, tr1 + c1);
        ch.put(ido - 1, 2, k, c1 - tr1);
        ch.put(0, 1, k, ti1 - c3);
        ch.put(0, 3, k, ti1 + c3);
    }
}

void real_pass_5(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                 const float* wa3, const float* wa4) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 5};
    const Vec4 vtr11 = splat4(tr11), vtr12 = splat4(tr12), vti11 = splat4(ti11), vti12 = splat4(ti12);
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(0, k, 0), c2 = cc(0, k, 1), c3 = cc(0, k, 2), c4 = cc(0, k, 3), c5 = cc(0, k, 4);
        const Vec4 cr2 = c5 + c2;
        const Vec4 ci5 = c5 - c2;
        const Vec4 cr3 = c4 + c3;
        const Vec4 ci4 = c4 - c3;
        ch.put(0, 0, k, c1 + cr2 + cr3);
        ch.put(ido - 1, 1, k, c1 + vtr11 * cr2 + vtr12 * cr3);
        ch.put(0, 2, k, vti11 * ci5 + vti12 * ci4);
        ch.put(ido - 1, 3, k, c1 + vtr12 * cr2 + vtr11 * cr3);
        ch.put(0, 4, k, vti12 * ci5 - vti11 * ci4);
    }
    if (ido == 1) return;
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 2; i < ido; i += 2) {
            const Index ic = ido - i;
            const ComplexVec d2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
            const ComplexVec d3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
            const ComplexVec d4 = twiddled(wa3, i - 2, cc(i - 1, k, 3), cc(i, k, 3));
            const ComplexVec d5 = twiddled(wa4, i - 2, cc(i - 1, k, 4), cc(i, k, 4));
            const Vec4 cr2 = d2.re + d5.re;
            const Vec4 ci5 = d5.re - d2.re;
            const Vec4 cr5 = d2.im - d5.im;
            const Vec4 ci2 = d2.im + d5.im;
            const Vec4 cr3 = d3.re + d4.re;
            const Vec4 ci4 = d4.re - d3.re;
            const Vec4 cr4 = d3.im - d4.im;
            const Vec4 ci3 = d3.im + d4.im;
            const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
            ch.put(i - 1, 0, k, re1 + cr2 + cr3);
            ch.put(i, 0, k, im1 + ci2 + ci3);
            const Vec4 tr2 = re1 + vtr11 * cr2 + vtr12 * cr3;
            const Vec4 ti2 = im1 + vtr11 * ci2 + vtr12 * ci3;
            const Vec4 tr3 = re1 + vtr12 * cr2 + vtr11 * cr3;
            const Vec4 ti3 = im1 + vtr12 * ci2 + vtr11 * ci3;
            const Vec4 tr5 = vti11 * cr5 + vti12 * cr4;
            const Vec4 ti5 = vti11 * ci5 + vti12 * ci4;
            const Vec4 tr4 = vti12 * cr5 - vti11 * cr4;
            const Vec4 ti4 = vti12 * ci5 - vti11 * ci4;
            ch.put(i - 1, 2, k, tr2 + tr5);
            ch.put(ic - 1, 1, k, tr2 - tr5);
            ch.put(i, 2, k, ti2 + ti5);
            ch.put(ic, 1, k, ti5 - ti2);
            ch.put(i - 1, 4, k, tr3 + tr4);
            ch.put(ic - 1, 3, k, tr3 - tr4);
            ch.put(i, 4, k, ti3 + ti4);
            ch.put(ic, 3, k, ti4 - ti3);
        }
    }
}

namespace {

// cc(i, j, k) of a complex pass: ido2 x ip x l1 vectors, read as the complex
// element at vectors i (real parts) and i + 1 (imaginary parts).  With
// Interleaved, the buffer holds the caller's interleaved values instead,
// and each pair of vectors is split into real and imaginary parts on load.
template <bool Interleaved>
struct ComplexPassInput {
    const float* data;
    Index ido2;
    Index ip;
    ComplexVec operator()(Index i, Index j, Index k) const {
        const float* at = data + 4 * (i + ido2 * (j + ip * k));
        const Vec4 a = load4(at), b = load4(at + 4);
        if constexpr (Interleaved) {
            return {simd::even_lanes(a, b), simd::odd_lanes(a, b)};
        } else {
            return {a, b};
        }
    }
};

// ch(i, k, j) of a complex pass: ido2 x l1 x ip vectors.
struct ComplexPassOutput {
    float* data;
    Index ido2;
    Index l1;
    void put(Index i, Index k, Index j, ComplexVec v) const {
        float* at = data + 4 * (i + ido2 * (k + l1 * j));
        store4(at, v.re);
        store4(at + 4, v.im);
    }
};

struct Twiddle {
    Vec4 c;
    Vec4 s;
};

inline Twiddle twiddle_at(const float* wa, Index i) { return {splat4(wa[i]), splat4(wa[i + 1])}; }

// x times the conjugate of the twiddle.
inline ComplexVec operator*(Twiddle w, ComplexVec x) { return rotate_back(w.c, w.s, x.re, x.im); }

inline ComplexVec operator+(ComplexVec a, ComplexVec b) { return {a.re + b.re, a.im + b.im}; }
inline ComplexVec operator-(ComplexVec a, ComplexVec b) { return {a.re - b.re, a.im - b.im}; }

// Runs butterfly(i, k, twiddled) over one pass; twiddled says whether
// element i of the run has a twiddle other than 1.
template <typename Butterfly>
inline void for_each_butterfly(Index ido2, Index l1, Butterfly butterfly) {
    if (ido2 == 2) {
        for (Index k = 0; k < l1; ++k) butterfly(0, k, std::false_type{});
        return;
    }
    // Element 0 of every run has the twiddle (1, 0).
    for (Index k = 0; k < l1; ++k) {
        butterfly(0, k, std::false_type{});
        for (Index i = 2; i < ido2; i += 2) butterfly(i, k, std::true_type{});
    }
}

struct Radix2 {
    ComplexVec y0, y1;
};

struct Radix3 {
    ComplexVec y0, y1, y2;
};

struct Radix4 {
    ComplexVec y0, y1, y2, y3;
};

struct Radix5 {
    ComplexVec y0, y1, y2, y3, y4;
};

inline Radix2 butterfly2(ComplexVec x0, ComplexVec x1) { return {x0 + x1, x0 - x1}; }

inline Radix3 butterfly3(ComplexVec x0, ComplexVec x1, ComplexVec x2) {
    const Vec4 vtaur = splat4(taur), vtaui = splat4(minus_one * taui);
    const Vec4 tr2 = x1.re + x2.re;
    const Vec4 cr2 = x0.re + vtaur * tr2;
    const Vec4 ti2 = x1.im + x2.im;
    const Vec4 ci2 = x0.im + vtaur * ti2;
    const Vec4 cr3 = vtaui * (x1.re - x2.re);
    const Vec4 ci3 = vtaui * (x1.im - x2.im);
    return {{x0.re + tr2, x0.im + ti2}, {cr2 - ci3, ci2 + cr3}, {cr2 + ci3, ci2 - cr3}};
}

inline Radix4 butterfly4(ComplexVec x0, ComplexVec x1, ComplexVec x2, ComplexVec x3) {
    const Vec4 ti1 = x0.im - x2.im;
    const Vec4 ti2 = x0.im + x2.im;
    const Vec4 ti3 = x1.im + x3.im;
    const Vec4 tr4 = x1.im - x3.im;
    const Vec4 tr1 = x0.re - x2.re;
    const Vec4 tr2 = x0.re + x2.re;
    const Vec4 ti4 = x3.re - x1.re;
    const Vec4 tr3 = x1.re + x3.re;
    return {{tr2 + tr3, ti2 + ti3}, {tr1 + tr4, ti1 + ti4}, {tr2 - tr3, ti2 - ti3}, {tr1 - tr4, ti1 - ti4}};
}

inline Radix5 butterfly5(ComplexVec x0, ComplexVec x1, ComplexVec x2, ComplexVec x3, ComplexVec x4) {
    const Vec4 vtr11 = splat4(tr11), vtr12 = splat4(tr12);
    const Vec4 vti11 = splat4(minus_one * ti11), vti12 = splat4(minus_one * ti12);
    const Vec4 ti5 = x1.im - x4.im;
    const Vec4 ti2 = x1.im + x4.im;
    const Vec4 ti4 = x2.im - x3.im;
    const Vec4 ti3 = x2.im + x3.im;
    const Vec4 tr5 = x1.re - x4.re;
    const Vec4 tr2 = x1.re + x4.re;
    const Vec4 tr4 = x2.re - x3.re;
    const Vec4 tr3 = x2.re + x3.re;
    const Vec4 cr2 = x0.re + vtr11 * tr2 + vtr12 * tr3;
    const Vec4 ci2 = x0.im + vtr11 * ti2 + vtr12 * ti3;
    const Vec4 cr3 = x0.re + vtr12 * tr2 + vtr11 * tr3;
    const Vec4 ci3 = x0.im + vtr12 * ti2 + vtr11 * ti3;
    const Vec4 cr5 = vti11 * tr5 + vti12 * tr4;
    const Vec4 ci5 = vti11 * ti5 + vti12 * ti4;
    const Vec4 cr4 = vti12 * tr5 - vti11 * tr4;
    const Vec4 ci4 = vti12 * ti5 - vti11 * ti4;
    return {{x0.re + tr2 + tr3, x0.im + ti2 + ti3},
            {cr2 - ci5, ci2 + cr5},
            {cr3 - ci4, ci3 + cr4},
            {cr3 + ci4, ci3 - cr4},
            {cr2 + ci5, ci2 - cr5}};
}

template <bool Interleaved>
void complex_pass_2_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* wa1) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, 2};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, [&](Index i, Index k, auto twiddled_run) {
        const Radix2 y = butterfly2(cc(i, 0, k), cc(i, 1, k));
        ch.put(i, k, 0, y.y0);
        if constexpr (decltype(twiddled_run)::value) {
            ch.put(i, k, 1, twiddle_at(wa1, i) * y.y1);
        } else {
            ch.put(i, k, 1, y.y1);
        }
    });
}

template <bool Interleaved>
void complex_pass_3_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* wa1, const float* wa2) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, 3};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, [&](Index i, Index k, auto twiddled_run) {
        const Radix3 y = butterfly3(cc(i, 0, k), cc(i, 1, k), cc(i, 2, k));
        ch.put(i, k, 0, y.y0);
        if constexpr (decltype(twiddled_run)::value) {
            ch.put(i, k, 1, twiddle_at(wa1, i) * y.y1);
            ch.put(i, k, 2, twiddle_at(wa2, i) * y.y2);
        } else {
            ch.put(i, k, 1, y.y1);
            ch.put(i, k, 2, y.y2);
        }
    });
}

template <bool Interleaved>
void complex_pass_4_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                       const float* wa3) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, 4};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, [&](Index i, Index k, auto twiddled_run) {
        const Radix4 y = butterfly4(cc(i, 0, k), cc(i, 1, k), cc(i, 2, k), cc(i, 3, k));
        ch.put(i, k, 0, y.y0);
        if constexpr (decltype(twiddled_run)::value) {
            ch.put(i, k, 1, twiddle_at(wa1, i) * y.y1);
            ch.put(i, k, 2, twiddle_at(wa2, i) * y.y2);
            ch.put(i, k, 3, twiddle_at(wa3, i) * y.y3);
        } else {
            ch.put(i, k, 1, y.y1);
            ch.put(i, k, 2, y.y2);
            ch.put(i, k, 3, y.y3);
        }
    });
}

template <bool Interleaved>
void complex_pass_5_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                       const float* wa3, const float* wa4) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, 5};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, [&](Index i, Index k, auto twiddled_run) {
        const Radix5 y = butterfly5(cc(i, 0, k), cc(i, 1, k), cc(i, 2, k), cc(i, 3, k), cc(i, 4, k));
        ch.put(i, k, 0, y.y0);
        if constexpr (decltype(twiddled_run)::value) {
            ch.put(i, k, 1, twiddle_at(wa1, i) * y.y1);
            ch.put(i, k, 2, twiddle_at(wa2, i) * y.y2);
            ch.put(i, k, 3, twiddle_at(wa3, i) * y.y3);
            ch.put(i, k, 4, twiddle_at(wa4, i) * y.y4);
        } else {
            ch.put(i, k, 1, y.y1);
            ch.put(i, k, 2, y.y2);
            ch.put(i, k, 3, y.y3);
            ch.put(i, k, 4, y.y4);
        }
    });
}

}  // namespace

void complex_pass_2(int ido2, int l1, const float* cc, float* ch, const float* wa1, ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_2_on<true>(ido2, l1, cc, ch, wa1);
    complex_pass_2_on<false>(ido2, l1, cc, ch, wa1);
}

void complex_pass_3(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_3_on<true>(ido2, l1, cc, ch, wa1, wa2);
    complex_pass_3_on<false>(ido2, l1, cc, ch, wa1, wa2);
}

void complex_pass_4(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_4_on<true>(ido2, l1, cc, ch, wa1, wa2, wa3);
    complex_pass_4_on<false>(ido2, l1, cc, ch, wa1, wa2, wa3);
}

void complex_pass_5(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4, ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_5_on<true>(ido2, l1, cc, ch, wa1, wa2, wa3, wa4);
    complex_pass_5_on<false>(ido2, l1, cc, ch, wa1, wa2, wa3, wa4);
}

}  // namespace zentrova::ZENTROVA_FLAVOUR::detail
