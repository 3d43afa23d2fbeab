// plan_cqt: the checks of a transform's parameters, then its schedule, in
// the order the driver will run it.
#include "cqt/schedule.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "common/float_text.hpp"
#include "common/interruption.hpp"
#include "common/memory.hpp"
#include "common/worker_threads.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// The upper edge of a filter's pass band lies this many bins of its own
// spectrum above its centre, relative to its Q: half the equivalent noise
// bandwidth of a Hann window, 1.5 * 8193 / 8192 / 2 for one of 8193 points.
constexpr double passband_edge_factor = 0.750091552734375;

// The filters' shape: a tuning within half a bin either way, a positive
// length factor, a bandwidth widened and never narrowed.
void check_shape(const FilterShape& shape) {
    if (!(shape.tuning >= -0.5 && shape.tuning < 0.5)) {
        refuse("tuning must be a fraction of a bin in [-0.5, 0.5), got " + float_text(shape.tuning));
    }
    if (!std::isfinite(shape.filter_scale) || shape.filter_scale <= 0.0) {
        refuse("filter_scale must be a finite number above 0, got " + float_text(shape.filter_scale));
    }
    if (shape.gamma && !(std::isfinite(*shape.gamma) && *shape.gamma >= 0.0)) {
        refuse("gamma must be a finite number of Hz of at least 0 (None selects the critical-band gamma), got " +
               float_text(*shape.gamma));
    }
}

// The lowest bin: fmin resolved, then moved by the tuning.  A tuning of 0
// multiplies by exactly 1.
double tuned_fmin(const CqtParams& params) {
    return effective_fmin(params.fmin) * std::pow(2.0, params.shape.tuning / params.bins_per_octave);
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
    check_at_least("n_bins", params.n_bins, 1);
    check_at_least("bins_per_octave", params.bins_per_octave, 1);
    if (std::isinf(params.fmin)) {
        refuse("fmin must be finite (a value <= 0 selects the default " + float_text(default_fmin) + " Hz), got " +
               float_text(params.fmin));
    }
    check_shape(params.shape);
    const double fmin = tuned_fmin(params);
    const double top = fmin * std::pow(2.0, static_cast<double>(params.n_bins - 1) / params.bins_per_octave);
    if (!std::isfinite(top)) {
        refuse("the highest bin frequency fmin * 2**((n_bins - 1) / bins_per_octave) is not finite for fmin=" +
               float_text(fmin) + ", n_bins=" + std::to_string(params.n_bins) +
               ", bins_per_octave=" + std::to_string(params.bins_per_octave) + "; it must be a finite number of Hz");
    }
}

