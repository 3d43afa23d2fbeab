// Building one octave's sparse filter bank: each bin's Hann-windowed complex
// exponential, transformed with the complex FFT, with the smallest spectral
// values dropped.  Also the filter length and bank size rules that the
// schedule and the frame workers share.
#include "cqt/filter_bank.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/interruption.hpp"
#include "common/memory.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// Long filters and long rows are worked in stretches of this many samples or
// values, with a look for stop requests between stretches.
constexpr std::int64_t stretch = std::int64_t{1} << 16;

}  // namespace

double filter_length(double freq, double alpha, double sr, double filter_scale) {
    const double q = filter_scale / alpha;
    return (q * sr) / freq;
}

// The FFT refuses no power of two from min_filter_bank_fft up to its largest
// size, so a refusal can only mean a bank too long to hold.
std::shared_ptr<const FftSetup> bank_fft_setup(std::int32_t n_fft, FftKind kind, const RunSettings& settings) {
    std::shared_ptr<const FftSetup> setup = get_fft_setup(n_fft, kind, settings.cache_bytes);
    if (setup == nullptr) throw std::length_error("vector too long");
    return setup;
}

std::uint64_t filter_bank_bytes(const SparseFilterBank& bank) {
    return sizeof(SparseFilterBank) + bank.row_offsets.capacity() * sizeof(std::int32_t) +
           bank.bins.capacity() * sizeof(std::int32_t) + bank.values.capacity() * sizeof(std::complex<float>);
}

// A Hann-windowed complex exponential, scaled to unit L1 norm times
// length / n_fft.
void detail::write_filter_frame(double freq, double length, double octave_sr, std::int32_t n_fft, float* frame) {
    const auto start = static_cast<std::int64_t>(std::floor(length * -0.5));
    const auto end = static_cast<std::int64_t>(std::floor(length * 0.5));
    const auto count = static_cast<std::int32_t>(end - start);
    const std::int32_t offset = (n_fft - count) / 2;
    std::memset(frame, 0, 2 * static_cast<std::size_t>(n_fft) * sizeof(float));

    const double radians_per_sample = (1.0 / octave_sr) * two_pi;
    const double inverse_count = 1.0 / count;
    float* samples = frame + 2 * static_cast<std::size_t>(offset);
    double l1_norm = 0.0;
    for (std::int32_t k = 0; k < count; ++k) {
        if (k % stretch == 0) throw_if_interrupted();
        const double t = static_cast<double>(start + k);
        const double window = 0.5 - 0.5 * std::cos((k * two_pi) * inverse_count);
        const double phase = (t * freq) * radians_per_sample;
        const float re = static_cast<float>(window * std::cos(phase));
        const float im = static_cast<float>(window * std::sin(phase));
        samples[2 * k] = re;
        samples[2 * k + 1] = im;
        l1_norm += std::sqrt(re * re + im * im);
    }
    const float gain = l1_norm > 0.0 ? static_cast<float>(length / (n_fft * l1_norm)) : 1.0f;
    for (std::int32_t j = 0; j < 2 * count; ++j) samples[j] = gain * samples[j];
}

namespace {

// Ascending order, in sorted stretches merged pairwise, so that a row of
// millions of values can be stopped between steps.
void sort_stoppably(std::vector<float>& values) {
    const auto n = static_cast<std::int64_t>(values.size());
    for (std::int64_t lo = 0; lo < n; lo += stretch) {
        std::sort(values.begin() + lo, values.begin() + std::min(lo + stretch, n));
        throw_if_interrupted();
    }
    for (std::int64_t width = stretch; width < n; width *= 2) {
        for (std::int64_t lo = 0; lo + width < n; lo += 2 * width) {
            std::inplace_merge(values.begin() + lo, values.begin() + lo + width,
                               values.begin() + std::min(lo + 2 * width, n));
            throw_if_interrupted();
        }
    }
}

// The magnitude below which a row's bins are dropped: the smallest sorted
// magnitude at which the running share of the total reaches `sparsity`, or the
// largest magnitude when it never does.
float sparsity_threshold(const std::vector<float>& magnitudes, double total, double sparsity,
                         std::vector<float>& sorted) {
    sorted.assign(magnitudes.begin(), magnitudes.end());
    sort_stoppably(sorted);
    float threshold = sorted.back();
    if (total > 0.0) {
        const double inverse_total = 1.0 / total;
        double share = 0.0;
        for (const float v : sorted) {
            share += v * inverse_total;
            if (share >= sparsity) {
                threshold = v;
                break;
            }
        }
    }
    return threshold;
}

// Scratch of one build, reused for every row.
struct BankScratch {
    AlignedFloatBuffer input;
    AlignedFloatBuffer output;
    AlignedFloatBuffer work;
    std::vector<float> magnitudes;
    std::vector<float> sorted;
    std::uint64_t budget = 0;  // bytes the bank's entries may take; 0: not checked

