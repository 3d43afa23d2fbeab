// The half-band filter's design (once per process) and the halving itself:
// blocks of outputs split into even and odd samples in a cached buffer, then
// filtered four outputs per vector, the blocks shared among worker threads.
#include "cqt/decimate.hpp"

#include <algorithm>
#include <cmath>

#include "common/interruption.hpp"
#include "common/simd.hpp"
#include "common/worker_threads.hpp"

namespace zentrova {

namespace {

constexpr int n_taps = 65;
constexpr int centre = 32;
// 1 / (2 I0(8)) and 1 / (pi I0(8)): the ideal half-band sinc scaled by the
// Kaiser window's normalisation, so the design needs no Bessel function call.
constexpr double centre_sinc = 0.0011694152563666634;
constexpr double sinc_scale = 0.0007444728743113221;
constexpr double half_pi = 1.5707963267948966;
// Zeros in front of the odd samples: the first output needs 16 of them.
constexpr std::int64_t lead_zeros = 16;
constexpr std::int64_t pad_zeros = 31;
constexpr float sqrt2 = 1.41421354f;
// Long halvings share their outputs among the call's worker threads; below
// two of these stretches one thread does it all.
constexpr std::int64_t outputs_per_thread = std::int64_t{1} << 15;

// I0(8 sqrt(1 - t^2)) by its power series, w = 64 (1 - t^2).
double kaiser_window(double w) {
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 39; ++k) {
        term = term / ((k * 4.0) * k) * w;
        sum = sum + term;
    }
    return sum;
}

// The split samples of one block of outputs first .. first+count-1:
// even[j] = x[2(first+j)], and odd[j] = x[2(first+j-16)+1] with zeros
// beyond the signal, so that every output reads 32 odd samples without a
// bounds test.  Small enough to stay in the first-level cache between the
// split and the filtering, so the signal is read once and the outputs
// written once.
constexpr std::int64_t block_outputs = 1024;

struct SplitBlock {
    alignas(16) float even[block_outputs];
    alignas(16) float odd[block_outputs + pad_zeros];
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

// The taps, each repeated across the four lanes, so that the inner loop only
// loads them.
struct SplatTaps {
    simd::Vec4 odd[32];
    simd::Vec4 centre;
};

SplatTaps splat_taps(const HalfbandFilter& filter) {
    SplatTaps taps;
    for (int m = 0; m < 32; ++m) taps.odd[m] = simd::splat4(filter.odd_taps[m]);
    taps.centre = simd::splat4(filter.centre_tap);
    return taps;
}

// Four consecutive outputs k .. k+3 at once, one per vector lane.  Each lane
// performs exactly the operations of odd_tap_sum for its own output, so the
// result is the same bit for bit.
void decimate_four(const SplatTaps& taps, const float* v, const float* e, float* out) {
    using namespace simd;
    Vec4 p[4], q[4];
    for (int l = 0; l < 4; ++l) p[l] = q[l] = splat4(0.0f);
    for (int pass = 0; pass < 4; ++pass) {
        const Vec4* t = taps.odd + 8 * pass;
        const float* s = v + 8 * pass;
        for (int l = 0; l < 4; ++l) {
            p[l] = p[l] + t[l] * load4_unaligned(s + l);
            q[l] = q[l] + t[4 + l] * load4_unaligned(s + 4 + l);
        }
    }
    Vec4 a[4];
    for (int l = 0; l < 4; ++l) a[l] = p[l] + q[l];
    Vec4 sum = (a[0] + a[2]) + (a[1] + a[3]);
    sum = sum + taps.centre * load4_unaligned(e);
    store4_unaligned(out, sum * splat4(sqrt2));
}

}  // namespace

HalfbandFilter design_halfband_filter() {
    double h[n_taps];
    for (int i = 0; i < n_taps; ++i) {
        const int d = i - centre;
        const double c = d == 0 ? centre_sinc : std::sin(d * half_pi) * (sinc_scale / d);
        const double t = i * 0.03125 - 1.0;
        const double w = std::max(1.0 - t * t, 0.0) * 64.0;
        h[i] = c * kaiser_window(w);
    }
    double sum = 0.0;
    for (int i = 0; i < n_taps; ++i) sum += h[i];
    HalfbandFilter filter;
    filter.centre_tap = static_cast<float>(h[centre] / sum);
    for (int m = 0; m < 32; ++m) filter.odd_taps[m] = static_cast<float>(h[2 * m + 1] / sum);
    return filter;
}

const HalfbandFilter& halfband_filter() {
    static const HalfbandFilter filter = design_halfband_filter();
    return filter;
}

void decimate_by_two(const float* x, std::int32_t n, AlignedFloatBuffer& output) {
    const std::int32_t n_even = halved_length(n);
    output.resize(static_cast<std::uint64_t>(n_even));
    decimate_range(SignalWindow{.held = x, .origin = 0, .length = n}, 0, n_even, output.data());
}

void decimate_range(const SignalWindow& x, std::int64_t from, std::int64_t n_outputs, float* out) {
    const HalfbandFilter& filter = halfband_filter();
    const SplatTaps taps = splat_taps(filter);
    // first and count count from output `from`, which goes to out[0].
    auto filter_block = [&](std::int64_t first, std::int64_t count, const SplitBlock& block) {
        std::int64_t j = 0;
        for (; j + 4 <= count; j += 4) decimate_four(taps, block.odd + j, block.even + j, out + first + j);
        for (; j < count; ++j) {
            float s = odd_tap_sum(filter.odd_taps, block.odd + j);
            s = s + filter.centre_tap * block.even[j];
            out[first + j] = s * sqrt2;
        }
    };
    // Every output depends only on the input, so any division of the outputs
    // among threads and blocks gives the same bits.
    run_in_ranges(n_outputs, worker_thread_count(n_outputs, outputs_per_thread),
                  [&](std::int64_t first, std::int64_t last) {
                      SplitBlock block;
                      for (std::int64_t at = first; at < last; at += block_outputs) {
                          throw_if_interrupted();
                          const std::int64_t count = std::min(block_outputs, last - at);
                          split_block(x, from + at, count, block);
                          filter_block(at, count, block);
                      }
                  });
}

}  // namespace zentrova