// The filters of the lowest bins are the longest; their transform must be one
// the FFT supports.
void check_bank_size(const CqtParams& params, std::int64_t n_fft) {
    if (n_fft > fft_max_size) {
        refuse("fmin=" + float_text(params.fmin) + " with sr=" + float_text(params.sr) +
               ", bins_per_octave=" + std::to_string(params.bins_per_octave) +
               " and filter_scale=" + float_text(params.shape.filter_scale) + " needs filters of " +
               std::to_string(n_fft) + " samples; at most " + std::to_string(fft_max_size) +
               " are supported (raise fmin, gamma or bins spacing, or lower sr or filter_scale)");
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

// Loops over the bins look for stop requests once per this many bins.
constexpr std::int64_t bins_between_checks = std::int64_t{1} << 16;

void check_stop_every_stretch(std::int64_t k) {
    if (k % bins_between_checks == 0) throw_if_interrupted();
}

std::vector<double> frequency_grid(double fmin, std::int32_t n_bins, std::int32_t bins_per_octave) {
    std::vector<double> freqs(static_cast<std::size_t>(n_bins));
    for (std::int32_t k = 0; k < n_bins; ++k) {
        check_stop_every_stretch(k);
        freqs[k] = fmin * std::pow(2.0, static_cast<double>(k) / bins_per_octave);
    }
    return freqs;
}

// The upper edge of bin k's pass band; a gamma widens the band by gamma Hz,
// half of it above the centre.
double band_edge(const CqtPlan& plan, std::size_t k) {
    const double q = plan.params.shape.filter_scale / plan.alphas[k];
    return plan.freqs[k] * (1.0 + passband_edge_factor / q) + 0.5 * plan.gammas[k];
}

double filter_cutoff(const CqtPlan& plan) {
    double cutoff = 0.0;
    for (std::size_t k = 0; k < plan.freqs.size(); ++k) {
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        cutoff = std::max(cutoff, band_edge(plan, k));
    }
    return cutoff;
}

// The leading bins whose band edges all stay at or below sr / 2: on the
// geometric grid each bin's edge is what it would be as the highest bin of a
// shorter request, so these are the most bins from fmin that fit.
std::int64_t bins_below_nyquist(const CqtPlan& plan) {
    const double nyquist = 0.5 * plan.params.sr;
    std::size_t k = 0;
    while (k < plan.freqs.size() && band_edge(plan, k) <= nyquist) {
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        ++k;
    }
    return static_cast<std::int64_t>(k);
}

// What to change when not one bin fits: a given gamma widens every band by
// gamma / 2 Hz whatever fmin, so past that point only a lower gamma helps.
std::string advice_when_no_bin_fits(const CqtPlan& plan) {
    const std::optional<double>& gamma = plan.params.shape.gamma;
    if (!gamma || *gamma <= 0.0) return "lower fmin";
    const double nyquist = 0.5 * plan.params.sr;
    return 0.5 * *gamma >= nyquist ? "lower gamma" : "lower fmin or gamma";
}

[[noreturn]] void refuse_beyond_nyquist(const CqtPlan& plan) {
    const std::int64_t fitting = bins_below_nyquist(plan);
    throw BeyondNyquist(plan.params.sr, plan.freqs.back(), plan.cutoff, fitting,
                        fitting >= 1 ? "n_bins=" + std::to_string(fitting) + " is the most that fits"
                                     : "not one bin fits; " + advice_when_no_bin_fits(plan));
}

// Each bin's gamma: the one given, or the critical-band gamma of its own
// relative bandwidth.
std::vector<double> bin_gammas(const std::vector<double>& alphas, const std::optional<double>& gamma) {
    if (gamma) return std::vector<double>(alphas.size(), *gamma);
    std::vector<double> gammas(alphas.size());
    for (std::size_t k = 0; k < alphas.size(); ++k) {
        gammas[k] = alphas[k] * critical_band_offset_hz / critical_band_slope;
    }
    return gammas;
}

// alpha_k + gamma_k / f_k: a filter of this relative bandwidth at f_k has the
// bandwidth alpha_k * f_k + gamma_k, so its length is
// filter_scale * sr / (alpha_k * f_k + gamma_k).  A gamma of 0 leaves alpha_k
// as it is, bit for bit.
std::vector<double> filter_widths(const CqtPlan& plan) {
    std::vector<double> widths(plan.freqs.size());
    for (std::size_t k = 0; k < widths.size(); ++k) {
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        widths[k] = plan.alphas[k] + plan.gammas[k] / plan.freqs[k];
    }
    return widths;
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
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        const double length =
            filter_length(plan.freqs[k], plan.widths[k], plan.top_sr, plan.params.shape.filter_scale);
        scales[k] = static_cast<float>(1.0 / std::sqrt(length));
    }
    return scales;
}

std::span<const double> bins_of(const std::vector<double>& values, std::int32_t bin_lo, std::int32_t bin_hi) {
    return std::span<const double>(values).subspan(static_cast<std::size_t>(bin_lo),
                                                   static_cast<std::size_t>(bin_hi - bin_lo));
}

// The parameters as a request names them in a refusal.
std::string describe_request(const CqtParams& params, std::size_t n) {
    return "a transform of n_bins=" + std::to_string(params.n_bins) + " (bins_per_octave=" +
           std::to_string(params.bins_per_octave) + ", fmin=" + float_text(tuned_fmin(params)) +
           ", sr=" + float_text(params.sr) + ", hop=" + std::to_string(params.hop) + ") of " + std::to_string(n) +
           " samples";
}

// The bytes of a plan's own vectors, per bin and per octave, counted before
// they are made.
std::uint64_t plan_bytes(std::int32_t n_bins, std::int32_t n_octaves) {
    // freqs, alphas, the bandwidths' log frequencies, gammas, widths, the
    // row scales and the octave runner's copy of them.
    constexpr std::uint64_t per_bin = 5 * sizeof(double) + 2 * sizeof(float);
    constexpr std::uint64_t per_octave = sizeof(OctavePlan) + sizeof(std::int64_t);
    return static_cast<std::uint64_t>(n_bins) * per_bin + static_cast<std::uint64_t>(n_octaves) * per_octave;
}

// The halvings write into two buffers by turns: the first and the second
// halving's outputs are the largest each buffer ever holds.
std::uint64_t halving_bytes(const CqtPlan& plan) {
    const bool halves = !plan.octaves.empty() && plan.octaves.back().level > 0;
    if (!halves) return 0;
    const std::int32_t first = halved_length(static_cast<std::int32_t>(plan.n));
    return (static_cast<std::uint64_t>(first) + static_cast<std::uint64_t>(halved_length(first))) * sizeof(float);
}

// What one sparse row is counted as before its bank is built: 64 entries.
constexpr std::uint64_t typical_row_bytes = 64 * (sizeof(std::int32_t) + 2 * sizeof(float));

// Rough operation counts: a frame costs its transform and its sparse
// products, a bank build a transform and a sort per row, a halving 65 taps
// per output.
std::uint64_t estimate_work(const CqtPlan& plan) {
    std::uint64_t work = static_cast<std::uint64_t>(plan.params.n_bins) * 64 + plan.n * 16;
    work = add_bytes(work, multiply_bytes(static_cast<std::uint64_t>(plan.n_frames), frame_work_estimate(plan)));
    for (const OctavePlan& octave : plan.octaves) {
        const auto n_fft = static_cast<std::uint64_t>(octave.n_fft);
        const auto rows = static_cast<std::uint64_t>(octave.bin_hi - octave.bin_lo);
        const std::uint64_t log_n = static_cast<std::uint64_t>(std::bit_width(n_fft));
        if (!octave_bank_cached(plan, octave)) {
            work = add_bytes(work, multiply_bytes(rows, n_fft * (log_n + 32)));
        }
    }
    return work;
}

// A filter of fewer than this many samples has a window of one point, 0,
// and its row would come back all zeros.
constexpr double shortest_filter_samples = 2.0;

// The shortest filter of any bin and where it is.
struct ShortestFilter {
    std::size_t bin = 0;
    double length = 0.0;
    double octave_sr = 0.0;
};

// The filters' shape a refusal may suggest instead of the plan's: another
// filter_scale, or one gamma for every bin (nullopt: the plan's gammas).
struct ShapeChange {
    double filter_scale = 0.0;
    std::optional<double> gamma;
};

double gamma_of(const CqtPlan& plan, const ShapeChange& shape, std::size_t k) {
    return shape.gamma ? *shape.gamma : plan.gammas[k];
}

// Each octave's rate for the plan's bins with this shape, as plan_cqt lays
// them out: early halvings from the band edges, then one halving per octave
// while the hop is even.
std::vector<double> octave_rates(const CqtPlan& plan, const ShapeChange& shape) {
    double cutoff = 0.0;
    for (std::size_t k = 0; k < plan.freqs.size(); ++k) {
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        const double q = shape.filter_scale / plan.alphas[k];
        cutoff = std::max(cutoff, plan.freqs[k] * (1.0 + passband_edge_factor / q) + 0.5 * gamma_of(plan, shape, k));
    }
    const auto n_octaves = static_cast<std::int32_t>(plan.octaves.size());
    const std::int32_t early = early_halving_count(plan.params.sr, cutoff, plan.params.hop, n_octaves);
    const std::int32_t deepest = std::max(early, trailing_zero_bits(plan.params.hop));
    std::vector<double> rates;
    for (std::int32_t j = 0; j < n_octaves; ++j) {
        double sr = plan.params.sr;
        for (std::int32_t level = std::min(early + j, deepest); level > 0; --level) sr *= 0.5;
        rates.push_back(sr);
    }
    return rates;
}

ShortestFilter shortest_filter(const CqtPlan& plan, const ShapeChange& shape, std::span<const double> rates) {
    ShortestFilter shortest{.bin = 0, .length = std::numeric_limits<double>::infinity(), .octave_sr = 0.0};
    for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
        for (auto k = static_cast<std::size_t>(plan.octaves[j].bin_lo);
             k < static_cast<std::size_t>(plan.octaves[j].bin_hi); ++k) {
            check_stop_every_stretch(static_cast<std::int64_t>(k));
            const double width = shape.gamma ? plan.alphas[k] + *shape.gamma / plan.freqs[k] : plan.widths[k];
            const double length = filter_length(plan.freqs[k], width, rates[j], shape.filter_scale);
            if (length < shortest.length) shortest = ShortestFilter{.bin = k, .length = length, .octave_sr = rates[j]};
        }
    }
    return shortest;
}

