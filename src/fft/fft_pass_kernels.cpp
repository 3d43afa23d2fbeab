// The radix passes of the FFT, compiled once per vector flavour: the classic
// mixed-radix butterflies applied lane by lane, each lane carrying its own
// sub-transform.  Interior columns of the real passes and every element of
// the complex passes go through the flavour's complex vectors; the real
// passes' first and last columns through its edge vectors, several rows at
// a time where those are wider (fft_vectors.hpp).
#include "fft/fft_passes.hpp"

#include <cstddef>
#include <type_traits>

#include "fft/fft_vectors.hpp"

namespace zentrova::ZENTROVA_FLAVOUR::detail {

namespace {

using namespace fft_vectors;
using simd::splat;
using Index = std::ptrdiff_t;

constexpr float minus_one = -1.0f;
constexpr float minus_sqrt_half = -0.70710677f;
constexpr float taur = -0.5f;
constexpr float taui = 0.8660254f;
constexpr float tr11 = 0.309017f;   // cos 72 degrees
constexpr float tr12 = -0.809017f;  // cos 144 degrees
constexpr float ti11 = 0.95105654f; // sin 72 degrees
constexpr float ti12 = 0.58778524f; // sin 36 degrees

// cc(i, k, j) of a real pass: ido x l1 x ip vectors of `floats` floats.
// complex(i, k, j) is the element at vectors i (real parts) and i + 1
// (imaginary parts).
struct RealPassInput {
    const float* data;
    Index ido;
    Index l1;
    Index floats;
    const float* at(Index i, Index k, Index j) const { return data + floats * (i + ido * (k + l1 * j)); }
    template <class Tag>
    typename Tag::Value get(Tag, Index i, Index k, Index j) const {
        return Tag::load(at(i, k, j), floats * ido);
    }
};

// ch(i, j, k) of a real pass: ido x ip x l1 vectors.
struct RealPassOutput {
    float* data;
    Index ido;
    Index ip;
    Index floats;
    float* at(Index i, Index j, Index k) const { return data + floats * (i + ido * (j + ip * k)); }
    template <class Tag>
    void put(Tag, Index i, Index j, Index k, typename Tag::Value v) const {
        Tag::store(at(i, j, k), floats * ido * ip, v);
    }
};

// x in every lane of the tag's value.
template <class Tag>
inline typename Tag::Value splat_for(Tag, float x) {
    return splat<typename Tag::Value>(x);
}

// Runs element(i, k, tag) over the interior columns i = 2, 4, .. < ido of
// a real pass (the element read at i - 1), row by row as the layout goes;
// in one transform, rows more than 128 vectors long one at a time, which
// measured faster there than two rows far apart in one register.
template <class Layout, class Element>
inline void for_each_interior(Index ido, Index l1, Element element) {
    auto row = [&](Index k, auto tag) {
        for (Index i = 2; i < ido; i += 2) element(i, k, tag);
    };
    if constexpr (Layout::floats == 4) {
        if (ido > 128) return OneRowLayout::for_each_complex_row(l1, row);
    }
    Layout::for_each_complex_row(l1, row);
}

}  // namespace

template <class Layout>
void real_pass_2(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1, Layout::floats};
    const RealPassOutput ch{ch_, ido, 2, Layout::floats};
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        const auto a = cc.get(tag, 0, k, 0), b = cc.get(tag, 0, k, 1);
        ch.put(tag, 0, 0, k, a + b);
        ch.put(tag, ido - 1, 1, k, a - b);
    });
    if (ido < 2) return;
    if (ido > 2) {
        for_each_interior<Layout>(ido, l1, [&](Index i, Index k, auto tag) {
            const auto t2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
            const auto x1 = cc.get(tag, i - 1, k, 0);
            ch.put(tag, i - 1, 0, k, x1 + t2);
            ch.put(tag, ido - i - 1, 1, k, conj_diff(x1, t2));
        });
        if (ido % 2 == 1) return;
    }
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        ch.put(tag, 0, 1, k, splat_for(tag, minus_one) * cc.get(tag, ido - 1, k, 1));
        ch.put(tag, ido - 1, 0, k, cc.get(tag, ido - 1, k, 0));
    });
}

