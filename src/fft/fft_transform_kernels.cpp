// The FFT transform proper on the flavour's vectors: the radix passes, then
// the radix-4 combination of the four lane spectra straight into the
// caller's layout; with AVX2 also two Real transforms side by side.
// Compiled once per vector flavour; its vectors and layouts (fft_vectors.hpp)
// keep every lane's operations those of the 4-lane text.
#include <cstddef>
#include <cstring>

#include "common/interruption.hpp"
#include "fft/fft_kernels.hpp"
#include "fft/fft_passes.hpp"
#include "fft/fft_vectors.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

namespace {

using namespace fft_vectors;
using simd::load4;
using simd::Vec4;
using Index = std::ptrdiff_t;

constexpr float sqrt_half = 0.70710677f;

Vec4 vec_at(const float* buffer, Index v) { return load4(buffer + 4 * v); }

// A long transform looks for stop requests between its passes.
void check_stop_if_long(const FftSetup& setup) {
    if (setup.size >= fft_interruptible_size) throw_if_interrupted();
}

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

template <class Layout>
const float* real_passes(const FftSetup& setup, const float* input, TargetPair targets) {
    const FftFactors& factors = setup.factors;
    const float* wa = setup.pass_twiddles;
    std::int32_t ido = 1, iw = factors.sub_size - 1;
    for (std::int32_t at = factors.count - 1; at >= 0; --at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l1 = radices_product(factors, 0, at);
        check_stop_if_long(setup);
        iw -= (ip - 1) * ido;
        float* output = pass_output(input, targets);
        const float* w = wa + iw;
        switch (ip) {
            case 2: detail::real_pass_2<Layout>(ido, l1, input, output, w); break;
            case 3: detail::real_pass_3<Layout>(ido, l1, input, output, w, w + ido); break;
            case 4: detail::real_pass_4<Layout>(ido, l1, input, output, w, w + ido, w + 2 * ido); break;
            default: detail::real_pass_5<Layout>(ido, l1, input, output, w, w + ido, w + 2 * ido, w + 3 * ido); break;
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
        check_stop_if_long(setup);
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

// Where the finishing step reads and writes: one transform, or (on AVX2)
// two side by side.  Offsets are those of one transform, in floats.
struct SingleFinish {
    using Value = Complex;
    static Value load(const float* input, Index v) { return load_complex<Value>(input + 4 * v); }
    // Vector 0 as both parts (frequency 0 has no imaginary part before it).
    static Value dc(const float* input) { return join_parts<Value>(vec_at(input, 0), vec_at(input, 0)); }
    static void store(float* output, Index at, Value z) { store_interleaved(output + at, z); }
};

#if defined(ZENTROVA_SIMD_AVX2)
// One block of one transform in 4-lane vectors.
struct FourLaneFinish {
    using Value = SplitComplex;
    static Value load(const float* input, Index v) { return load_complex<Value>(input + 4 * v); }
    static Value dc(const float* input) { return {vec_at(input, 0), vec_at(input, 0)}; }
    static void store(float* output, Index at, Value z) { store_interleaved(output + at, z); }
};

struct PairedFinish {
    using Value = PairedComplex;
    static Value load(const float* input, Index v) {
        return {simd::load8(input + 8 * v), simd::load8(input + 8 * v + 8)};
    }
    static Value dc(const float* input) { return {simd::load8(input), simd::load8(input)}; }
    static void store(float* output, Index at, Value z) {
        simd::store8(output + 2 * at, {_mm256_unpacklo_ps(z.re.v, z.im.v)});
        simd::store8(output + 2 * at + 8, {_mm256_unpackhi_ps(z.re.v, z.im.v)});
    }
};
#endif

// The four lane spectra at the block's four frequencies k, each turned by
// its finishing twiddle e^(-2 pi i j k / N); their radix-4 combination is
// X[k + q N/4] = sum_j (-i)^(j q) y[j].  Inlined, so that the four values
// stay in registers.
template <class C>
[[gnu::always_inline]] inline void turn_spectra(C (&y)[4], const float* twiddles) {
    transpose_parts(y);
    for (int m = 1; m <= 3; ++m) y[m] = turned_by(y[m], twiddles + 8 * (m - 1));
}

// The values of one finishing block of a Real transform, lane l holding
// frequency k = 4b + l: X[k], X[N/4 - k], X[N/4 + k], X[N/2 - k].
template <class Finish>
struct RealBlock {
    typename Finish::Value v[4];
};

// The block's values from its turned spectra.
template <class C>
struct BlockValues {
    C v[4];
};

template <class C>
[[gnu::always_inline]] inline BlockValues<C> combined_spectra(const C (&y)[4]) {
    const C sum02 = y[0] + y[2], sum13 = y[1] + y[3];
    // Imaginary differences kept with the sign the conjugates need.
    const C diff02 = conj_diff(y[0], y[2]), diff31 = conj_diff(y[3], y[1]);
    return {{sum02 + sum13,
             plus_i(diff02, diff31),
             add_sub(pick<Part::Re, Part::Re>(diff02, diff31), pick<Part::Im, Part::Im>(diff31, diff02)),
             conj_diff(sum02, sum13)}};
}

template <class Finish>
[[gnu::always_inline]] inline RealBlock<Finish> real_block(const FftSetup& setup, const float* input, Index b) {
    using C = typename Finish::Value;
    C y[4];
    for (Index l = 0; l < 4; ++l) {
        // Frequency 0's lane is replaced by the corner values.
        y[l] = b == 0 && l == 0 ? Finish::dc(input) : Finish::load(input, 8 * b + 2 * l - 1);
    }
    turn_spectra(y, setup.finish_twiddles + 24 * b);
    const BlockValues<C> values = combined_spectra(y);
    return {{values.v[0], values.v[1], values.v[2], values.v[3]}};
}

// The four spectra at DC and at the lane Nyquist frequency give X at the
// eighths of the circle, which the general formula would fold onto itself:
// X[0], X[N/2], X[N/8], X[N/4], X[3N/8] go to lane 0 of block 0.  dc and ny
// are one transform's vectors 0 and n - 1.
struct Corner {
    float value[8];
};

Corner real_corner(const float* dc, const float* ny) {
    const float even_dc = dc[0] + dc[2], odd_dc = dc[1] + dc[3];
    const float s = sqrt_half;
    return {{even_dc + odd_dc,
             even_dc - odd_dc,
             ny[0] + s * (ny[1] - ny[3]),
             -ny[2] - s * (ny[1] + ny[3]),
             dc[0] - dc[2],
             dc[3] - dc[1],
             ny[0] - s * (ny[1] - ny[3]),
             ny[2] - s * (ny[1] + ny[3])}};
}

template <class Finish>
void put_real_corner(const float* input, std::int32_t n, RealBlock<Finish>& block) {
    const Corner c = real_corner(input, input + 4 * static_cast<Index>(n - 1));
    for (int v = 0; v < 4; ++v) block.v[v] = with_lane0(block.v[v], c.value[2 * v], c.value[2 * v + 1]);
}

#if defined(ZENTROVA_SIMD_AVX2)
void put_real_corner(const float* input, std::int32_t n, RealBlock<PairedFinish>& block) {
    const float* ny = input + 8 * static_cast<Index>(n - 1);
    const Corner a = real_corner(input, ny), b = real_corner(input + 4, ny + 4);
    for (int v = 0; v < 4; ++v) {
        block.v[v] = with_lane0(block.v[v], a.value[2 * v], a.value[2 * v + 1], b.value[2 * v], b.value[2 * v + 1]);
    }
}
#endif

// Values 1 and 3 of the blocks run downwards in frequency.  Output group g
// (frequencies N/8 + 4g .. N/8 + 4g + 3, and the same plus N/4) takes lane 0
// of block (B - g) mod B and lanes 3, 2, 1 of block B - g - 1.
template <class Finish>
struct Downward {
    typename Finish::Value v1;
    typename Finish::Value v3;
};

template <class Finish>
void put_downward_group(float* output, std::int32_t size, Index g, Downward<Finish> next, Downward<Finish> prev) {
    const Index quarter = size / 4, half = size / 2;
    Finish::store(output, quarter + 8 * g, lane0_then_reversed_high(next.v1, prev.v1));
    Finish::store(output, quarter + half + 8 * g, lane0_then_reversed_high(next.v3, prev.v3));
}

template <class Finish>
void put_upward_values(float* output, std::int32_t size, Index b, const RealBlock<Finish>& block) {
    Finish::store(output, 8 * b, block.v[0]);
    Finish::store(output, size / 2 + 8 * b, block.v[2]);
}

// Block 0, with the corner values; returns its downward values, which the
// last group needs.
template <class Finish>
Downward<Finish> finish_first_block(const FftSetup& setup, const float* input, float* output) {
    RealBlock<Finish> first = real_block<Finish>(setup, input, 0);
    put_real_corner(input, setup.factors.sub_size, first);
    put_upward_values(output, setup.size, 0, first);
    return {first.v[1], first.v[3]};
}

// Block b of `blocks`, after the block whose downward values are `prev`;
// returns its own.
template <class Finish>
[[gnu::always_inline]] inline Downward<Finish> finish_block(const FftSetup& setup, const float* input, float* output,
                                                           Index b, Index blocks, Downward<Finish> prev) {
    const RealBlock<Finish> block = real_block<Finish>(setup, input, b);
    put_upward_values(output, setup.size, b, block);
    const Downward<Finish> down{block.v[1], block.v[3]};
    put_downward_group(output, setup.size, blocks - b, down, prev);
    return down;
}

// Radix-4 combination of the lane spectra, written straight into the
// spectrum layout.  Only the downward values of a block are kept for the
// next: copying whole blocks, the compiler moves them through memory.
template <class Finish>
void finish_real(const FftSetup& setup, const float* input, float* output) {
    const Index blocks = setup.size / 32;
    const Downward<Finish> first = finish_first_block<Finish>(setup, input, output);
    Downward<Finish> prev = first;
    for (Index b = 1; b < blocks; ++b) prev = finish_block(setup, input, output, b, blocks, prev);
    put_downward_group(output, setup.size, 0, first, prev);
}

#if defined(ZENTROVA_SIMD_AVX2)
// One transform's neighbouring blocks b and b + 1 in one register (block b
// in the low halves): the same operations on independent values, so the
// 4-lane text runs on both at once.  Block 0 (the corner) and a last odd
// block stay 4-lane.
using BlockPair = Split<simd::Vec8>;

inline simd::Vec8 two_blocks(const float* p) { return simd::join(load4(p), load4(p + 32)); }

[[gnu::always_inline]] inline BlockValues<BlockPair> block_pair(const FftSetup& setup, const float* input, Index b) {
    BlockPair y[4];
    for (Index l = 0; l < 4; ++l) {
        const float* at = input + 4 * (8 * b + 2 * l - 1);
        y[l] = {two_blocks(at), two_blocks(at + 4)};
    }
    transpose_parts(y);
    const float* twiddles = setup.finish_twiddles + 24 * b;
    for (int m = 1; m <= 3; ++m) {
        const float* cs = twiddles + 8 * (m - 1);
        const simd::Vec8 c = simd::join(load4(cs), load4(cs + 24)), s = simd::join(load4(cs + 4), load4(cs + 28));
        y[m] = {y[m].re * c - y[m].im * s, y[m].re * s + y[m].im * c};
    }
    return combined_spectra(y);
}

// z's halves stored interleaved: the low one at `low`, the high one at `high`.
inline void store_halves(float* low, float* high, BlockPair z) {
    const __m256 first = _mm256_unpacklo_ps(z.re.v, z.im.v), second = _mm256_unpackhi_ps(z.re.v, z.im.v);
    _mm256_storeu_ps(low, _mm256_permute2f128_ps(first, second, 0x20));
    _mm256_storeu_ps(high, _mm256_permute2f128_ps(first, second, 0x31));
}

inline BlockPair block_before(SplitComplex previous, BlockPair pair) {
    return {simd::join(previous.re, simd::low_half(pair.re)), simd::join(previous.im, simd::low_half(pair.im))};
}
inline SplitComplex high_block(BlockPair pair) { return {simd::high_half(pair.re), simd::high_half(pair.im)}; }

// finish_real for one transform on AVX2: blocks two at a time.  Block b's
// downward group is B - b, so the pair's two groups lie side by side, block
// b + 1's first.
void finish_real_in_pairs(const FftSetup& setup, const float* input, float* output) {
    const Index blocks = setup.size / 32, quarter = setup.size / 4, half = setup.size / 2;
    const Downward<FourLaneFinish> first = finish_first_block<FourLaneFinish>(setup, input, output);
    Downward<FourLaneFinish> prev = first;
    Index b = 1;
    for (; b + 2 <= blocks; b += 2) {
        const BlockValues<BlockPair> pair = block_pair(setup, input, b);
        store_halves(output + 8 * b, output + 8 * b + 8, pair.v[0]);
        store_halves(output + half + 8 * b, output + half + 8 * b + 8, pair.v[2]);
        const Index g = blocks - b;
        const BlockPair down1 = lane0_then_reversed_high(pair.v[1], block_before(prev.v1, pair.v[1]));
        const BlockPair down3 = lane0_then_reversed_high(pair.v[3], block_before(prev.v3, pair.v[3]));
        store_halves(output + quarter + 8 * g, output + quarter + 8 * (g - 1), down1);
        store_halves(output + quarter + half + 8 * g, output + quarter + half + 8 * (g - 1), down3);
        prev = {high_block(pair.v[1]), high_block(pair.v[3])};
    }
    for (; b < blocks; ++b) prev = finish_block(setup, input, output, b, blocks, prev);
    put_downward_group(output, setup.size, 0, first, prev);
}
#endif

void finish_complex(const FftSetup& setup, const float* input, float* output) {
    const Index blocks = setup.size / 16, quarter_floats = setup.size / 2;
    for (Index b = 0; b < blocks; ++b) {
        Complex y[4];
        for (Index l = 0; l < 4; ++l) y[l] = SingleFinish::load(input, 8 * b + 2 * l);
        turn_spectra(y, setup.finish_twiddles + 24 * b);
        const Complex sum02 = y[0] + y[2], sum13 = y[1] + y[3];
        const Complex diff02 = y[0] - y[2], diff13 = y[1] - y[3];
        // X[k + q N/4] for the block's four k, in natural order.
        SingleFinish::store(output, 8 * b, sum02 + sum13);
        SingleFinish::store(output, 8 * b + quarter_floats, minus_i(diff02, diff13));
        SingleFinish::store(output, 8 * b + 2 * quarter_floats, sum02 - sum13);
        SingleFinish::store(output, 8 * b + 3 * quarter_floats, plus_i(diff02, diff13));
    }
}

}  // namespace

void fft_transform(const FftSetup& setup, const float* input, float* output, float* work) {
    // The passes alternate between output and work, starting so that the
    // last one writes the work area: the finishing step then writes the
    // output directly.
    const bool odd_count = setup.factors.count % 2 == 1;
    const TargetPair targets = odd_count ? TargetPair{output, work} : TargetPair{work, output};
    const float* passed = setup.kind == FftKind::Real ? real_passes<SingleLayout>(setup, input, targets)
                                             : complex_passes(setup, input, targets);
#if defined(ZENTROVA_SIMD_AVX2)
    const auto finish = setup.kind == FftKind::Real ? finish_real_in_pairs : finish_complex;
#else
    const auto finish = setup.kind == FftKind::Real ? finish_real<SingleFinish> : finish_complex;
#endif
    if (passed == work) {
        finish(setup, work, output);
        return;
    }
    // Output = input with an even radix count: the first pass had to write
    // the work area, so the last one wrote the output.
    finish(setup, passed, work);
    const Index floats = setup.kind == FftKind::Real ? Index{setup.size} : 2 * Index{setup.size};
    std::memcpy(output, work, static_cast<std::size_t>(floats) * sizeof(float));
}

#if defined(ZENTROVA_SIMD_AVX2)
void fft_transform_two(const FftSetup& setup, const float* input, float* output, float* work) {
    // As fft_transform for a Real setup, with buffers of 2N floats; input
    // and output never coincide here.
    const bool odd_count = setup.factors.count % 2 == 1;
    const TargetPair targets = odd_count ? TargetPair{output, work} : TargetPair{work, output};
    const float* passed = real_passes<PairedLayout>(setup, input, targets);
    finish_real<PairedFinish>(setup, passed, passed == work ? output : work);
    if (passed != work) std::memcpy(output, work, 2 * static_cast<std::size_t>(setup.size) * sizeof(float));
}
#endif

}  // namespace zentrova::ZENTROVA_FLAVOUR