ShortestFilter shortest_filter(const CqtPlan& plan, const ShapeChange& shape) {
    return shortest_filter(plan, shape, octave_rates(plan, shape));
}

bool gives_every_bin_a_filter(const CqtPlan& plan, const ShapeChange& shape) {
    return shortest_filter(plan, shape).length >= shortest_filter_samples;
}

// The first of `value`, step(value), step(step(value)), ... that `fits`
// (within 200 steps), then stepped back towards the start while the
// value before it still fits: the lengths are rounded, so the bound found
// by scaling may sit an ulp or two beyond the true one.
template <typename Fits, typename Step, typename Back>
double first_that_fits(double value, const Fits& fits, const Step& step, const Back& back) {
    for (int i = 0; i < 200 && !fits(value); ++i) value = step(value);
    for (int i = 0; i < 8 && fits(back(value)); ++i) value = back(value);
    return value;
}

// The smallest filter_scale whose filters all have at least two samples:
// scaled up to lengthen the shortest filter to two, again while a longer
// filter lowers the band edges and so lets the signal be halved once more.
double smallest_filter_scale(const CqtPlan& plan) {
    const auto fits = [&](double scale) {
        return gives_every_bin_a_filter(plan, ShapeChange{.filter_scale = scale, .gamma = {}});
    };
    const auto step = [&](double scale) {
        const double length = shortest_filter(plan, ShapeChange{.filter_scale = scale, .gamma = {}}).length;
        const double scaled = scale * (shortest_filter_samples / length);
        return scaled > scale ? scaled : std::nextafter(scale, HUGE_VAL);
    };
    return first_that_fits(plan.params.shape.filter_scale, fits, step,
                           [](double scale) { return std::nextafter(scale, 0.0); });
}

