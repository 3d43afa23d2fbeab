// plan_cqt: the checks of a transform's parameters, then its schedule, in
// the order the driver will run it.
#include "cqt/schedule.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/float_text.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// The upper edge of a filter's pass band lies this many bins of its own
// spectrum above its centre, relative to its Q: half the equivalent noise
// bandwidth of a Hann window, 1.5 * 8193 / 8192 / 2 for one of 8193 points.
constexpr double passband_edge_factor = 0.750091552734375;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_at_least(const char* name, std::int64_t value, std::int64_t lowest) {
    if (value < lowest) {
        refuse(std::string(name) + " must be at least " + std::to_string(lowest) + ", got " + std::to_string(value));
    }
}

// What can be checked before anything is derived from the parameters.
void check_parameters(const CqtParams& params, std::size_t n) {
    if (n > static_cast<std::size_t>(int32_max)) {
        refuse("y must hold fewer than 2**31 samples, got " + std::to_string(n));
    }
    if (!std::isfinite(params.sr) || params.sr <= 0.0) {
        refuse("sr must be a finite number of Hz above 0, got " + float_text(params.sr));
    }
    check_at_least("hop", params.hop, 1);
    if (static_cast<std::int64_t>(n) / params.hop + 1 > int32_max) {
        refuse("hop=" + std::to_string(params.hop) + " gives more than " + std::to_string(int32_max) +
               " frames for y of " + std::to_string(n) + " samples; hop must be at least 2 for so long a signal");
    }
    check_at_least("n_bins", params.n_bins, 2);
    check_at_least("bins_per_octave", params.bins_per_octave, 1);
    if (std::isinf(params.fmin)) {
        refuse("fmin must be finite (a value <= 0 selects the default " + float_text(default_fmin) + " Hz), got " +
               float_text(params.fmin));
    }
    const double fmin = effective_fmin(params.fmin);
    const double top = fmin * std::pow(2.0, static_cast<double>(params.n_bins - 1) / params.bins_per_octave);
    if (!std::isfinite(top)) {
        refuse("the highest bin frequency fmin * 2**((n_bins - 1) / bins_per_octave) is not finite for fmin=" +
               float_text(fmin) + ", n_bins=" + std::to_string(params.n_bins) +
               ", bins_per_octave=" + std::to_string(params.bins_per_octave) + "; it must be a finite number of Hz");
    }
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

// With overcommitted memory a result larger than the machine would be
// granted and then kill the process when it is filled; refuse it up front.
void check_result_fits(std::int64_t rows, std::int64_t frames) {
    // The complex result takes 8 bytes an element; twice that leaves room for
    // the call's own buffers.
    std::uint64_t bytes = 0;
    const bool overflows = __builtin_mul_overflow(static_cast<std::uint64_t>(rows) * 16,
                                                  static_cast<std::uint64_t>(frames), &bytes);
    if (overflows) bytes = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t available = physical_memory_bytes();
    if (bytes > available) {
        throw MemoryRefusal("the result of " + std::to_string(rows) + " bins x " + std::to_string(frames) +
                            " frames needs " + std::to_string(bytes >> 20) + " MiB, more than the " +
                            std::to_string(available >> 20) + " MiB of memory this machine has");
    }
}

namespace {

// The filters of the lowest bins are the longest; their transform must be one
// the FFT supports.
void check_bank_size(const CqtParams& params, std::int64_t n_fft) {
    if (n_fft > fft_max_size) {
        refuse("fmin=" + float_text(params.fmin) + " with sr=" + float_text(params.sr) +
               " and bins_per_octave=" + std::to_string(params.bins_per_octave) + " needs filters of " +
               std::to_string(n_fft) + " samples; at most " + std::to_string(fft_max_size) +
               " are supported (raise fmin or bins spacing, or lower sr)");
    }
}

// Saturating, so that a sample rate far from the bins (a ratio whose log is
// +-inf or beyond int32) cannot make the conversion undefined.
std::int32_t ceil_to_int32(double x) {
    const double up = std::ceil(x);
    if (!(up > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (up > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(up);
}

std::int32_t trailing_zero_bits(std::int32_t hop) {
    if (hop <= 0) return 0;
    std::int32_t count = 0;
    while (hop % 2 == 0) {
        hop /= 2;
        ++count;
    }
    return count;
}

std::vector<double> frequency_grid(double fmin, std::int32_t n_bins, std::int32_t bins_per_octave) {
    std::vector<double> freqs(static_cast<std::size_t>(n_bins));
    for (std::int32_t k = 0; k < n_bins; ++k) {
        freqs[k] = fmin * std::pow(2.0, static_cast<double>(k) / bins_per_octave);
    }
    return freqs;
}

double filter_cutoff(const std::vector<double>& freqs, const std::vector<double>& alphas, double filter_scale) {
    double cutoff = 0.0;
    for (std::size_t k = 0; k < freqs.size(); ++k) {
        const double q = filter_scale / alphas[k];
        cutoff = std::max(cutoff, freqs[k] * (1.0 + passband_edge_factor / q));
    }
    return cutoff;
}

// How often the signal is halved before the highest octave: as long as the
// Nyquist frequency stays above twice the cutoff, and the hop keeps enough
// factors of two for the octaves below.
std::int32_t early_halving_count(double sr, double cutoff, std::int32_t hop, std::int32_t n_octaves) {
    const std::int32_t nyquist_allows = std::max(0, ceil_to_int32(std::log2(0.5 * sr / cutoff) - 2.0));
    const std::int32_t hop_allows = std::max(0, trailing_zero_bits(hop) - n_octaves + 1);
    return std::min(nyquist_allows, hop_allows);
}

std::vector<float> row_scales(const CqtPlan& plan) {
    std::vector<float> scales(plan.freqs.size());
    for (std::size_t k = 0; k < scales.size(); ++k) {
        const double length = filter_length(plan.freqs[k], plan.alphas[k], plan.top_sr, plan.params.filter_scale);
        scales[k] = static_cast<float>(1.0 / std::sqrt(length));
    }
    return scales;
}

std::span<const double> bins_of(const std::vector<double>& values, std::int32_t bin_lo, std::int32_t bin_hi) {
    return std::span<const double>(values).subspan(static_cast<std::size_t>(bin_lo),
                                                   static_cast<std::size_t>(bin_hi - bin_lo));
}

}  // namespace

double effective_fmin(double fmin) noexcept { return fmin > 0.0 ? fmin : default_fmin; }

std::vector<double> relative_bandwidths(const std::vector<double>& freqs) {
    const std::size_t n = freqs.size();
    std::vector<double> alphas(n);
    if (n < 2) return alphas;
    std::vector<double> log_freqs(n);
    for (std::size_t k = 0; k < n; ++k) log_freqs[k] = std::log2(freqs[k]);
    for (std::size_t k = 0; k < n; ++k) {
        double density;
        if (k == 0) {
            density = 1.0 / (log_freqs[1] - log_freqs[0]);
        } else if (k == n - 1) {
            density = 1.0 / (log_freqs[n - 1] - log_freqs[n - 2]);
        } else {
            density = 2.0 / (log_freqs[k + 1] - log_freqs[k - 1]);
        }
        const double ratio = std::pow(2.0, 2.0 / density);
        alphas[k] = (ratio - 1.0) / (ratio + 1.0);
    }
    return alphas;
}

CqtPlan plan_cqt(const CqtParams& params, std::size_t n) {
    check_parameters(params, n);
    CqtPlan plan;
    plan.params = params;
    plan.params.fmin = effective_fmin(params.fmin);
    plan.n = n;
    plan.freqs = frequency_grid(plan.params.fmin, params.n_bins, params.bins_per_octave);
    plan.alphas = relative_bandwidths(plan.freqs);
    plan.cutoff = filter_cutoff(plan.freqs, plan.alphas, params.filter_scale);

    const std::int32_t n_octaves =
        params.n_bins / params.bins_per_octave + (params.n_bins % params.bins_per_octave != 0 ? 1 : 0);
    plan.early_halvings = early_halving_count(params.sr, plan.cutoff, params.hop, n_octaves);

    std::int32_t length = static_cast<std::int32_t>(n);
    std::int32_t hop = params.hop;
    double sr = params.sr;
    for (std::int32_t i = 0; i < plan.early_halvings; ++i) {
        length = halved_length(length);
        hop /= 2;
        sr *= 0.5;
    }
    plan.top_sr = sr;
    plan.top_hop = hop;
    plan.row_scales = row_scales(plan);

    // Each octave's frames are counted on its own signal; the result keeps
    // the frames every octave has.
    const std::int32_t octave_size = std::min(params.n_bins, params.bins_per_octave);
    std::vector<std::int64_t> bank_sizes;
    plan.n_frames = std::numeric_limits<std::int32_t>::max();
    for (std::int32_t j = 0; j < n_octaves; ++j) {
        OctavePlan octave;
        octave.bin_hi = params.n_bins - j * octave_size;
        octave.bin_lo = std::max(0, params.n_bins - (j + 1) * octave_size);
        octave.sr = sr;
        octave.hop = hop;
        octave.length = length;
        octave.halve_after = j + 1 < n_octaves && hop % 2 == 0;
        bank_sizes.push_back(filter_bank_fft_size(bins_of(plan.freqs, octave.bin_lo, octave.bin_hi),
                                                  bins_of(plan.alphas, octave.bin_lo, octave.bin_hi), sr,
                                                  params.filter_scale));
        plan.octaves.push_back(octave);
        plan.n_frames = std::min(plan.n_frames, length / hop + 1);
        if (hop % 2 == 0) {
            hop /= 2;
            length = halved_length(length);
            sr *= 0.5;
        }
    }
    check_result_fits(params.n_bins, plan.n_frames);
    for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
        check_bank_size(plan.params, bank_sizes[j]);
        plan.octaves[j].n_fft = static_cast<std::int32_t>(bank_sizes[j]);
    }
    return plan;
}

}  // namespace zentrova
