// The half-band filter's design (once per process) and the halving's driver:
// the outputs shared among worker threads, each stretch computed by the
// vector path's kernel (halving_kernels.cpp).
#include "cqt/decimate.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/worker_threads.hpp"
#include "cqt/cqt_kernels.hpp"
#include "cqt/sample_check.hpp"

namespace zentrova {

namespace {

constexpr int n_taps = 65;
constexpr int centre = 32;
// 1 / (2 I0(8)) and 1 / (pi I0(8)): the ideal half-band sinc scaled by the
// Kaiser window's normalisation, so the design needs no Bessel function call.
constexpr double centre_sinc = 0.0011694152563666634;
constexpr double sinc_scale = 0.0007444728743113221;
constexpr double half_pi = 1.5707963267948966;
// Long halvings share their outputs among the call's worker threads; below
// two of these stretches one thread does it all.
constexpr std::int64_t outputs_per_thread = std::int64_t{1} << 15;
// Chunks of whole kernel blocks (halving_kernels.cpp splits 1024 at a time).
constexpr std::int64_t halving_chunk_granule = 1024;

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

std::uint32_t decimate_by_two(const float* x, std::int32_t n, AlignedFloatBuffer& output,
                              const RunSettings& settings) {
    const std::int32_t n_even = halved_length(n);
    output.resize(static_cast<std::uint64_t>(n_even));
    return decimate_range(SignalWindow{.held = x, .origin = 0, .length = n}, 0, n_even, output.data(), settings);
}

std::uint32_t decimate_range(const SignalWindow& x, std::int64_t from, std::int64_t n_outputs, float* out,
                             const RunSettings& settings) {
    const HalfbandFilter& filter = halfband_filter();
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    std::atomic<std::uint32_t> largest{0};
    // Every output depends only on the input, so any division of the outputs
    // among threads and blocks gives the same bits.
    run_in_ranges(n_outputs, worker_thread_count(n_outputs, outputs_per_thread, settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      keep_larger(largest, kernels.halve(x, from + first, from + last, filter, out + first));
                  },
                  halving_chunk_granule);
    return largest.load();
}

}  // namespace zentrova