template <class Layout>
void real_pass_3(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1, Layout::floats};
    const RealPassOutput ch{ch_, ido, 3, Layout::floats};
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2);
        const auto cr2 = c2 + c3;
        ch.put(tag, 0, 0, k, c1 + cr2);
        ch.put(tag, 0, 2, k, splat_for(tag, taui) * (c3 - c2));
        ch.put(tag, ido - 1, 1, k, c1 + splat_for(tag, taur) * cr2);
    });
    if (ido == 1) return;
    for_each_interior<Layout>(ido, l1, [&](Index i, Index k, auto tag) {
        const auto d2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto d3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
        const auto c2 = d2 + d3;
        const auto x1 = cc.get(tag, i - 1, k, 0);
        ch.put(tag, i - 1, 0, k, x1 + c2);
        const auto t2 = x1 + taur * c2;
        const auto t3 = taui * cross_diff(d2, d3);
        ch.put(tag, i - 1, 2, k, t2 + t3);
        ch.put(tag, ido - i - 1, 1, k, conj_diff(t2, t3));
    });
}

template <class Layout>
void real_pass_4(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                 const float* wa3) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1, Layout::floats};
    const RealPassOutput ch{ch_, ido, 4, Layout::floats};
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2),
                   c4 = cc.get(tag, 0, k, 3);
        const auto tr1 = c2 + c4;
        const auto tr2 = c1 + c3;
        ch.put(tag, 0, 0, k, tr1 + tr2);
        ch.put(tag, ido - 1, 3, k, tr2 - tr1);
        ch.put(tag, ido - 1, 1, k, c1 - c3);
        ch.put(tag, 0, 2, k, c4 - c2);
    });
    if (ido < 2) return;
    if (ido > 2) {
        for_each_interior<Layout>(ido, l1, [&](Index i, Index k, auto tag) {
            const auto c2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
            const auto c3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
            const auto c4 = rotate_back(wa3 + i - 2, cc.get(tag, i - 1, k, 3));
            const auto t1 = c2 + c4;
            const auto t4 = conj_diff(c4, c2);
            const auto x1 = cc.get(tag, i - 1, k, 0);
            const auto t2 = x1 + c3;
            const auto t3 = x1 - c3;
            ch.put(tag, i - 1, 0, k, t1 + t2);
            ch.put(tag, ido - i - 1, 3, k, conj_diff(t2, t1));
            ch.put(tag, i - 1, 2, k, swapped(t4) + t3);
            ch.put(tag, ido - i - 1, 1, k, pick<Part::Re, Part::Re>(t3, t4) - pick<Part::Im, Part::Im>(t4, t3));
        });
        if (ido % 2 == 1) return;
    }
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        const auto c1 = cc.get(tag, ido - 1, k, 0), c2 = cc.get(tag, ido - 1, k, 1),
                   c3 = cc.get(tag, ido - 1, k, 2), c4 = cc.get(tag, ido - 1, k, 3);
        const auto ti1 = splat_for(tag, minus_sqrt_half) * (c2 + c4);
        const auto tr1 = splat_for(tag, minus_sqrt_half) * (c4 - c2);
        ch.put(tag, ido - 1, 0, k, tr1 + c1);
        ch.put(tag, ido - 1, 2, k, c1 - tr1);
        ch.put(tag, 0, 1, k, ti1 - c3);
        ch.put(tag, 0, 3, k, ti1 + c3);
    });
}

