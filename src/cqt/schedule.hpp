// The plan of a transform: everything derived from the parameters and the
// signal's length before any sample is read.  plan_cqt checks the parameters
// (std::invalid_argument naming the parameter, its value and the range,
// and refusing bins whose pass band reaches past the Nyquist frequency),
// folds the tuning into fmin, builds the frequency grid, the bandwidths (gamma
// widening them) and each row's scale, fixes how
// often the signal is halved before the highest octave, lays out the octaves
// (bins, rate, hop, bank size) and counts the frames, refusing a result
// larger than the machine (MemoryRefusal).  The driver (cqt.hpp) runs a plan;
// a plan is built once per call and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/run_settings.hpp"

namespace zentrova {

// C1, 440 * 2^(-45/12) Hz: the lowest frequency when fmin is not above 0.
inline constexpr double default_fmin = 32.70319566257483;
// Every entry point uses these; nothing outside the tests reaches them.
inline constexpr double default_filter_scale = 1.0;
inline constexpr double default_sparsity = 0.01;

// gamma_k = alpha_k * 24.7 / 0.108, evaluated left to right: each bin's
// bandwidth a constant fraction of the equivalent rectangular bandwidth
// 24.7 + 0.108 f of the ear at its frequency.
inline constexpr double critical_band_offset_hz = 24.7;
inline constexpr double critical_band_slope = 0.108;

// How the filters sit on and around the grid: what the variants of the
// transform change, passed on whole by every entry point.
struct FilterShape {
    // Deviation from A440 in fractions of a bin, in [-0.5, 0.5).  The grid
    // starts at fmin * 2**(tuning / bins_per_octave) (fmin resolved first),
    // computed in double precision exactly so, before anything is planned.
    double tuning = 0.0;
    double filter_scale = default_filter_scale;  // filter length factor, > 0
    // Hz added to every bin's bandwidth alpha_k * f_k (>= 0); nullopt selects
    // the critical-band gamma of each bin (critical_band_offset_hz).
    std::optional<double> gamma = 0.0;
};

struct CqtParams {
    double sr = 0.0;            // Hz
    std::int32_t hop = 0;       // samples
    double fmin = 0.0;          // Hz; <= 0 or NaN selects default_fmin
    std::int32_t n_bins = 0;
    std::int32_t bins_per_octave = 0;
    FilterShape shape = {};
    double sparsity = default_sparsity;  // largest share of a filter's spectral magnitude a sparse row may drop
};

// One octave, highest first: bins [bin_lo, bin_hi) computed at sample rate
// `sr` (the input's halved `level` times) with hop `hop`, on a bank of size
// `n_fft`.  Octaves after an odd hop stay on the level before them.
struct OctavePlan {
    std::int32_t bin_lo = 0;
    std::int32_t bin_hi = 0;
    double sr = 0.0;
    std::int32_t hop = 0;
    std::int32_t length = 0;  // samples of the signal at this octave
    std::int32_t n_fft = 0;
    std::int32_t level = 0;  // halvings of the input before this octave's frames
};

struct CqtPlan {
    CqtParams params;  // as given, fmin resolved and the tuning folded into it (tuning 0)
    std::size_t n = 0;  // samples of the signal
    std::vector<double> freqs;  // bin centre frequencies, ascending
    std::vector<double> alphas;  // relative bandwidths of the grid
    std::vector<double> gammas;  // Hz added to each bin's bandwidth
    // The relative bandwidth each filter has, alpha_k + gamma_k / f_k: the
    // banks' `alphas` (alpha_k itself where gamma_k is 0).
    std::vector<double> widths;
    std::vector<float> row_scales;  // 1 / sqrt(filter length at top_sr), per bin
    double cutoff = 0.0;  // highest pass-band edge of any filter, Hz
    std::int32_t early_halvings = 0;  // before the highest octave
    double top_sr = 0.0;  // rate of the highest octave
    std::int32_t top_hop = 0;
    std::vector<OctavePlan> octaves;
    std::int32_t n_frames = 0;  // columns of the result
    std::uint64_t work_estimate = 0;  // of the call's arithmetic, in units of about 0.1 ns
    RunSettings settings;  // the call's, as read on its calling thread

    std::uint64_t result_elements() const {
        return static_cast<std::uint64_t>(params.n_bins) * static_cast<std::uint64_t>(n_frames);
    }
};

// A parameter refused: std::invalid_argument with `message`, or with
// "NAME must be at least LOWEST, got VALUE".
[[noreturn]] void refuse(const std::string& message);
void check_at_least(const char* name, std::int64_t value, std::int64_t lowest);

double effective_fmin(double fmin) noexcept;
// Relative bandwidths from the local bin density (two bins at least).
std::vector<double> relative_bandwidths(const std::vector<double>& freqs);
// The relative bandwidth of a bin on an even grid of `bins_per_octave`: a
// lone bin's, the value its neighbours would give it.
double equal_tempered_bandwidth(double bins_per_octave);

// A transform whose highest band edge lies above sr / 2, refused: the
// message names the rate, the highest bin and its edge, and `what_fits`.
// `bins_that_fit` counts the leading bins whose edges all stay at or below
// sr / 2 (0 when not even the lowest does), so that a caller asking in other
// units (octaves) can say how many of those fit.
struct BeyondNyquist : std::invalid_argument {
    BeyondNyquist(double sr, double top_freq, double edge, std::int64_t bins_that_fit, const std::string& what_fits);

    double sr;
    double top_freq;
    double edge;
    std::int64_t bins_that_fit;
};

// The plan of a transform of `n` samples whose caller keeps
// `result_bytes_per_frame` bytes of results per frame, run with `settings`.
// Throws std::invalid_argument for parameters outside sr > 0 (finite),
// hop >= 1, n_bins >= 1, bins_per_octave >= 1, fmin finite, tuning in
// [-0.5, 0.5), filter_scale > 0 (finite), gamma >= 0 (finite), n < 2^31,
// fewer than 2^31 frames, a finite highest bin, banks the FFT supports and
// filters of at least two samples at their octave's rate (the message names
// the shortest and the filter_scale, or gamma, that gives every bin one),
// and BeyondNyquist for a band edge (plan.cutoff) above sr / 2; MemoryRefusal,
// before anything of the parameters' size is allocated, when the call's
// memory (the per-bin vectors, the banks still to be built and their FFT
// setups, the halving buffers, the frame workers' areas and the result)
// exceeds what the machine can give.
CqtPlan plan_cqt(const CqtParams& params, std::size_t n, std::uint64_t result_bytes_per_frame,
                 const RunSettings& settings);

struct SparseFilterBank;

// The bank of a plan's octave from the cache (built on first demand), and
// whether the cache holds it: the one place that says which bank an octave
// reads.
std::shared_ptr<const SparseFilterBank> octave_bank(const CqtPlan& plan, const OctavePlan& octave);
bool octave_bank_cached(const CqtPlan& plan, const OctavePlan& octave);

// Everything a call of the plan may allocate, its caller keeping
// result_bytes_per_frame bytes per frame: what plan_cqt counts.
std::uint64_t call_bytes(const CqtPlan& plan, std::uint64_t result_bytes_per_frame);

// The work_estimate of one frame of every octave, in the same units.
std::uint64_t frame_work_estimate(const CqtPlan& plan);

// A call is worth watching for stop requests from this much work up (a few
// milliseconds); below it, it ends before anyone could notice.
inline constexpr std::uint64_t interruptible_work = std::uint64_t{1} << 25;

}  // namespace zentrova
