/*
 * Computes single steps of a mixed-radix FFT for radices 2, 3, 4 and 5, for real input and for
 * complex input with a negative exponent. Small accessors turn three indices into float offsets,
 * and their index order differs between input and output, so a pass reorders data while it
 * computes and needs no separate reordering step. The real passes turn their inputs by the
 * twiddles first and then combine them; the complex passes combine first and turn the results.
 * Nothing is kept between calls: the caller owns the buffers and twiddle tables and chains the
 * passes by feeding one's output to the next.
 */
#include "fft/fft_passes.hpp"

#include <cstddef>

#include "common/simd.hpp"

namespace zentrova::detail {

namespace {

using simd::load4;
using simd::splat4;
using simd::store4;
using simd::Vec4;
using Index = std::ptrdiff_t;

constexpr float minus_one = -1.0f;
// Cosine and sine of 45 degrees with the sign already flipped, for the middle frequency of the
// radix-4 real pass.
constexpr float minus_sqrt_half = -0.70710677f;
// Cosine of 120 degrees; taui below is the sine. Equal inputs 1, 1, 1 give 1 - 0.5 * 2 = 0 away
// from frequency 0, as they must.
constexpr float taur = -0.5f;
constexpr float taui = 0.8660254f;
constexpr float tr11 = 0.309017f;   // cos 72 degrees
constexpr float tr12 = -0.809017f;  // cos 144 degrees
constexpr float ti11 = 0.95105654f; // sin 72 degrees
// Equal to sin 144 degrees as well, which is why it goes with tr12 in the radix-5 formulas.
constexpr float ti12 = 0.58778524f; // sin 36 degrees

// cc(i, k, j) of a real pass: ido x l1 x ip vectors.
struct RealPassInput {
    const float* data;
    // Length of one halfcomplex sub-spectrum: a real value at 0, then (re, im) at (i - 1, i) for
    // even i, and, when ido is even, a lone real value at ido - 1.
    Index ido;
    Index l1;
    // Sub-spectra belonging to the same j lie next to each other. With ido = 3 and l1 = 2, (1, 1,
    // 2) is vector 1 + 3 * (1 + 2 * 2) = 16, so floats 64 to 67. Indices are not range-checked.
    Vec4 operator()(Index i, Index k, Index j) const { return load4(data + 4 * (i + ido * (k + l1 * j))); }
};

// ch(i, j, k) of a real pass: ido x ip x l1 vectors.
struct RealPassOutput {
    float* data;
    Index ido;
    Index ip;
    // The ip columns of one k are contiguous and together form one longer halfcomplex spectrum of
    // ido * ip vectors; position i + ido * j in it decides which frequency a value belongs to.
    void put(Index i, Index j, Index k, Vec4 v) const { store4(data + 4 * (i + ido * (j + ip * k)), v); }
};

// cc(i, j, k) of a complex pass: ido2 x ip x l1 vectors.
struct ComplexPassInput {
    const float* data;
    Index ido2;
    Index ip;
    // Here j varies faster than k, the reverse of ComplexPassOutput; that swap is what leaves the
    // final spectrum in natural order.
    Vec4 operator()(Index i, Index j, Index k) const { return load4(data + 4 * (i + ido2 * (j + ip * k))); }
};

// ch(i, k, j) of a complex pass: ido2 x l1 x ip vectors.
struct ComplexPassOutput {
    float* data;
    Index ido2;
    Index l1;
    void put(Index i, Index k, Index j, Vec4 v) const { store4(data + 4 * (i + ido2 * (k + l1 * j)), v); }
};

// (re, im) times the conjugate of the twiddle (c, s).
struct Rotated {
    Vec4 re;
    Vec4 im;
};

// With c = cos t and s = sin t this turns by -t, which supplies the negative exponent. For c = 0,
// s = 1 the value (1, 0) becomes (0, -1), a multiplication by -i.
inline Rotated rotate_back(Vec4 c, Vec4 s, Vec4 re, Vec4 im) { return {c * re + s * im, c * im - s * re}; }

// Reads the pair wa[at], wa[at + 1]. The real passes give i - 2, because their tables start at the
// first (re, im) pair and have no entry for frequency 0; the complex passes give i, so their
// tables begin with element 0.
inline Rotated twiddled(const float* wa, Index at, Vec4 re, Vec4 im) {
    return rotate_back(splat4(wa[at]), splat4(wa[at + 1]), re, im);
}

}  // namespace

void real_pass_2(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1) {
    // Widened before any index arithmetic, so the offset products are formed in Index and not in
    // int.
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 2};
    for (Index k = 0; k < l1; ++k) {
        const Vec4 a = cc(0, k, 0), b = cc(0, k, 1);
        ch.put(0, 0, k, a + b);
        // The highest frequency of the combined spectrum is real and takes its last position, 2 *
        // ido - 1. With ido = 1 that is position 1, right after the sum.
        ch.put(ido - 1, 1, k, a - b);
    }
    // With ido = 1 there is only frequency 0, which is done. With ido = 2 there are no (re, im)
    // pairs, so control skips to the last loop.
    if (ido < 2) return;
    if (ido > 2) {
        for (Index k = 0; k < l1; ++k) {
            for (Index i = 2; i < ido; i += 2) {
                // Mirrored position: the second result belongs to the upper half of the spectrum,
                // so its conjugate is stored counting down from the end of column 1. With ido = 5,
                // i = 2 fills positions 3 and 2, i = 4 fills 1 and 0, and position 4 already holds
                // a - b.
                const Index ic = ido - i;
                const Rotated t2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
                const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
                ch.put(i, 0, k, im1 + t2.im);
                // Conjugation flips the imaginary part, hence t2.im - im1 rather than im1 - t2.im.
                ch.put(ic, 1, k, t2.im - im1);
                ch.put(i - 1, 0, k, re1 + t2.re);
                ch.put(ic - 1, 1, k, re1 - t2.re);
            }
        }
        // An odd ido has no lone real value at the end; going on would overwrite ch(0, 1, k) and
        // ch(ido - 1, 0, k), which the pair loop has just filled.
        if (ido % 2 == 1) return;
    }
    // At the middle frequency both inputs are real and the twiddle is exactly -i, so the result is
    // a - i * b: a becomes the real part at the end of column 0, -b the imaginary part at the
    // start of column 1. No table entry is read.
    for (Index k = 0; k < l1; ++k) {
        ch.put(0, 1, k, splat4(minus_one) * cc(ido - 1, k, 1));
        ch.put(ido - 1, 0, k, cc(ido - 1, k, 0));
    }
}