// The largest gamma whose filters all have at least two samples at the
// plan's filter_scale, or a negative value when not even 0 gives them: the
// shortest filter's bandwidth alpha_k f_k + gamma may be at most
// filter_scale * rate / 2, and a narrower band may let the signal be halved
// once more.
double largest_gamma(const CqtPlan& plan, double gamma) {
    const double filter_scale = plan.params.shape.filter_scale;
    const auto fits = [&](double g) {
        return g < 0.0 || gives_every_bin_a_filter(plan, ShapeChange{.filter_scale = filter_scale, .gamma = g});
    };
    const auto step = [&](double g) {
        const ShortestFilter shortest = shortest_filter(plan, ShapeChange{.filter_scale = filter_scale, .gamma = g});
        const double bandwidth = plan.alphas[shortest.bin] * plan.freqs[shortest.bin];
        const double allowed = filter_scale * shortest.octave_sr / shortest_filter_samples - bandwidth;
        return allowed < g ? allowed : std::nextafter(g, -HUGE_VAL);
    };
    const double found = first_that_fits(gamma, fits, step, [](double g) { return std::nextafter(g, HUGE_VAL); });
    return found >= 0.0 && gives_every_bin_a_filter(plan, ShapeChange{.filter_scale = filter_scale, .gamma = found})
               ? found
               : -1.0;
}

// Bins whose filter is shorter than two samples at their octave's rate,
// refused: the message names the shortest, and the filter_scale (or, where
// a given gamma widens the bands, the gamma) that gives every bin a filter.
void check_filters_have_samples(const CqtPlan& plan) {
    std::vector<double> rates;
    for (const OctavePlan& octave : plan.octaves) rates.push_back(octave.sr);
    const ShortestFilter shortest =
        shortest_filter(plan, ShapeChange{.filter_scale = plan.params.shape.filter_scale, .gamma = {}}, rates);
    if (shortest.length >= shortest_filter_samples) return;
    std::string message = "bin " + std::to_string(shortest.bin) + " (" + float_text(plan.freqs[shortest.bin]) +
                          " Hz) has a filter of " + float_text(shortest.length) + " samples at its octave's rate of " +
                          float_text(shortest.octave_sr) + " Hz, and a filter needs at least 2; filter_scale=" +
                          float_text(smallest_filter_scale(plan)) +
                          " is the smallest that gives every bin one";
    const std::optional<double>& gamma = plan.params.shape.gamma;
    if (gamma && *gamma > 0.0) {
        const double largest = largest_gamma(plan, *gamma);
        message += largest >= 0.0 ? ", or gamma=" + float_text(largest) + " the largest at filter_scale=" +
                                        float_text(plan.params.shape.filter_scale)
                                  : " (no gamma does at filter_scale=" + float_text(plan.params.shape.filter_scale) +
                                        ")";
    }
    refuse(message);
}

}  // namespace

