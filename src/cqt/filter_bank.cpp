#include "cqt/filter_bank.hpp"

#include <algorithm>
#include <cmath>

namespace zentrova {

std::int64_t filter_bank_fft_size(std::span<const double> freqs, std::span<const double> alphas,
                                  double octave_sr, double filter_scale) {
    double longest = 0.0;
    for (std::size_t i = 0; i < freqs.size(); ++i) {
        const double q = filter_scale / alphas[i];
        longest = std::max(longest, (q * octave_sr) / freqs[i]);
    }
    // Past 2^62 the doubling below would overflow; such a size is refused anyway.
    const double limit = 4611686018427387904.0;
    if (!(longest <= limit)) return std::int64_t{1} << 62;
    const auto needed = static_cast<std::int64_t>(std::ceil(longest));
    std::int64_t n_fft = 1;
    while (n_fft < needed) n_fft *= 2;
    return std::max(n_fft, min_filter_bank_fft);
}

// Placeholder until the banks are built: the right shape, no entries.
SparseFilterBank build_filter_bank(std::span<const double> freqs, std::span<const double> alphas,
                                   double octave_sr, double /*top_sr*/, double filter_scale,
                                   double /*sparsity*/) {
    SparseFilterBank bank;
    bank.n_rows = static_cast<std::int32_t>(freqs.size());
    bank.n_fft = static_cast<std::int32_t>(filter_bank_fft_size(freqs, alphas, octave_sr, filter_scale));
    bank.row_offsets.assign(freqs.size() + 1, 0);
    return bank;
}

}  // namespace zentrova