// Needs an odd ido: no step here reads a lone real value at ido - 1, as an even ido would have.
// Radix-3 passes must therefore run before any radix-2 or radix-4 pass has made ido even.
void real_pass_3(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 3};
    const Vec4 vtaur = splat4(taur), vtaui = splat4(taui);
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(0, k, 0), c2 = cc(0, k, 1), c3 = cc(0, k, 2);
        // For inputs 1, 2, 3 the sum cr2 is 5, so the outputs are 6, the real part 1 - 2.5 = -1.5
        // and the imaginary part 0.866 * (3 - 2) = 0.866. The real and imaginary parts end up
        // adjacent, at positions 2 * ido - 1 and 2 * ido.
        const Vec4 cr2 = c2 + c3;
        ch.put(0, 0, k, c1 + cr2);
        ch.put(0, 2, k, vtaui * (c3 - c2));
        ch.put(ido - 1, 1, k, c1 + vtaur * cr2);
    }
    if (ido == 1) return;
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 2; i < ido; i += 2) {
            const Index ic = ido - i;
            const Rotated d2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
            const Rotated d3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
            const Vec4 cr2 = d2.re + d3.re;
            const Vec4 ci2 = d2.im + d3.im;
            const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
            ch.put(i - 1, 0, k, re1 + cr2);
            ch.put(i, 0, k, im1 + ci2);
            const Vec4 tr2 = re1 + vtaur * cr2;
            const Vec4 ti2 = im1 + vtaur * ci2;
            // The sine term carries a factor -i, which swaps the parts: the real correction comes
            // from imaginary differences and the imaginary one from real differences, with
            // reversed sign.
            const Vec4 tr3 = vtaui * (d2.im - d3.im);
            const Vec4 ti3 = vtaui * (d3.re - d2.re);
            ch.put(i - 1, 2, k, tr2 + tr3);
            // Column 2 takes the frequency ido + i / 2 directly; column 1 takes the conjugate of
            // the other result at ido - i / 2, so its imaginary part is ti3 - ti2.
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
        // Inputs 1, 2, 3, 4 give tr1 = 6 and tr2 = 4, hence 10 at frequency 0, -2 at the highest
        // frequency, and -2 + 2i between them, stored as c1 - c3 and c4 - c2.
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
                const Rotated c2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
                const Rotated c3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
                const Rotated c4 = twiddled(wa3, i - 2, cc(i - 1, k, 3), cc(i, k, 3));
                const Vec4 tr1 = c2.re + c4.re;
                const Vec4 tr4 = c4.re - c2.re;
                const Vec4 ti1 = c2.im + c4.im;
                const Vec4 ti4 = c2.im - c4.im;
                const Vec4 re1 = cc(i - 1, k, 0), im1 = cc(i, k, 0);
                const Vec4 ti2 = im1 + c3.im;
                const Vec4 ti3 = im1 - c3.im;
                const Vec4 tr2 = re1 + c3.re;
                const Vec4 tr3 = re1 - c3.re;
                // Columns 0 and 2 hold results in rising order; columns 3 and 1 hold the
                // conjugates of the remaining two, running downwards through ic.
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
    // Reached only for even ido. The lone real values of the four inputs are turned by 0, 45, 90
    // and 135 degrees, which gives two complex results: c1 + tr1 with imaginary part ti1 - c3, and
    // c1 - tr1 with ti1 + c3. Inputs 1, 0, 1, 0 yield 1 - i and 1 + i.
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

// Like real_pass_3, it needs an odd ido, since a lone last value would be left unread.
void real_pass_5(int ido_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                 const float* wa3, const float* wa4) {
    const Index ido = ido_, l1 = l1_;
    const RealPassInput cc{cc_, ido, l1};
    const RealPassOutput ch{ch_, ido, 5};
    const Vec4 vtr11 = splat4(tr11), vtr12 = splat4(tr12), vti11 = splat4(ti11), vti12 = splat4(ti12);
    for (Index k = 0; k < l1; ++k) {
        const Vec4 c1 = cc(0, k, 0), c2 = cc(0, k, 1), c3 = cc(0, k, 2), c4 = cc(0, k, 3), c5 = cc(0, k, 4);
        // Inputs 2 and 5, and 3 and 4, sit at opposite angles, so their sums need only cosines and
        // their differences only sines.
        const Vec4 cr2 = c5 + c2;
        const Vec4 ci5 = c5 - c2;
        const Vec4 cr3 = c4 + c3;
        const Vec4 ci4 = c4 - c3;
        ch.put(0, 0, k, c1 + cr2 + cr3);
        ch.put(ido - 1, 1, k, c1 + vtr11 * cr2 + vtr12 * cr3);
        ch.put(0, 2, k, vti11 * ci5 + vti12 * ci4);
        // Doubling the frequency doubles the angles: 72 becomes 144 degrees, and 144 becomes 288,
        // whose cosine equals cos 72 and whose sine is -sin 72. Hence the swapped cosines here and
        // the minus sign in column 4.
        ch.put(ido - 1, 3, k, c1 + vtr12 * cr2 + vtr11 * cr3);
        ch.put(0, 4, k, vti12 * ci5 - vti11 * ci4);
    }
    if (ido == 1) return;
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 2; i < ido; i += 2) {
            const Index ic = ido - i;
            const Rotated d2 = twiddled(wa1, i - 2, cc(i - 1, k, 1), cc(i, k, 1));
            const Rotated d3 = twiddled(wa2, i - 2, cc(i - 1, k, 2), cc(i, k, 2));
            const Rotated d4 = twiddled(wa3, i - 2, cc(i - 1, k, 3), cc(i, k, 3));
            const Rotated d5 = twiddled(wa4, i - 2, cc(i - 1, k, 4), cc(i, k, 4));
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
            // Columns 2 and 4 receive the rising frequencies around ido and 2 * ido; columns 1 and
            // 3 receive the conjugates just below them, so the signs of ti2 and ti3 are reversed
            // there.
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

void complex_pass_2(int ido2_, int l1_, const float* cc_, float* ch_, const float* wa1) {
    const Index ido2 = ido2_, l1 = l1_;
    const ComplexPassInput cc{cc_, ido2, 2};
    const ComplexPassOutput ch{ch_, ido2, l1};
    // A single complex element per group would have twiddle 1, so the results are stored unturned
    // and wa1 is not read.
    if (ido2 == 2) {
        for (Index k = 0; k < l1; ++k) {
            ch.put(0, k, 0, cc(0, 0, k) + cc(0, 1, k));
            ch.put(0, k, 1, cc(0, 0, k) - cc(0, 1, k));
            ch.put(1, k, 0, cc(1, 0, k) + cc(1, 1, k));
            ch.put(1, k, 1, cc(1, 0, k) - cc(1, 1, k));
        }
        return;
    }
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 0; i < ido2; i += 2) {
            const Vec4 re0 = cc(i, 0, k), im0 = cc(i + 1, 0, k);
            const Vec4 re1 = cc(i, 1, k), im1 = cc(i + 1, 1, k);
            ch.put(i, k, 0, re0 + re1);
            ch.put(i + 1, k, 0, im0 + im1);
            // Only the difference is turned; the sum belongs to output 0, whose twiddle is 1.
            const Rotated d2 = twiddled(wa1, i, re0 - re1, im0 - im1);
            ch.put(i + 1, k, 1, d2.im);
            ch.put(i, k, 1, d2.re);
        }
    }
}