    explicit BankScratch(std::int32_t n_fft)
        : input(fft_floats(n_fft, FftKind::Complex)),
          output(fft_floats(n_fft, FftKind::Complex)),
          work(fft_floats(n_fft, FftKind::Complex)),
          magnitudes(static_cast<std::size_t>(n_fft / 2 + 1)) {}
};

// Room for a row of up to `count` more entries.  How many entries a row
// keeps depends on its spectrum, so a bank whose rows could fill more than a
// small amount of memory checks each step of its growth against what the
// machine can give (`budget`, 0 for no check).
void reserve_row(SparseFilterBank& bank, std::size_t count, std::uint64_t budget) {
    const std::size_t needed = bank.bins.size() + count;
    if (needed <= bank.bins.capacity()) return;
    const std::size_t grown = std::max(needed, bank.bins.capacity() + bank.bins.capacity() / 2);
    constexpr std::uint64_t entry_bytes = sizeof(std::int32_t) + sizeof(std::complex<float>);
    if (budget != 0 && multiply_bytes(grown, entry_bytes) > budget) {
        throw MemoryRefusal("a filter bank of " + std::to_string(bank.n_rows) + " rows, " +
                            std::to_string(count) + " entries in this one, outgrew the " + std::to_string(budget / mib) +
                            " MiB of memory this machine can give");
    }
    bank.bins.reserve(grown);
    bank.values.reserve(grown);
}

// Appends the kept bins of one row's spectrum (n_fft/2 + 1 interleaved
// complex values) to the bank, each weight scaled by `rate_scale`.
void append_sparse_row(const float* spectrum, double sparsity, float rate_scale, BankScratch& scratch,
                       SparseFilterBank& bank) {
    std::vector<float>& magnitudes = scratch.magnitudes;
    double total = 0.0;
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        magnitudes[k] = std::sqrt(re * re + im * im);
        total += magnitudes[k];
    }
    const float threshold = sparsity_threshold(magnitudes, total, sparsity, scratch.sorted);
    const auto kept = std::count_if(magnitudes.begin(), magnitudes.end(), [&](float m) { return !(threshold > m); });
    reserve_row(bank, static_cast<std::size_t>(kept), scratch.budget);
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        if (threshold > magnitudes[k]) continue;
        bank.bins.push_back(static_cast<std::int32_t>(k));
        bank.values.emplace_back(rate_scale * spectrum[2 * k], rate_scale * spectrum[2 * k + 1]);
    }
}

}  // namespace

std::uint64_t bank_entries_bytes_at_most(std::int32_t n_rows, std::int32_t n_fft) {
    const std::uint64_t entries = multiply_bytes(static_cast<std::uint64_t>(n_rows), static_cast<std::uint64_t>(n_fft / 2 + 1));
    return multiply_bytes(entries, sizeof(std::int32_t) + sizeof(std::complex<float>));
}

std::uint64_t filter_bank_build_bytes(std::int32_t n_fft) {
    // The transform's three blocks, the magnitudes, their sorted copy and the
    // merge's buffer of half of them.
    const auto n = static_cast<std::uint64_t>(n_fft);
    return (3 * fft_floats(n_fft, FftKind::Complex) + 2 * (n / 2 + 1) + n / 4 + 64) * sizeof(float);
}

std::int64_t filter_bank_fft_size(std::span<const double> freqs, std::span<const double> alphas,
                                  double octave_sr, double filter_scale) {
    double longest = 0.0;
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        longest = std::max(longest, filter_length(freqs[i], alphas[i], octave_sr, filter_scale));
    }
    // Past 2^62 the doubling below would overflow; such a size is refused anyway.
    const double limit = 4611686018427387904.0;
    if (!(longest <= limit)) return std::int64_t{1} << 62;
    const auto needed = static_cast<std::int64_t>(std::ceil(longest));
    std::int64_t n_fft = 1;
    while (n_fft < needed) n_fft *= 2;
    return std::max(n_fft, min_filter_bank_fft);
}

SparseFilterBank build_filter_bank(std::span<const double> freqs, std::span<const double> alphas,
                                   double octave_sr, double top_sr, double filter_scale,
                                   double sparsity, const RunSettings& settings) {
    const std::int64_t wide_n_fft = filter_bank_fft_size(freqs, alphas, octave_sr, filter_scale);
    if (wide_n_fft > fft_max_size) throw std::length_error("vector too long");
    const auto n_fft = static_cast<std::int32_t>(wide_n_fft);
    const auto rate_scale = static_cast<float>(std::sqrt((1.0 / octave_sr) * top_sr));

    SparseFilterBank bank;
    bank.n_rows = static_cast<std::int32_t>(freqs.size());
    bank.n_fft = n_fft;
    bank.row_offsets.assign(freqs.size() + 1, 0);

    const std::shared_ptr<const FftSetup> setup = bank_fft_setup(n_fft, FftKind::Complex, settings);
    bank.frame_setup = bank_fft_setup(n_fft, FftKind::Real, settings);
    BankScratch scratch(n_fft);
    if (bank_entries_bytes_at_most(bank.n_rows, n_fft) > unchecked_request_bytes) {
        scratch.budget = available_memory_bytes();
    }
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        throw_if_interrupted();
        const double length = filter_length(freqs[i], alphas[i], octave_sr, filter_scale);
        detail::write_filter_frame(freqs[i], length, octave_sr, n_fft, scratch.input.data());
        fft_forward(*setup, scratch.input.data(), scratch.output.data(), scratch.work.data(), settings.path);
        append_sparse_row(scratch.output.data(), sparsity, rate_scale, scratch, bank);
        bank.row_offsets[i + 1] = static_cast<std::int32_t>(bank.bins.size());
    }
    if (!bank.bins.empty()) {
        const auto [first, last] = std::minmax_element(bank.bins.begin(), bank.bins.end());
        bank.first_bin = *first;
        bank.end_bin = *last + 1;
    }
    return bank;
}

}  // namespace zentrova
