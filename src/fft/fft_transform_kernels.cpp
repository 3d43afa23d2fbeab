// The FFT transform proper on the flavour's vectors: the radix passes, then
// the radix-4 combination of the four lane spectra straight into the
// caller's layout.  Compiled once per vector flavour.
#include <cstddef>
#include <cstring>

#include "common/simd.hpp"
#include "fft/fft_kernels.hpp"
#include "fft/fft_passes.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

namespace {

using simd::interleave_high;
using simd::interleave_low;
using simd::load4;
using simd::store4;
using simd::Vec4;
using Index = std::ptrdiff_t;

constexpr float sqrt_half = 0.70710677f;

Vec4 vec_at(const float* buffer, Index v) { return load4(buffer + 4 * v); }

struct TargetPair {
    float* first;
    float* second;
};

// The buffer a pass writes: never the one it reads.
float* pass_output(const float* input, TargetPair targets) {
    return input == targets.second ? targets.first : targets.second;
}

// The product of radices from .. to - 1 (multiplying is much cheaper than
// the divisions the classic loops use, which matters at small sizes).
std::int32_t radices_product(const FftFactors& factors, std::int32_t from, std::int32_t to) {
    std::int32_t product = 1;
    for (std::int32_t at = from; at < to; ++at) product *= factors.radix[at];
    return product;
}

const float* real_passes(const FftSetup& setup, const float* input, TargetPair targets) {
    const FftFactors& factors = setup.factors;
    const float* wa = setup.pass_twiddles;
    std::int32_t ido = 1, iw = factors.sub_size - 1;
    for (std::int32_t at = factors.count - 1; at >= 0; --at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l1 = radices_product(factors, 0, at);
        iw -= (ip - 1) * ido;
        float* output = pass_output(input, targets);
        const float* w = wa + iw;
        switch (ip) {
            case 2: detail::real_pass_2(ido, l1, input, output, w); break;
            case 3: detail::real_pass_3(ido, l1, input, output, w, w + ido); break;
            case 4: detail::real_pass_4(ido, l1, input, output, w, w + ido, w + 2 * ido); break;
            default: detail::real_pass_5(ido, l1, input, output, w, w + ido, w + 2 * ido, w + 3 * ido); break;
        }
        ido *= ip;
        input = output;
    }
    return input;
}

// The first pass reads the caller's interleaved values and splits them on
// the way; lane j of complex element m then carries z[4m + j].
const float* complex_passes(const FftSetup& setup, const float* input, TargetPair targets) {
    const FftFactors& factors = setup.factors;
    const float* wa = setup.pass_twiddles;
    std::int32_t l1 = 1, iw = 0;
    detail::ComplexLayout layout = detail::ComplexLayout::Interleaved;
    for (std::int32_t at = 0; at < factors.count; ++at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l2 = l1 * ip, ido2 = 2 * radices_product(factors, at + 1, factors.count);
        float* output = pass_output(input, targets);
        const float* w = wa + iw;
        switch (ip) {
            case 2: detail::complex_pass_2(ido2, l1, input, output, w, layout); break;
            case 3: detail::complex_pass_3(ido2, l1, input, output, w, w + ido2, layout); break;
            case 4: detail::complex_pass_4(ido2, l1, input, output, w, w + ido2, w + 2 * ido2, layout); break;
            default:
                detail::complex_pass_5(ido2, l1, input, output, w, w + ido2, w + 2 * ido2, w + 3 * ido2, layout);
                break;
        }
        l1 = l2;
        iw += (ip - 1) * ido2;
        input = output;
        layout = detail::ComplexLayout::Split;
    }
    return input;
}

struct ComplexVec {
    Vec4 re;
    Vec4 im;
};

ComplexVec turned(ComplexVec y, const float* twiddles, int m) {
    const Vec4 c = vec_at(twiddles, 2 * (m - 1)), s = vec_at(twiddles, 2 * (m - 1) + 1);
    return {y.re * c - y.im * s, y.re * s + y.im * c};
}

// The four lane spectra at the block's four frequencies k, each turned by
// its finishing twiddle e^(-2 pi i j k / N); their radix-4 combination is
// X[k + q N/4] = sum_j (-i)^(j q) y[j].
struct TurnedSpectra {
    ComplexVec y[4];
};

TurnedSpectra turned_spectra(Vec4 (&re)[4], Vec4 (&im)[4], const float* twiddles) {
    simd::transpose4(re[0], re[1], re[2], re[3]);
    simd::transpose4(im[0], im[1], im[2], im[3]);
    return {{{re[0], im[0]},
             turned({re[1], im[1]}, twiddles, 1),
             turned({re[2], im[2]}, twiddles, 2),
             turned({re[3], im[3]}, twiddles, 3)}};
}

void put_interleaved(float* output, Index float_at, Vec4 re, Vec4 im) {
    store4(output + float_at, interleave_low(re, im));
    store4(output + float_at + 4, interleave_high(re, im));
}

// The eight values of one finishing block of a Real transform, lane l
// holding frequency k = 4b + l: X[k], X[N/4 - k], X[N/4 + k], X[N/2 - k],
// real part then imaginary part.
struct RealBlock {
    Vec4 v[8];
};

RealBlock real_block(const FftSetup& setup, const float* input, Index b) {
    Vec4 re[4], im[4];
    for (Index l = 0; l < 4; ++l) {
        // Frequency 0 has no imaginary part before it; its lane is replaced
        // by the corner values.
        re[l] = vec_at(input, b == 0 && l == 0 ? 0 : 8 * b + 2 * l - 1);
        im[l] = vec_at(input, 8 * b + 2 * l);
    }
    const TurnedSpectra t = turned_spectra(re, im, setup.finish_twiddles + 24 * b);
    const ComplexVec (&y)[4] = t.y;
    // Imaginary differences kept with the sign the conjugates need.
    const Vec4 sum02_re = y[0].re + y[2].re, sum02_im = y[0].im + y[2].im;
    const Vec4 sum13_re = y[1].re + y[3].re, sum13_im = y[1].im + y[3].im;
    const Vec4 diff02_re = y[0].re - y[2].re, diff20_im = y[2].im - y[0].im;
    const Vec4 diff31_re = y[3].re - y[1].re, diff13_im = y[1].im - y[3].im;
    return {{sum02_re + sum13_re, sum02_im + sum13_im,      // X[k]
             diff02_re - diff13_im, diff20_im + diff31_re,  // X[N/4 - k]
             diff02_re + diff13_im, diff31_re - diff20_im,  // X[N/4 + k]
             sum02_re - sum13_re, sum13_im - sum02_im}};    // X[N/2 - k]
}

// The four spectra at DC and at the lane Nyquist frequency give X at the
// eighths of the circle, which the general formula would fold onto itself:
// X[0], X[N/2], X[N/8], X[N/4], X[3N/8] go to lane 0 of block 0.
void put_real_corner(const float* input, std::int32_t n, RealBlock& block) {
    const float* dc = input;
    const float* ny = input + 4 * static_cast<Index>(n - 1);
    const float even_dc = dc[0] + dc[2], odd_dc = dc[1] + dc[3];
    const float s = sqrt_half;
    const float corner[8] = {even_dc + odd_dc,
                             even_dc - odd_dc,
                             ny[0] + s * (ny[1] - ny[3]),
                             -ny[2] - s * (ny[1] + ny[3]),
                             dc[0] - dc[2],
                             dc[3] - dc[1],
                             ny[0] - s * (ny[1] - ny[3]),
                             ny[2] - s * (ny[1] + ny[3])};
    for (int v = 0; v < 8; ++v) block.v[v] = simd::with_lane0(block.v[v], corner[v]);
}

// Vectors 2, 3 and 6, 7 of the blocks run downwards in frequency.  Output
// group g (frequencies N/8 + 4g .. N/8 + 4g + 3, and the same plus N/4)
// takes lane 0 of block (B - g) mod B and lanes 3, 2, 1 of block B - g - 1.
void put_downward_group(float* output, std::int32_t size, Index g, const RealBlock& next, const RealBlock& prev) {
    const Index quarter = size / 4, half = size / 2;
    for (Index pair = 0; pair < 2; ++pair) {
        const Index v = 2 + 4 * pair;
        const Vec4 re = simd::lane0_then_reversed_high(next.v[v], prev.v[v]);
        const Vec4 im = simd::lane0_then_reversed_high(next.v[v + 1], prev.v[v + 1]);
        put_interleaved(output, quarter + half * pair + 8 * g, re, im);
    }
}

void put_upward_values(float* output, std::int32_t size, Index b, const RealBlock& block) {
    put_interleaved(output, 8 * b, block.v[0], block.v[1]);
    put_interleaved(output, size / 2 + 8 * b, block.v[4], block.v[5]);
}

// Radix-4 combination of the lane spectra, written straight into the
// spectrum layout.
void finish_real(const FftSetup& setup, const float* input, float* output) {
    const Index blocks = setup.size / 32;
    RealBlock first = real_block(setup, input, 0);
    put_real_corner(input, setup.factors.sub_size, first);
    put_upward_values(output, setup.size, 0, first);
    RealBlock prev = first;
    for (Index b = 1; b < blocks; ++b) {
        const RealBlock block = real_block(setup, input, b);
        put_upward_values(output, setup.size, b, block);
        put_downward_group(output, setup.size, blocks - b, block, prev);
        prev = block;
    }
    put_downward_group(output, setup.size, 0, first, prev);
}

void finish_complex(const FftSetup& setup, const float* input, float* output) {
    const Index blocks = setup.size / 16, quarter_floats = setup.size / 2;
    for (Index b = 0; b < blocks; ++b) {
        Vec4 re[4], im[4];
        for (Index l = 0; l < 4; ++l) {
            re[l] = vec_at(input, 8 * b + 2 * l);
            im[l] = vec_at(input, 8 * b + 2 * l + 1);
        }
        const TurnedSpectra t = turned_spectra(re, im, setup.finish_twiddles + 24 * b);
        const ComplexVec (&y)[4] = t.y;
        const Vec4 sum02_re = y[0].re + y[2].re, sum02_im = y[0].im + y[2].im;
        const Vec4 sum13_re = y[1].re + y[3].re, sum13_im = y[1].im + y[3].im;
        const Vec4 diff02_re = y[0].re - y[2].re, diff02_im = y[0].im - y[2].im;
        const Vec4 diff13_re = y[1].re - y[3].re, diff13_im = y[1].im - y[3].im;
        // X[k + q N/4] for the block's four k, in natural order.
        put_interleaved(output, 8 * b, sum02_re + sum13_re, sum02_im + sum13_im);
        put_interleaved(output, 8 * b + quarter_floats, diff02_re + diff13_im, diff02_im - diff13_re);
        put_interleaved(output, 8 * b + 2 * quarter_floats, sum02_re - sum13_re, sum02_im - sum13_im);
        put_interleaved(output, 8 * b + 3 * quarter_floats, diff02_re - diff13_im, diff02_im + diff13_re);
    }
}

}  // namespace

void fft_transform(const FftSetup& setup, const float* input, float* output, float* work) {
    // The passes alternate between output and work, starting so that the
    // last one writes the work area: the finishing step then writes the
    // output directly.
    const bool odd_count = setup.factors.count % 2 == 1;
    const TargetPair targets = odd_count ? TargetPair{output, work} : TargetPair{work, output};
    const float* passed =
        setup.kind == Real ? real_passes(setup, input, targets) : complex_passes(setup, input, targets);
    const auto finish = setup.kind == Real ? finish_real : finish_complex;
    if (passed == work) {
        finish(setup, work, output);
        return;
    }
    // Output = input with an even radix count: the first pass had to write
    // the work area, so the last one wrote the output.
    finish(setup, passed, work);
    const Index floats = setup.kind == Real ? Index{setup.size} : 2 * Index{setup.size};
    std::memcpy(output, work, static_cast<std::size_t>(floats) * sizeof(float));
}

}  // namespace zentrova::ZENTROVA_FLAVOUR
