// The halving filter's kernel, compiled once per vector flavour: a stretch
// of outputs of decimate_by_two, block by block.  Each vector computes as
// many consecutive outputs as it has lanes, every lane with exactly the
// operations of the scalar sum of its output (one_output), so that every
// flavour, width and division of the work gives the same bits.  Only even
// outputs are computed, the even taps (all zero but the centre) are skipped
// and the symmetric taps multiply sums of two samples.
#include <cstdint>

#include "common/interruption.hpp"
#include "common/simd.hpp"
#include "cqt/cqt_kernels.hpp"
#include "cqt/sample_check.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

namespace {

using simd::Vec4;
using simd::Widest;

// Zeros in front of the odd samples: the first output needs 16 of them.
constexpr std::int64_t lead_zeros = 16;
constexpr std::int64_t pad_zeros = 31;
constexpr float sqrt2 = 1.41421354f;

// The split samples of one block of outputs first .. first+count-1:
// even[j] = x[2(first+j)], and odd[j] = x[2(first+j-16)+1] with zeros
// beyond the signal, so that every output reads 32 odd samples without a
// bounds test.  Small enough to stay in the first-level cache between the
// split and the filtering, so the signal is read once and the outputs
// written once.
constexpr std::int64_t block_outputs = 1024;

struct SplitBlock {
    alignas(32) float even[block_outputs];
    alignas(32) float odd[block_outputs + pad_zeros];
};

void split_block(const SignalWindow& x, std::int64_t first, std::int64_t count, SplitBlock& block) {
    for (std::int64_t j = 0; j < count; ++j) block.even[j] = x.held[2 * (first + j) - x.origin];
    const std::int64_t n_odd = x.length / 2;
    const std::int64_t from = first - lead_zeros;
    const std::int64_t span = count + pad_zeros;
    if (from >= 0 && from + span <= n_odd) {
        const float* odd = x.held + (2 * from + 1 - x.origin);
        for (std::int64_t j = 0; j < span; ++j) block.odd[j] = odd[2 * j];
        return;
    }
    for (std::int64_t j = 0; j < span; ++j) {
        const std::int64_t i = from + j;
        block.odd[j] = i >= 0 && i < n_odd ? x.held[2 * i + 1 - x.origin] : 0.0f;
    }
}

// The filter is symmetric (odd_taps[m] == odd_taps[31 - m]), so each output
// adds the two samples a tap meets before multiplying: 16 additions, 16
// products summed into four partial sums (taps l, l + 4, l + 8, l + 12),
// those joined as (0 + 2) + (1 + 3), the centre tap's product added and the
// gain applied.  Every path, lane and width computes each output with
// exactly these operations in this order.
constexpr int half_taps = 16;
constexpr int partial_sums = 4;

float symmetric_tap_sum(const float* taps, const float* v) {
    float acc[partial_sums];
    for (int m = 0; m < half_taps; ++m) {
        const float product = taps[m] * (v[m] + v[31 - m]);
        acc[m % partial_sums] = m < partial_sums ? product : acc[m % partial_sums] + product;
    }
    return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

float one_output(const HalfbandFilter& filter, const float* v, const float* e) {
    const float sum = symmetric_tap_sum(filter.odd_taps, v) + filter.centre_tap * *e;
    return sum * sqrt2;
}

// The taps, each repeated across the lanes, so that the inner loop only
// loads them.
template <class V>
struct SplatTaps {
    V half[half_taps];
    V centre;
};

template <class V>
SplatTaps<V> splat_taps(const HalfbandFilter& filter) {
    SplatTaps<V> taps;
    for (int m = 0; m < half_taps; ++m) taps.half[m] = simd::splat<V>(filter.odd_taps[m]);
    taps.centre = simd::splat<V>(filter.centre_tap);
    return taps;
}

// `group` vectors of consecutive outputs at once, each lane with the
// operations of one_output: independent sums that keep the adders busy, and
// each tap loaded once for all of them.
template <int group, class V, bool centre = true>
void filter_vectors(const SplatTaps<V>& taps, const float* v, const float* e, float* out) {
    using simd::load_unaligned;
    constexpr int lanes = simd::lanes_of<V>;
    V acc[group][partial_sums];
    // Unrolled, so that the partial sums live in registers.
#pragma GCC unroll 16
    for (int m = 0; m < half_taps; ++m) {
        const V tap = taps.half[m];
#pragma GCC unroll 4
        for (int g = 0; g < group; ++g) {
            const float* w = v + lanes * g;
            const V product = tap * (load_unaligned<V>(w + m) + load_unaligned<V>(w + 31 - m));
            V& sum = acc[g][m % partial_sums];
            sum = m < partial_sums ? product : sum + product;
        }
    }
    const V gain = simd::splat<V>(sqrt2);
    for (int g = 0; g < group; ++g) {
        V sum = (acc[g][0] + acc[g][2]) + (acc[g][1] + acc[g][3]);
        if constexpr (centre) sum = sum + taps.centre * load_unaligned<V>(e + lanes * g);
        simd::store_unaligned(out + lanes * g, sum * gain);
    }
}

// Two vectors at a time measured best with eight lanes: three run out of
// registers.
constexpr int vectors_per_step = 2;

struct HalvingTaps {
    SplatTaps<Widest> wide;
    SplatTaps<Vec4> four;
    const HalfbandFilter* filter;
};

// The samples the next block splits, asked of memory while this block is
// filtered: the filtering is bound by arithmetic and the split by memory, so
// without this a long halving waits for memory once per block.
struct Lookahead {
    const float* samples = nullptr;
    std::int64_t count = 0;
};

Lookahead next_block_samples(const SignalWindow& x, std::int64_t next_first) {
    const std::int64_t from = 2 * next_first - x.origin;
    const std::int64_t held = x.length - x.origin;
    if (from >= held) return {};
    return {x.held + from, held - from < 2 * block_outputs ? held - from : 2 * block_outputs};
}

// Widest vectors first, several at a time while there are enough outputs,
// then four at a time, then one by one.  Each step of the first loop asks
// for as many of the next block's samples as its outputs read here.
void filter_block(const HalvingTaps& taps, const SplitBlock& block, std::int64_t count, float* out,
                  const Lookahead& ahead) {
    constexpr int wide = simd::lanes_of<Widest>;
    constexpr int step_outputs = wide * vectors_per_step;
    std::int64_t j = 0;
    for (; j + step_outputs <= count; j += step_outputs) {
        if (2 * (j + step_outputs) <= ahead.count) {
#pragma GCC unroll 4
            for (int line = 0; line < 2 * step_outputs; line += 16) __builtin_prefetch(ahead.samples + 2 * j + line);
        }
        filter_vectors<vectors_per_step>(taps.wide, block.odd + j, block.even + j, out + j);
    }
    for (; j + wide <= count; j += wide) filter_vectors<1>(taps.wide, block.odd + j, block.even + j, out + j);
    for (; j + 4 <= count; j += 4) filter_vectors<1>(taps.four, block.odd + j, block.even + j, out + j);
    for (; j < count; ++j) out[j] = one_output(*taps.filter, block.odd + j, block.even + j);
}

}  // namespace

namespace {

// Odd outputs of the halving's adjoint held at once before they are
// interleaved with the even ones: a block in the first-level cache.
constexpr std::int64_t undecimate_block = 256;

void undecimate_odd_outputs(const HalvingTaps& taps, const float* v, std::int64_t count, float* odd) {
    constexpr int wide = simd::lanes_of<Widest>;
    constexpr int step_outputs = wide * vectors_per_step;
    std::int64_t j = 0;
    for (; j + step_outputs <= count; j += step_outputs) {
        filter_vectors<vectors_per_step, Widest, false>(taps.wide, v + j, nullptr, odd + j);
    }
    for (; j + wide <= count; j += wide) filter_vectors<1, Widest, false>(taps.wide, v + j, nullptr, odd + j);
    for (; j + 4 <= count; j += 4) filter_vectors<1, Vec4, false>(taps.four, v + j, nullptr, odd + j);
    for (; j < count; ++j) odd[j] = symmetric_tap_sum(taps.filter->odd_taps, v + j) * sqrt2;
}

}  // namespace

void undecimate_outputs(const float* v, const float* even, std::int64_t count, const HalfbandFilter& filter,
                        float* out) {
    const HalvingTaps taps{splat_taps<Widest>(filter), splat_taps<Vec4>(filter), &filter};
    const Vec4 centre = simd::splat4(filter.centre_tap);
    const Vec4 gain = simd::splat4(sqrt2);
    alignas(64) float odd[undecimate_block];
    for (std::int64_t from = 0; from < count; from += undecimate_block) {
        const std::int64_t block = count - from < undecimate_block ? count - from : undecimate_block;
        undecimate_odd_outputs(taps, v + from, block, odd);
        const float* e = even + from;
        float* o = out + 2 * from;
        std::int64_t j = 0;
        for (; j + 4 <= block; j += 4) {
            const Vec4 evens = (centre * simd::load4_unaligned(e + j)) * gain;
            const Vec4 odds = simd::load4(odd + j);
            simd::store4_unaligned(o + 2 * j, simd::interleave_low(evens, odds));
            simd::store4_unaligned(o + 2 * j + 4, simd::interleave_high(evens, odds));
        }
        for (; j < block; ++j) {
            o[2 * j] = (filter.centre_tap * e[j]) * sqrt2;
            o[2 * j + 1] = odd[j];
        }
    }
}

std::uint32_t largest_sample_bits(const float* x, std::int64_t n) { return largest_magnitude_bits(x, n); }

std::uint32_t halve_outputs(const SignalWindow& x, std::int64_t first, std::int64_t last,
                            const HalfbandFilter& filter, float* out) {
    const HalvingTaps taps{splat_taps<Widest>(filter), splat_taps<Vec4>(filter), &filter};
    SplitBlock block;
    std::uint32_t largest = 0;
    for (std::int64_t at = first; at < last; at += block_outputs) {
        throw_if_interrupted();
        const std::int64_t count = last - at < block_outputs ? last - at : block_outputs;
        split_block(x, at, count, block);
        // The split block is every sample these outputs read, in the first-level cache: the check for NaN,
        // infinity and loud samples costs a pass over it there, not over memory.
        largest = largest_magnitude_bits(block.even, count, largest);
        largest = largest_magnitude_bits(block.odd, count + pad_zeros, largest);
        filter_block(taps, block, count, out + (at - first), next_block_samples(x, at + block_outputs));
    }
    return largest;
}

}  // namespace zentrova::ZENTROVA_FLAVOUR