void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_at_least(const char* name, std::int64_t value, std::int64_t lowest) {
    if (value < lowest) {
        refuse(std::string(name) + " must be at least " + std::to_string(lowest) + ", got " + std::to_string(value));
    }
}

std::shared_ptr<const SparseFilterBank> octave_bank(const CqtPlan& plan, const OctavePlan& octave) {
    return get_filter_bank(bins_of(plan.freqs, octave.bin_lo, octave.bin_hi),
                           bins_of(plan.widths, octave.bin_lo, octave.bin_hi), octave.sr, plan.top_sr,
                           plan.params.shape.filter_scale, plan.params.sparsity, plan.settings);
}

bool octave_bank_cached(const CqtPlan& plan, const OctavePlan& octave) {
    return filter_bank_cached(bins_of(plan.freqs, octave.bin_lo, octave.bin_hi),
                              bins_of(plan.widths, octave.bin_lo, octave.bin_hi), octave.sr, plan.top_sr,
                              plan.params.shape.filter_scale, plan.params.sparsity);
}

// Octaves run one after another, so of the frame workers' areas and a bank
// build's scratch only the largest counts, while banks and FFT setups built
// on the way stay.
std::uint64_t call_bytes(const CqtPlan& plan, std::uint64_t result_bytes_per_frame) {
    std::uint64_t kept = 0, largest_scratch = 0;
    for (const OctavePlan& octave : plan.octaves) {
        const std::int32_t frames = std::min(plan.n_frames, octave.length / octave.hop + 1);
        const std::uint64_t workers =
            multiply_bytes(frame_worker_bytes(octave.n_fft),
                           static_cast<std::uint64_t>(frame_thread_count(frames, plan.settings.threads)));
        largest_scratch = std::max(largest_scratch, workers);
        if (!fft_setup_cached(octave.n_fft, FftKind::Real)) {
            kept = add_bytes(kept, fft_setup_bytes(octave.n_fft, FftKind::Real));
        }
        if (octave_bank_cached(plan, octave)) {
            continue;
        }
        largest_scratch = std::max(largest_scratch, filter_bank_build_bytes(octave.n_fft));
        // A row keeps the bins that carry all but `sparsity` of its
        // magnitude, a few dozen for these filters; a bank that keeps more
        // checks its own growth as it goes.
        const auto rows = static_cast<std::uint64_t>(octave.bin_hi - octave.bin_lo);
        kept = add_bytes(kept, std::min(bank_entries_bytes_at_most(octave.bin_hi - octave.bin_lo, octave.n_fft),
                                        rows * typical_row_bytes));
        if (!fft_setup_cached(octave.n_fft, FftKind::Complex)) {
            kept = add_bytes(kept, fft_setup_bytes(octave.n_fft, FftKind::Complex));
        }
    }
    const std::uint64_t result = multiply_bytes(static_cast<std::uint64_t>(plan.n_frames), result_bytes_per_frame);
    const std::uint64_t own = plan_bytes(plan.params.n_bins, static_cast<std::int32_t>(plan.octaves.size()));
    return add_bytes(add_bytes(add_bytes(own, halving_bytes(plan)), add_bytes(kept, largest_scratch)), result);
}

std::uint64_t frame_work_estimate(const CqtPlan& plan) {
    std::uint64_t work = 0;
    for (const OctavePlan& octave : plan.octaves) {
        const auto n_fft = static_cast<std::uint64_t>(octave.n_fft);
        const auto rows = static_cast<std::uint64_t>(octave.bin_hi - octave.bin_lo);
        const std::uint64_t log_n = static_cast<std::uint64_t>(std::bit_width(n_fft));
        work = add_bytes(work, add_bytes(n_fft * log_n, rows * 32));
    }
    return work;
}

double effective_fmin(double fmin) noexcept { return fmin > 0.0 ? fmin : default_fmin; }

