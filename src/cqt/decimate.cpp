#include "cqt/decimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
constexpr std::uint64_t lead_zeros = 16;
constexpr std::uint64_t pad_zeros = 31;
constexpr float sqrt2 = 1.41421354f;
// Long halvings share their outputs among the call's worker threads; below
// two of these stretches one thread does it all.
constexpr std::int64_t outputs_per_thread = std::int64_t{1} << 16;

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

// Sizes the scratch for n samples and writes everything that does not come
// from a pair of samples: the zeros around the odd samples and, for odd n,
// the last even sample.
void prepare_scratch(const float* x, std::int32_t n, AlignedFloatBuffer& even, AlignedFloatBuffer& odd_padded) {
    const std::int32_t n_even = halved_length(n);
    const std::int32_t n_odd = n / 2;
    even.resize(static_cast<std::uint64_t>(n_even));
    const std::uint64_t padded_size = static_cast<std::uint64_t>(n_even) + pad_zeros;
    odd_padded.resize(padded_size);
    float* padded = odd_padded.data();
    std::fill_n(padded, lead_zeros, 0.0f);
    std::fill(padded + lead_zeros + n_odd, padded + padded_size, 0.0f);
    if (n % 2 != 0) even[n_odd] = x[n - 1];
}

// Splits the sample pairs first .. last-1 into even and odd samples; the odd
// ones go straight to their place among the zeros of odd_padded, so that
// every output can read 32 values without a bounds test.
void split_pairs(const float* x, std::int64_t first, std::int64_t last, AlignedFloatBuffer& even,
                 AlignedFloatBuffer& odd_padded) {
    float* padded = odd_padded.data() + lead_zeros;
    for (std::int64_t k = first; k < last; ++k) {
        even[k] = x[2 * k];
        padded[k] = x[2 * k + 1];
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

void decimate_by_two(const float* x, std::int32_t n, AlignedFloatBuffer& output, AlignedFloatBuffer& even,
                     AlignedFloatBuffer& odd_padded) {
    const HalfbandFilter& filter = halfband_filter();
    const std::int32_t n_even = halved_length(n);
    const std::int32_t n_odd = n / 2;
    const std::int32_t count = worker_thread_count(n_even, outputs_per_thread);
    prepare_scratch(x, n, even, odd_padded);
    run_in_ranges(n_odd, count, [&](std::int64_t first, std::int64_t last) {
        split_pairs(x, first, last, even, odd_padded);
    });
    output.resize(static_cast<std::uint64_t>(n_even));
    const float* v = odd_padded.data();
    const float* e = even.data();
    float* out = output.data();
    const SplatTaps taps = splat_taps(filter);
    // Every output depends only on the split input, so any division of the
    // outputs among threads gives the same bits.
    auto filter_range = [&](std::int64_t first, std::int64_t last) {
        std::int64_t k = first;
        for (; k + 4 <= last; k += 4) decimate_four(taps, v + k, e + k, out + k);
        for (; k < last; ++k) {
            float s = odd_tap_sum(filter.odd_taps, v + k);
            s = s + filter.centre_tap * e[k];
            out[k] = s * sqrt2;
        }
    };
    run_in_ranges(n_even, count, filter_range);
}

}  // namespace zentrova
