// The plan of a transform: everything derived from the parameters and the
// signal's length before any sample is read.  plan_cqt checks the parameters
// (std::invalid_argument naming the parameter, its value and the range,
// and refusing bins whose pass band reaches past the Nyquist frequency),
// builds the frequency grid, the bandwidths and each row's scale, fixes how
// often the signal is halved before the highest octave, lays out the octaves
// (bins, rate, hop, bank size) and counts the frames, refusing a result
// larger than the machine (MemoryRefusal).  The driver (cqt.hpp) runs a plan;
// a plan is built once per call and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/run_settings.hpp"

namespace zentrova {

// C1, 440 * 2^(-45/12) Hz: the lowest frequency when fmin is not above 0.
inline constexpr double default_fmin = 32.70319566257483;
// Every entry point uses these; nothing outside the tests reaches them.
inline constexpr double default_filter_scale = 1.0;
inline constexpr double default_sparsity = 0.01;

struct CqtParams {
    double sr = 0.0;            // Hz
    std::int32_t hop = 0;       // samples
    double fmin = 0.0;          // Hz; <= 0 or NaN selects default_fmin
    std::int32_t n_bins = 0;
    std::int32_t bins_per_octave = 0;
    double filter_scale = default_filter_scale;  // filter length factor
    double sparsity = default_sparsity;  // largest share of a filter's spectral magnitude a sparse row may drop
};

// One octave, highest first: bins [bin_lo, bin_hi) computed at sample rate
// `sr` with hop `hop`, on a bank of size `n_fft`.
struct OctavePlan {
    std::int32_t bin_lo = 0;
    std::int32_t bin_hi = 0;
    double sr = 0.0;
    std::int32_t hop = 0;
    std::int32_t length = 0;  // samples of the signal at this octave
    std::int32_t n_fft = 0;
    bool halve_after = false;  // the signal is halved before the next octave
};

struct CqtPlan {
    CqtParams params;  // as given, fmin resolved
    std::size_t n = 0;  // samples of the signal
    std::vector<double> freqs;  // bin centre frequencies, ascending
    std::vector<double> alphas;  // relative bandwidths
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
std::vector<double> relative_bandwidths(const std::vector<double>& freqs);

// The band edge of the highest of n_bins >= 2 bins from fmin, as the plan's
// cutoff finds it (the highest bin's edge is the highest).
double highest_band_edge(double fmin, std::int64_t n_bins, std::int32_t bins_per_octave, double filter_scale);

// The most bins from fmin whose highest band edge stays at or below sr / 2;
// below 2 when not even two do.
std::int64_t bins_below_nyquist(double sr, double fmin, std::int32_t bins_per_octave, double filter_scale);

// Refuses a highest bin at `top_freq` whose band edge `edge` lies above
// sr / 2; `what_fits` names the largest request that fits.
[[noreturn]] void refuse_beyond_nyquist(double sr, double top_freq, double edge, const std::string& what_fits);

// The plan of a transform of `n` samples whose caller keeps
// `result_bytes_per_frame` bytes of results per frame, run with `settings`.
// Throws std::invalid_argument for parameters outside sr > 0 (finite),
// hop >= 1, n_bins >= 2, bins_per_octave >= 1, fmin finite, n < 2^31, fewer
// than 2^31 frames, a finite highest bin whose band edge (plan.cutoff) is at
// most sr / 2 and banks the FFT supports; MemoryRefusal,
// before anything of the parameters' size is allocated, when the call's
// memory (the per-bin vectors, the banks still to be built and their FFT
// setups, the halving buffers, the frame workers' areas and the result)
// exceeds what the machine can give.
CqtPlan plan_cqt(const CqtParams& params, std::size_t n, std::uint64_t result_bytes_per_frame,
                 const RunSettings& settings);

// The work_estimate of one frame of every octave, in the same units.
std::uint64_t frame_work_estimate(const CqtPlan& plan);

// A call is worth watching for stop requests from this much work up (a few
// milliseconds); below it, it ends before anyone could notice.
inline constexpr std::uint64_t interruptible_work = std::uint64_t{1} << 25;

}  // namespace zentrova