std::vector<double> relative_bandwidths(const std::vector<double>& freqs) {
    const std::size_t n = freqs.size();
    std::vector<double> alphas(n);
    if (n < 2) return alphas;
    std::vector<double> log_freqs(n);
    for (std::size_t k = 0; k < n; ++k) log_freqs[k] = std::log2(freqs[k]);
    for (std::size_t k = 0; k < n; ++k) {
        check_stop_every_stretch(static_cast<std::int64_t>(k));
        double density;
        if (k == 0) {
            density = 1.0 / (log_freqs[1] - log_freqs[0]);
        } else if (k == n - 1) {
            density = 1.0 / (log_freqs[n - 1] - log_freqs[n - 2]);
        } else {
            density = 2.0 / (log_freqs[k + 1] - log_freqs[k - 1]);
        }
        alphas[k] = equal_tempered_bandwidth(density);
    }
    return alphas;
}

double equal_tempered_bandwidth(double bins_per_octave) {
    const double ratio = std::pow(2.0, 2.0 / bins_per_octave);
    return (ratio - 1.0) / (ratio + 1.0);
}

BeyondNyquist::BeyondNyquist(double sr, double top_freq, double edge, std::int64_t bins_that_fit,
                             const std::string& what_fits)
    : std::invalid_argument("sr=" + float_text(sr) + " Hz carries frequencies up to " + float_text(0.5 * sr) +
                            " Hz, but the highest bin, at " + float_text(top_freq) + " Hz, has its band edge at " +
                            float_text(edge) + " Hz; " + what_fits),
      sr(sr),
      top_freq(top_freq),
      edge(edge),
      bins_that_fit(bins_that_fit) {}

CqtPlan plan_cqt(const CqtParams& params, std::size_t n, std::uint64_t result_bytes_per_frame,
                 const RunSettings& settings) {
    check_parameters(params, n);
    const std::int32_t n_octaves =
        params.n_bins / params.bins_per_octave + (params.n_bins % params.bins_per_octave != 0 ? 1 : 0);
    // The plan's own vectors and at least one frame of results, before the
    // first of them is made.
    require_memory(add_bytes(plan_bytes(params.n_bins, n_octaves), result_bytes_per_frame),
                   describe_request(params, n));
    CqtPlan plan;
    plan.params = params;
    plan.params.fmin = tuned_fmin(params);
    plan.params.shape.tuning = 0.0;
    plan.n = n;
    plan.settings = settings;
    plan.freqs = frequency_grid(plan.params.fmin, params.n_bins, params.bins_per_octave);
    plan.alphas = params.n_bins == 1 ? std::vector<double>{equal_tempered_bandwidth(params.bins_per_octave)}
                                     : relative_bandwidths(plan.freqs);
    plan.gammas = bin_gammas(plan.alphas, params.shape.gamma);
    plan.widths = filter_widths(plan);
    plan.cutoff = filter_cutoff(plan);
    if (plan.cutoff > 0.5 * params.sr) refuse_beyond_nyquist(plan);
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
    std::int32_t level = plan.early_halvings;
    for (std::int32_t j = 0; j < n_octaves; ++j) {
        throw_if_interrupted();
        OctavePlan octave;
        octave.bin_hi = params.n_bins - j * octave_size;
        octave.bin_lo = std::max(0, params.n_bins - (j + 1) * octave_size);
        octave.sr = sr;
        octave.hop = hop;
        octave.length = length;
        octave.level = level;
        bank_sizes.push_back(filter_bank_fft_size(bins_of(plan.freqs, octave.bin_lo, octave.bin_hi),
                                                  bins_of(plan.widths, octave.bin_lo, octave.bin_hi), sr,
                                                  params.shape.filter_scale));
        plan.octaves.push_back(octave);
        plan.n_frames = std::min(plan.n_frames, length / hop + 1);
        if (hop % 2 == 0) {
            hop /= 2;
            length = halved_length(length);
            sr *= 0.5;
            ++level;
        }
    }
    for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
        check_bank_size(plan.params, bank_sizes[j]);
        plan.octaves[j].n_fft = static_cast<std::int32_t>(bank_sizes[j]);
    }
    check_filters_have_samples(plan);
    require_memory(call_bytes(plan, result_bytes_per_frame), describe_request(params, n));
    plan.work_estimate = estimate_work(plan);
    return plan;
}

}  // namespace zentrova
