// The constant-Q transform: frequency grid, bandwidths, octave schedule and
// assembly of the result.  compute_cqt (and its magnitude form) is the
// engine's entry point; it runs on the calling thread (worker threads are
// started only for the frame work of long octaves and long halvings, and
// write straight into the caller's result) and keeps nothing between calls.
//
// Defined for sr > 0, hop >= 1, n_bins >= 2, bins_per_octave >= 1 and
// 0 <= n < 2^31; callers reject anything else before calling.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentrova {

// C1, 440 * 2^(-45/12) Hz: the lowest frequency when fmin is not above 0.
inline constexpr double default_fmin = 32.70319566257483;

struct CqtParams {
    double sr = 0.0;            // Hz
    std::int32_t hop = 0;       // samples
    double fmin = 0.0;          // Hz; <= 0 or NaN selects default_fmin
    std::int32_t n_bins = 0;
    std::int32_t bins_per_octave = 0;
    double filter_scale = 1.0;  // filter length factor
    double sparsity = 0.01;     // largest share of a filter's spectral magnitude a sparse row may drop
};

struct FloatMatrix {
    std::vector<float> data;  // rows x cols, row-major
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

// One octave of the schedule, highest octave first: bins [bin_lo, bin_hi)
// computed at sample rate `sr` with hop `hop`, on a bank of size `n_fft`.
struct OctavePlan {
    std::int32_t bin_lo = 0;
    std::int32_t bin_hi = 0;
    double sr = 0.0;
    std::int32_t hop = 0;
    std::int32_t length = 0;  // samples of the signal at this octave
    std::int64_t n_fft = 0;   // 64 bits: an absurd fmin may ask for more than int32 holds
};

// Everything compute_cqt derives before touching the signal.
struct CqtSchedule {
    double fmin = 0.0;
    std::vector<double> freqs;
    std::vector<double> alphas;
    double cutoff = 0.0;
    std::int32_t early_downsamples = 0;
    double top_sr = 0.0;
    std::int32_t top_hop = 0;
    std::vector<OctavePlan> octaves;
    std::int32_t n_frames = 0;
};

double effective_fmin(double fmin) noexcept;
std::vector<double> relative_bandwidths(const std::vector<double>& freqs);
CqtSchedule plan_cqt(std::size_t n, const CqtParams& params);

// The transform, n_bins x n_frames (n_frames as plan_cqt gives it), row-major:
// row k is bin k in ascending frequency, column t is frame t.  `out` holds
// that many elements; every one is written.
void compute_cqt(const float* y, std::size_t n, const CqtParams& params, std::complex<float>* out);
// The single-precision magnitudes sqrt(re * re + im * im) of the same values.
void compute_cqt_magnitude(const float* y, std::size_t n, const CqtParams& params, float* out);
FloatMatrix compute_cqt_magnitude(const float* y, std::size_t n, const CqtParams& params);

}  // namespace zentrova