void complex_pass_3(int ido2_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2) {
    const Index ido2 = ido2_, l1 = l1_;
    const ComplexPassInput cc{cc_, ido2, 3};
    const ComplexPassOutput ch{ch_, ido2, l1};
    // The sine is negated once here for the negative exponent, so the butterfly below can add the
    // term times +i.
    const Vec4 vtaur = splat4(taur), vtaui = splat4(minus_one * taui);
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 0; i < ido2; i += 2) {
            const Vec4 re1 = cc(i, 0, k), im1 = cc(i + 1, 0, k);
            const Vec4 re2 = cc(i, 1, k), im2 = cc(i + 1, 1, k);
            const Vec4 re3 = cc(i, 2, k), im3 = cc(i + 1, 2, k);
            const Vec4 tr2 = re2 + re3;
            const Vec4 cr2 = re1 + vtaur * tr2;
            const Vec4 ti2 = im2 + im3;
            const Vec4 ci2 = im1 + vtaur * ti2;
            const Vec4 cr3 = vtaui * (re2 - re3);
            const Vec4 ci3 = vtaui * (im2 - im3);
            ch.put(i, k, 0, re1 + tr2);
            ch.put(i + 1, k, 0, im1 + ti2);
            // Output 1 is (cr2, ci2) + i * (cr3, ci3), output 2 the same with a minus. Real inputs
            // 1, 2, 3 give cr2 = -1.5 and cr3 = 0.866, hence -1.5 + 0.866i and -1.5 - 0.866i.
            const Vec4 dr2 = cr2 - ci3, dr3 = cr2 + ci3;
            const Vec4 di2 = ci2 + cr3, di3 = ci2 - cr3;
            // With ido2 = 2 the loop runs once with i = 0, so the literal indices 0 and 1 are i
            // and i + 1, and the tables stay unread.
            if (ido2 == 2) {
                ch.put(0, k, 1, dr2);
                ch.put(0, k, 2, dr3);
                ch.put(1, k, 1, di2);
                ch.put(1, k, 2, di3);
            } else {
                const Rotated x2 = twiddled(wa1, i, dr2, di2);
                const Rotated x3 = twiddled(wa2, i, dr3, di3);
                ch.put(i, k, 1, x2.re);
                ch.put(i + 1, k, 1, x2.im);
                ch.put(i, k, 2, x3.re);
                ch.put(i + 1, k, 2, x3.im);
            }
        }
    }
}

