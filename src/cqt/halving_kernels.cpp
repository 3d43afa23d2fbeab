// The halving filter's kernel, compiled once per vector flavour: a stretch
// of outputs of decimate_by_two, block by block.  Each vector computes as
// many consecutive outputs as it has lanes, every lane with exactly the
// operations of the scalar sum of its output, so that every flavour, width
// and division of the work gives the same bits.
#include <cstdint>

#include "common/interruption.hpp"
#include "common/simd.hpp"
#include "cqt/cqt_kernels.hpp"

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

// Four lanes, two accumulators, four passes: the fixed order of the sums keeps
// the result independent of how the compiler vectorises it.
float odd_tap_sum(const float* taps, const float* v) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int pass = 0; pass < 4; ++pass) {
        const float* t = taps + 8 * pass;
        const float* s = v + 8 * pass;
        for (int l = 0; l < 4; ++l) {
            p[l] = p[l] + t[l] * s[l];
            q[l] = q[l] + t[4 + l] * s[4 + l];
        }
    }
    float a[4];
    for (int l = 0; l < 4; ++l) a[l] = p[l] + q[l];
    return (a[0] + a[2]) + (a[1] + a[3]);
}

// The taps, each repeated across the lanes, so that the inner loop only
// loads them.
template <class V>
struct SplatTaps {
    V odd[32];
    V centre;
};

template <class V>
SplatTaps<V> splat_taps(const HalfbandFilter& filter) {
    SplatTaps<V> taps;
    for (int m = 0; m < 32; ++m) taps.odd[m] = simd::splat<V>(filter.odd_taps[m]);
    taps.centre = simd::splat<V>(filter.centre_tap);
    return taps;
}

// Consecutive outputs k, k+1, ... at once, one per vector lane.  Each lane
// performs exactly the operations of odd_tap_sum for its own output.
template <class V>
void decimate_lanes(const SplatTaps<V>& taps, const float* v, const float* e, float* out) {
    using simd::load_unaligned;
    V p[4], q[4];
    for (int l = 0; l < 4; ++l) p[l] = q[l] = simd::splat<V>(0.0f);
    for (int pass = 0; pass < 4; ++pass) {
        const V* t = taps.odd + 8 * pass;
        const float* s = v + 8 * pass;
        for (int l = 0; l < 4; ++l) {
            p[l] = p[l] + t[l] * load_unaligned<V>(s + l);
            q[l] = q[l] + t[4 + l] * load_unaligned<V>(s + 4 + l);
        }
    }
    V a[4];
    for (int l = 0; l < 4; ++l) a[l] = p[l] + q[l];
    V sum = (a[0] + a[2]) + (a[1] + a[3]);
    sum = sum + taps.centre * load_unaligned<V>(e);
    simd::store_unaligned(out, sum * simd::splat<V>(sqrt2));
}

// Four vectors of eight outputs, consecutive: vector g's window in pass
// m + 1 of a sum is vector g + 1's in pass m.  Each of odd_tap_sum's eight
// sums (of taps c, c + 8, c + 16, c + 24) is taken for all the vectors
// together from one load per window and four taps held in registers, where
// decimate_lanes loads eight windows and eight taps per vector: the loads,
// not the arithmetic, bound that loop.  Every lane keeps the order of its
// sums.
constexpr int vectors_per_step = 4;  // three or four measured best; two is a third slower

template <class V>
struct Sums {
    V of[vectors_per_step];
};

template <class V>
Sums<V> operator+(const Sums<V>& a, const Sums<V>& b) {
    Sums<V> out;
    for (int g = 0; g < vectors_per_step; ++g) out.of[g] = a.of[g] + b.of[g];
    return out;
}

template <class V>
Sums<V> tap_sums(const SplatTaps<V>& taps, const float* v, int c) {
    static_assert(simd::lanes_of<V> == 8, "the windows of neighbouring vectors coincide only for eight lanes");
    V window[vectors_per_step + 3];
    for (int m = 0; m < vectors_per_step + 3; ++m) window[m] = simd::load_unaligned<V>(v + c + 8 * m);
    Sums<V> sum;
    for (int g = 0; g < vectors_per_step; ++g) sum.of[g] = simd::splat<V>(0.0f);
    for (int pass = 0; pass < 4; ++pass) {
        const V tap = taps.odd[8 * pass + c];
        for (int g = 0; g < vectors_per_step; ++g) sum.of[g] = sum.of[g] + tap * window[pass + g];
    }
    return sum;
}

template <class V>
void decimate_vectors(const SplatTaps<V>& taps, const float* v, const float* e, float* out) {
    // odd_tap_sum's p[0 .. 3], then q[0 .. 3].  One sum at a time: unrolled,
    // the compiler interleaves all eight and runs out of registers.
    Sums<V> sums[8];
#pragma GCC unroll 1
    for (int c = 0; c < 8; ++c) sums[c] = tap_sums(taps, v, c);
    const Sums<V> sum = ((sums[0] + sums[4]) + (sums[2] + sums[6])) + ((sums[1] + sums[5]) + (sums[3] + sums[7]));
    const V centre = taps.centre, gain = simd::splat<V>(sqrt2);
    for (int g = 0; g < vectors_per_step; ++g) {
        simd::store_unaligned(out + 8 * g, (sum.of[g] + centre * simd::load_unaligned<V>(e + 8 * g)) * gain);
    }
}

struct HalvingTaps {
    SplatTaps<Widest> wide;
    SplatTaps<Vec4> four;
    const HalfbandFilter* filter;
};

// Widest vectors first (with eight lanes, several at a time while there are
// enough outputs), then four at a time, then one by one.
void filter_block(const HalvingTaps& taps, const SplitBlock& block, std::int64_t count, float* out) {
    constexpr int wide = simd::lanes_of<Widest>;
    std::int64_t j = 0;
    if constexpr (wide == 8) {
        constexpr int step = 8 * vectors_per_step;
        for (; j + step <= count; j += step) decimate_vectors(taps.wide, block.odd + j, block.even + j, out + j);
    }
    for (; j + wide <= count; j += wide) decimate_lanes(taps.wide, block.odd + j, block.even + j, out + j);
    for (; j + 4 <= count; j += 4) decimate_lanes(taps.four, block.odd + j, block.even + j, out + j);
    for (; j < count; ++j) {
        float s = odd_tap_sum(taps.filter->odd_taps, block.odd + j);
        s = s + taps.filter->centre_tap * block.even[j];
        out[j] = s * sqrt2;
    }
}

}  // namespace

void halve_outputs(const SignalWindow& x, std::int64_t first, std::int64_t last, const HalfbandFilter& filter,
                   float* out) {
    const HalvingTaps taps{splat_taps<Widest>(filter), splat_taps<Vec4>(filter), &filter};
    SplitBlock block;
    for (std::int64_t at = first; at < last; at += block_outputs) {
        throw_if_interrupted();
        const std::int64_t count = last - at < block_outputs ? last - at : block_outputs;
        split_block(x, at, count, block);
        filter_block(taps, block, count, out + (at - first));
    }
}

}  // namespace zentrova::ZENTROVA_FLAVOUR
