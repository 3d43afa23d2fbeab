#include "cqt/cqt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "common/aligned_buffer.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"

namespace zentrova {

namespace {

// Upper edge of a filter's pass band, relative to the filter's Q.
constexpr double passband_edge_factor = 0.750091552734375;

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

double filter_cutoff(const std::vector<double>& freqs, const std::vector<double>& alphas,
                     double filter_scale) {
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
std::int32_t early_downsample_count(double sr, double cutoff, std::int32_t hop,
                                    std::int32_t n_octaves) {
    const std::int32_t e1 = std::max(0, ceil_to_int32(std::log2(0.5 * sr / cutoff) - 2.0));
    const std::int32_t e2 = std::max(0, trailing_zero_bits(hop) - n_octaves + 1);
    return std::min(e1, e2);
}

std::span<const double> octave_slice(const std::vector<double>& values, const OctavePlan& octave) {
    return std::span<const double>(values).subspan(
        static_cast<std::size_t>(octave.bin_lo), static_cast<std::size_t>(octave.bin_hi - octave.bin_lo));
}

// The two buffers that halvings write into by turns.
struct Decimator {
    AlignedFloatBuffer turns[2];
    int next = 0;

    // Halves `signal` and returns the new signal (pointing into a turn vector).
    std::span<const float> halve(std::span<const float> signal) {
        AlignedFloatBuffer& out = turns[next];
        next = 1 - next;
        decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), out);
        return {out.data(), static_cast<std::size_t>(out.size())};
    }
};

// The inverse square root of every bin's filter length at the top rate.
std::vector<float> row_scales(const CqtSchedule& plan, double filter_scale) {
    std::vector<float> scales(plan.freqs.size());
    for (std::size_t k = 0; k < scales.size(); ++k) {
        const double length = filter_length(plan.freqs[k], plan.alphas[k], plan.top_sr, filter_scale);
        scales[k] = static_cast<float>(1.0 / std::sqrt(length));
    }
    return scales;
}

// The part of the whole result's target that starts at bin `row`.
ResponseTarget rows_from(const ResponseTarget& whole, std::int32_t row) {
    ResponseTarget part = whole;
    const std::size_t skipped = static_cast<std::size_t>(row) * whole.stride;
    part.values += whole.form == ResponseForm::Pairs ? 2 * skipped : skipped;
    if (part.imag != nullptr) part.imag += skipped;
    part.row_scales += row;
    return part;
}

// Every octave's rows go straight to their place in the result, scaled there.
void run_schedule(const float* y, std::size_t n, const CqtParams& params, const CqtSchedule& plan,
                  ResponseForm form, float* out) {
    const std::vector<float> scales = row_scales(plan, params.filter_scale);
    const ResponseTarget whole{.form = form,
                               .values = out,
                               .imag = nullptr,
                               .stride = static_cast<std::size_t>(plan.n_frames),
                               .frames = plan.n_frames,
                               .row_scales = scales.data()};
    Decimator decimator;
    std::span<const float> signal(y, n);
    for (std::int32_t i = 0; i < plan.early_downsamples; ++i) signal = decimator.halve(signal);

    for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
        const OctavePlan& octave = plan.octaves[j];
        const SparseFilterBank* bank =
            get_filter_bank(octave_slice(plan.freqs, octave), octave_slice(plan.alphas, octave), octave.sr,
                            plan.top_sr, params.filter_scale, params.sparsity);
        write_frame_response(signal.data(), static_cast<std::int32_t>(signal.size()), octave.hop, *bank,
                             rows_from(whole, octave.bin_lo));
        const bool more_octaves = j + 1 < plan.octaves.size();
        if (more_octaves && octave.hop % 2 == 0) signal = decimator.halve(signal);
    }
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

CqtSchedule plan_cqt(std::size_t n, const CqtParams& params) {
    CqtSchedule plan;
    plan.fmin = effective_fmin(params.fmin);
    plan.freqs = frequency_grid(plan.fmin, params.n_bins, params.bins_per_octave);
    plan.alphas = relative_bandwidths(plan.freqs);
    plan.cutoff = filter_cutoff(plan.freqs, plan.alphas, params.filter_scale);

    const std::int32_t n_octaves =
        params.n_bins / params.bins_per_octave + (params.n_bins % params.bins_per_octave != 0 ? 1 : 0);
    plan.early_downsamples = early_downsample_count(params.sr, plan.cutoff, params.hop, n_octaves);

    std::int32_t length = static_cast<std::int32_t>(n);
    std::int32_t hop = params.hop;
    double sr = params.sr;
    for (std::int32_t i = 0; i < plan.early_downsamples; ++i) {
        length = halved_length(length);
        hop /= 2;
        sr *= 0.5;
    }
    plan.top_sr = sr;
    plan.top_hop = hop;

    const std::int32_t octave_size = std::min(params.n_bins, params.bins_per_octave);
    plan.n_frames = std::numeric_limits<std::int32_t>::max();
    for (std::int32_t j = 0; j < n_octaves; ++j) {
        OctavePlan octave;
        octave.bin_hi = params.n_bins - j * octave_size;
        octave.bin_lo = std::max(0, params.n_bins - (j + 1) * octave_size);
        octave.sr = sr;
        octave.hop = hop;
        octave.length = length;
        octave.n_fft = filter_bank_fft_size(octave_slice(plan.freqs, octave), octave_slice(plan.alphas, octave),
                                            sr, params.filter_scale);
        plan.octaves.push_back(octave);
        plan.n_frames = std::min(plan.n_frames, length / hop + 1);
        if (hop % 2 == 0) {
            hop /= 2;
            length = halved_length(length);
            sr *= 0.5;
        }
    }
    return plan;
}

void compute_cqt(const float* y, std::size_t n, const CqtParams& params, std::complex<float>* out) {
    // std::complex<float> is laid out as two floats, real part first.
    run_schedule(y, n, params, plan_cqt(n, params), ResponseForm::Pairs, reinterpret_cast<float*>(out));
}

void compute_cqt_magnitude(const float* y, std::size_t n, const CqtParams& params, float* out) {
    run_schedule(y, n, params, plan_cqt(n, params), ResponseForm::Magnitudes, out);
}

FloatMatrix compute_cqt_magnitude(const float* y, std::size_t n, const CqtParams& params) {
    const CqtSchedule plan = plan_cqt(n, params);
    FloatMatrix out;
    out.rows = params.n_bins;
    out.cols = plan.n_frames;
    out.data.resize(static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols));
    run_schedule(y, n, params, plan, ResponseForm::Magnitudes, out.data.data());
    return out;
}

}  // namespace zentrova