void complex_pass_4(int ido2_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                    const float* wa3) {
    const Index ido2 = ido2_, l1 = l1_;
    const ComplexPassInput cc{cc_, ido2, 4};
    const ComplexPassOutput ch{ch_, ido2, l1};
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 0; i < ido2; i += 2) {
            const Vec4 re1 = cc(i, 0, k), im1 = cc(i + 1, 0, k);
            const Vec4 re2 = cc(i, 1, k), im2 = cc(i + 1, 1, k);
            const Vec4 re3 = cc(i, 2, k), im3 = cc(i + 1, 2, k);
            const Vec4 re4 = cc(i, 3, k), im4 = cc(i + 1, 3, k);
            const Vec4 ti1 = im1 - im3;
            const Vec4 ti2 = im1 + im3;
            const Vec4 ti3 = im2 + im4;
            // Together with ti4 this is -i * (z2 - z4), formed by swapping parts instead of
            // multiplying. Real inputs 1, 2, 3, 4 give tr1 = -2 and ti4 = 2, so output 1 is -2 +
            // 2i and output 3 is -2 - 2i.
            const Vec4 tr4 = im2 - im4;
            const Vec4 tr1 = re1 - re3;
            const Vec4 tr2 = re1 + re3;
            const Vec4 ti4 = re4 - re2;
            const Vec4 tr3 = re2 + re4;
            ch.put(i, k, 0, tr2 + tr3);
            ch.put(i + 1, k, 0, ti2 + ti3);
            const Vec4 cr3 = tr2 - tr3, ci3 = ti2 - ti3;
            const Vec4 cr2 = tr1 + tr4, cr4 = tr1 - tr4;
            const Vec4 ci2 = ti1 + ti4, ci4 = ti1 - ti4;
            if (ido2 == 2) {
                ch.put(0, k, 1, cr2);
                ch.put(1, k, 1, ci2);
                ch.put(0, k, 2, cr3);
                ch.put(1, k, 2, ci3);
                ch.put(0, k, 3, cr4);
                ch.put(1, k, 3, ci4);
            } else {
                // Suffixes count from 1: x2 is output 1 and takes wa1, x4 is output 3 and takes
                // wa3.
                const Rotated x2 = twiddled(wa1, i, cr2, ci2);
                const Rotated x3 = twiddled(wa2, i, cr3, ci3);
                const Rotated x4 = twiddled(wa3, i, cr4, ci4);
                ch.put(i, k, 1, x2.re);
                ch.put(i + 1, k, 1, x2.im);
                ch.put(i, k, 2, x3.re);
                ch.put(i + 1, k, 2, x3.im);
                ch.put(i, k, 3, x4.re);
                ch.put(i + 1, k, 3, x4.im);
            }
        }
    }
}