template <class Layout>
void real_pass_5(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                 const float* wa3, const float* wa4) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1, Layout::floats};
    const RealPassOutput ch{ch_, ido, 5, Layout::floats};
    Layout::for_each_row(l1, [&](Index k, auto tag) {
        const auto vtr11 = splat_for(tag, tr11), vtr12 = splat_for(tag, tr12);
        const auto vti11 = splat_for(tag, ti11), vti12 = splat_for(tag, ti12);
        const auto c1 = cc.get(tag, 0, k, 0), c2 = cc.get(tag, 0, k, 1), c3 = cc.get(tag, 0, k, 2),
                   c4 = cc.get(tag, 0, k, 3), c5 = cc.get(tag, 0, k, 4);
        const auto cr2 = c5 + c2;
        const auto ci5 = c5 - c2;
        const auto cr3 = c4 + c3;
        const auto ci4 = c4 - c3;
        ch.put(tag, 0, 0, k, c1 + cr2 + cr3);
        ch.put(tag, ido - 1, 1, k, c1 + vtr11 * cr2 + vtr12 * cr3);
        ch.put(tag, 0, 2, k, vti11 * ci5 + vti12 * ci4);
        ch.put(tag, ido - 1, 3, k, c1 + vtr12 * cr2 + vtr11 * cr3);
        ch.put(tag, 0, 4, k, vti12 * ci5 - vti11 * ci4);
    });
    if (ido == 1) return;
    for_each_interior<Layout>(ido, l1, [&](Index i, Index k, auto tag) {
        const auto d2 = rotate_back(wa1 + i - 2, cc.get(tag, i - 1, k, 1));
        const auto d3 = rotate_back(wa2 + i - 2, cc.get(tag, i - 1, k, 2));
        const auto d4 = rotate_back(wa3 + i - 2, cc.get(tag, i - 1, k, 3));
        const auto d5 = rotate_back(wa4 + i - 2, cc.get(tag, i - 1, k, 4));
        const auto c2 = d2 + d5;
        const auto c5 = cross_diff(d2, d5);
        const auto c3 = d3 + d4;
        const auto c4 = cross_diff(d3, d4);
        const auto x1 = cc.get(tag, i - 1, k, 0);
        ch.put(tag, i - 1, 0, k, x1 + c2 + c3);
        const auto t2 = x1 + tr11 * c2 + tr12 * c3;
        const auto t3 = x1 + tr12 * c2 + tr11 * c3;
        const auto t5 = ti11 * c5 + ti12 * c4;
        const auto t4 = ti12 * c5 - ti11 * c4;
        ch.put(tag, i - 1, 2, k, t2 + t5);
        ch.put(tag, ido - i - 1, 1, k, conj_diff(t2, t5));
        ch.put(tag, i - 1, 4, k, t3 + t4);
        ch.put(tag, ido - i - 1, 3, k, conj_diff(t3, t4));
    });
}

