// FFT-domain sparse filter banks, one per octave, and their process-wide
// cache.
//
// A bank holds, for every bin of an octave, the spectrum (bins 0 .. n_fft/2)
// of a Hann-windowed complex exponential of the bin's filter length, scaled to
// unit L1 norm times length / n_fft and by sqrt(top_sr / octave_sr), with the
// smallest spectral values dropped (at most `sparsity` of the row's total
// magnitude).  Rows are compressed: the entries of row r are positions
// row_offsets[r] .. row_offsets[r+1]-1 of `bins` and `values`, bins strictly
// ascending.  A bank owns the real FFT setup its frames are transformed
// with.  A bank never changes after it is built.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/run_settings.hpp"
#include "fft/fft.hpp"

namespace zentrova {

// The smallest bank: below this the real transform of a frame has no setup.
inline constexpr std::int64_t min_filter_bank_fft = 32;

struct SparseFilterBank {
    std::int32_t n_rows = 0;
    std::int32_t n_fft = 0;
    std::vector<std::int32_t> row_offsets;
    std::vector<std::int32_t> bins;
    std::vector<std::complex<float>> values;
    std::shared_ptr<const FftSetup> frame_setup;  // Real, of size n_fft
    // Every entry's bin lies in first_bin .. end_bin - 1 (both 0 when there is none).
    std::int32_t first_bin = 0;
    std::int32_t end_bin = 0;
};

// The length in samples at rate `sr` of the filter of a bin at `freq` with
// relative bandwidth `alpha`.
double filter_length(double freq, double alpha, double sr, double filter_scale);

// The transform size a bank for these filters gets: the smallest power of two
// not below the longest filter, at least min_filter_bank_fft.  Computed in 64
// bits so that callers can refuse sizes the FFT does not support.
std::int64_t filter_bank_fft_size(std::span<const double> freqs, std::span<const double> alphas,
                                  double octave_sr, double filter_scale);

// The most a bank's entries can take, every bin of every row kept.
std::uint64_t bank_entries_bytes_at_most(std::int32_t n_rows, std::int32_t n_fft);

// The working memory of building a bank of size n_fft (besides its entries).
std::uint64_t filter_bank_build_bytes(std::int32_t n_fft);

// The cached FFT setup of a bank's size n_fft; throws std::length_error for a
// size the FFT refuses.
std::shared_ptr<const FftSetup> bank_fft_setup(std::int32_t n_fft, FftKind kind, const RunSettings& settings);

// The memory a built bank holds (its setup aside: the cache counts that).
std::uint64_t filter_bank_bytes(const SparseFilterBank& bank);

SparseFilterBank build_filter_bank(std::span<const double> freqs, std::span<const double> alphas,
                                   double octave_sr, double top_sr, double filter_scale,
                                   double sparsity, const RunSettings& settings);

// The bank for these arguments from the process-wide cache (shared_cache.hpp),
// built on first demand; never null.  The caller's pointer keeps it, unchanged,
// for as long as the caller holds it.
std::shared_ptr<const SparseFilterBank> get_filter_bank(std::span<const double> freqs,
                                                        std::span<const double> alphas, double octave_sr,
                                                        double top_sr, double filter_scale, double sparsity,
                                                        const RunSettings& settings);

// Whether get_filter_bank would find this bank kept or being built.
bool filter_bank_cached(std::span<const double> freqs, std::span<const double> alphas, double octave_sr,
                        double top_sr, double filter_scale, double sparsity);

// The banks the cache keeps.
std::size_t filter_bank_cache_size();

namespace detail {

// The time-domain filter of one bin of length `length` (samples at
// octave_sr), as a bank transforms it: n_fft interleaved complex values, the
// t = 0 sample at index n_fft / 2, zero outside the filter.
void write_filter_frame(double freq, double length, double octave_sr, std::int32_t n_fft, float* frame);

}  // namespace detail

}  // namespace zentrova