void complex_pass_5(int ido2_, int l1_, const float* cc_, float* ch_, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4) {
    const Index ido2 = ido2_, l1 = l1_;
    const ComplexPassInput cc{cc_, ido2, 5};
    const ComplexPassOutput ch{ch_, ido2, l1};
    const Vec4 vtr11 = splat4(tr11), vtr12 = splat4(tr12);
    // Both sines are negated for the negative exponent, as in complex_pass_3.
    const Vec4 vti11 = splat4(minus_one * ti11), vti12 = splat4(minus_one * ti12);
    for (Index k = 0; k < l1; ++k) {
        for (Index i = 0; i < ido2; i += 2) {
            const Vec4 re1 = cc(i, 0, k), im1 = cc(i + 1, 0, k);
            const Vec4 re2 = cc(i, 1, k), im2 = cc(i + 1, 1, k);
            const Vec4 re3 = cc(i, 2, k), im3 = cc(i + 1, 2, k);
            const Vec4 re4 = cc(i, 3, k), im4 = cc(i + 1, 3, k);
            const Vec4 re5 = cc(i, 4, k), im5 = cc(i + 1, 4, k);
            const Vec4 ti5 = im2 - im5;
            const Vec4 ti2 = im2 + im5;
            const Vec4 ti4 = im3 - im4;
            const Vec4 ti3 = im3 + im4;
            const Vec4 tr5 = re2 - re5;
            const Vec4 tr2 = re2 + re5;
            const Vec4 tr4 = re3 - re4;
            const Vec4 tr3 = re3 + re4;
            ch.put(i, k, 0, re1 + tr2 + tr3);
            ch.put(i + 1, k, 0, im1 + ti2 + ti3);
            const Vec4 cr2 = re1 + vtr11 * tr2 + vtr12 * tr3;
            const Vec4 ci2 = im1 + vtr11 * ti2 + vtr12 * ti3;
            const Vec4 cr3 = re1 + vtr12 * tr2 + vtr11 * tr3;
            const Vec4 ci3 = im1 + vtr12 * ti2 + vtr11 * ti3;
            const Vec4 cr5 = vti11 * tr5 + vti12 * tr4;
            const Vec4 ci5 = vti11 * ti5 + vti12 * ti4;
            const Vec4 cr4 = vti12 * tr5 - vti11 * tr4;
            const Vec4 ci4 = vti12 * ti5 - vti11 * ti4;
            // Outputs 2 and 3 share cr3, ci3 and differ only in the sign of the i * (cr4, ci4)
            // term; outputs 1 and 4 do the same with cr2, ci2 and (cr5, ci5). For a lone re2 = 1,
            // output 1 is 0.309 - 0.951i and output 2 is -0.809 - 0.588i.
            const Vec4 dr3 = cr3 - ci4, dr4 = cr3 + ci4;
            const Vec4 di3 = ci3 + cr4, di4 = ci3 - cr4;
            const Vec4 dr5 = cr2 + ci5, dr2 = cr2 - ci5;
            const Vec4 di5 = ci2 - cr5, di2 = ci2 + cr5;
            if (ido2 == 2) {
                ch.put(0, k, 1, dr2);
                ch.put(1, k, 1, di2);
                ch.put(0, k, 2, dr3);
                ch.put(1, k, 2, di3);
                ch.put(0, k, 3, dr4);
                ch.put(1, k, 3, di4);
                ch.put(0, k, 4, dr5);
                ch.put(1, k, 4, di5);
            } else {
                const Rotated x2 = twiddled(wa1, i, dr2, di2);
                const Rotated x3 = twiddled(wa2, i, dr3, di3);
                const Rotated x4 = twiddled(wa3, i, dr4, di4);
                const Rotated x5 = twiddled(wa4, i, dr5, di5);
                ch.put(i, k, 1, x2.re);
                ch.put(i + 1, k, 1, x2.im);
                ch.put(i, k, 2, x3.re);
                ch.put(i + 1, k, 2, x3.im);
                ch.put(i, k, 3, x4.re);
                ch.put(i + 1, k, 3, x4.im);
                ch.put(i, k, 4, x5.re);
                ch.put(i + 1, k, 4, x5.im);
            }
        }
    }
}

}  // namespace zentrova::detail