namespace {

// cc(i, j, k) of a complex pass: ido2 x ip x l1 vectors, read as the complex
// element at vectors i and i + 1.  With Interleaved, the buffer holds the
// caller's interleaved values instead, split on load.
template <bool Interleaved>
struct ComplexPassInput {
    const float* data;
    Index ido2;
    Index ip;
    template <class Tag>
    typename Tag::Value at(Index i, Index j, Index k) const {
        const float* p = data + 4 * (i + ido2 * (j + ip * k));
        if constexpr (Interleaved) {
            return Tag::load_interleaved(p, 4 * ido2 * ip);
        } else {
            return Tag::load(p, 4 * ido2 * ip);
        }
    }
};

// ch(i, k, j) of a complex pass: ido2 x l1 x ip vectors.
struct ComplexPassOutput {
    float* data;
    Index ido2;
    Index l1;
    template <class Tag>
    void put(Index i, Index k, Index j, typename Tag::Value z) const {
        Tag::store(data + 4 * (i + ido2 * (k + l1 * j)), 4 * ido2, z);
    }
};

// Runs butterfly(i, k, twiddled, tag) over one pass, row by row as the
// single layout goes; twiddled says whether element i of the run has a
// twiddle other than 1 (element 0 of every run has the twiddle (1, 0)).
template <typename Butterfly>
inline void for_each_butterfly(Index ido2, Index l1, Butterfly butterfly) {
    OneRowLayout::for_each_complex_row(l1, [&](Index k, auto tag) {
        butterfly(0, k, std::false_type{}, tag);
        for (Index i = 2; i < ido2; i += 2) butterfly(i, k, std::true_type{}, tag);
    });
}

template <int radix, class C>
struct Outputs {
    C y[radix];
};

template <class C>
inline Outputs<2, C> butterfly2(const C (&x)[2]) {
    return {{x[0] + x[1], x[0] - x[1]}};
}

template <class C>
inline Outputs<3, C> butterfly3(const C (&x)[3]) {
    const C t2 = x[1] + x[2];
    const C c2 = x[0] + taur * t2;
    const C c3 = (minus_one * taui) * (x[1] - x[2]);
    return {{x[0] + t2, plus_i(c2, c3), minus_i(c2, c3)}};
}

template <class C>
inline Outputs<4, C> butterfly4(const C (&x)[4]) {
    const C t1 = x[0] - x[2];
    const C t2 = x[0] + x[2];
    const C t3 = x[1] + x[3];
    const C t4 = cross_diff(x[1], x[3]);
    return {{t2 + t3, t1 + t4, t2 - t3, t1 - t4}};
}

template <class C>
inline Outputs<5, C> butterfly5(const C (&x)[5]) {
    constexpr float mti11 = minus_one * ti11, mti12 = minus_one * ti12;
    const C d14 = x[1] - x[4];
    const C s14 = x[1] + x[4];
    const C d23 = x[2] - x[3];
    const C s23 = x[2] + x[3];
    const C c2 = x[0] + tr11 * s14 + tr12 * s23;
    const C c3 = x[0] + tr12 * s14 + tr11 * s23;
    const C c5 = mti11 * d14 + mti12 * d23;
    const C c4 = mti12 * d14 - mti11 * d23;
    return {{x[0] + s14 + s23, plus_i(c2, c5), plus_i(c3, c4), minus_i(c3, c4), minus_i(c2, c5)}};
}

// One pass of radix `radix`: inputs j = 0 .. radix-1 of each element, its
// butterfly, every output but the first turned by its twiddle.
template <int radix, bool Interleaved>
void complex_pass_on(Index ido2, Index l1, const float* cc_, float* ch_, const float* const (&wa)[radix - 1]) {
    const ComplexPassInput<Interleaved> cc{cc_, ido2, radix};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for_each_butterfly(ido2, l1, [&](Index i, Index k, auto twiddled_run, auto tag) {
        using T = decltype(tag);
        using C = typename T::Value;
        C x[radix];
        for (int j = 0; j < radix; ++j) x[j] = cc.template at<T>(i, j, k);
        Outputs<radix, C> out;
        if constexpr (radix == 2) out = butterfly2(x);
        if constexpr (radix == 3) out = butterfly3(x);
        if constexpr (radix == 4) out = butterfly4(x);
        if constexpr (radix == 5) out = butterfly5(x);
        ch.template put<T>(i, k, 0, out.y[0]);
        for (int j = 1; j < radix; ++j) {
            if constexpr (decltype(twiddled_run)::value) {
                ch.template put<T>(i, k, j, rotate_back(wa[j - 1] + i, out.y[j]));
            } else {
                ch.template put<T>(i, k, j, out.y[j]);
            }
        }
    });
}

template <int radix>
void complex_pass(Index ido2, Index l1, const float* cc, float* ch, const float* const (&wa)[radix - 1],
                  ComplexLayout layout) {
    if (layout == ComplexLayout::Interleaved) return complex_pass_on<radix, true>(ido2, l1, cc, ch, wa);
    complex_pass_on<radix, false>(ido2, l1, cc, ch, wa);
}

}  // namespace

void complex_pass_2(int ido2, int l1, const float* cc, float* ch, const float* wa1, ComplexLayout layout) {
    complex_pass<2>(ido2, l1, cc, ch, {wa1}, layout);
}

void complex_pass_3(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    ComplexLayout layout) {
    complex_pass<3>(ido2, l1, cc, ch, {wa1, wa2}, layout);
}

void complex_pass_4(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, ComplexLayout layout) {
    complex_pass<4>(ido2, l1, cc, ch, {wa1, wa2, wa3}, layout);
}

void complex_pass_5(int ido2, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4, ComplexLayout layout) {
    complex_pass<5>(ido2, l1, cc, ch, {wa1, wa2, wa3, wa4}, layout);
}

template void real_pass_2<SingleLayout>(int, int, const float*, float*, const float*);
template void real_pass_3<SingleLayout>(int, int, const float*, float*, const float*, const float*);
template void real_pass_4<SingleLayout>(int, int, const float*, float*, const float*, const float*, const float*);
template void real_pass_5<SingleLayout>(int, int, const float*, float*, const float*, const float*, const float*,
                                        const float*);
#if defined(ZENTROVA_SIMD_AVX2)
template void real_pass_2<PairedLayout>(int, int, const float*, float*, const float*);
template void real_pass_3<PairedLayout>(int, int, const float*, float*, const float*, const float*);
template void real_pass_4<PairedLayout>(int, int, const float*, float*, const float*, const float*, const float*);
template void real_pass_5<PairedLayout>(int, int, const float*, float*, const float*, const float*, const float*,
                                        const float*);
#endif

}  // namespace zentrova::ZENTROVA_FLAVOUR::detail
