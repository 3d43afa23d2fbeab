// Filter banks in the process-wide cache (shared_cache.hpp): keyed by
// everything a bank depends on, built on first demand outside the cache's
// lock, kept within the call's bound.
#include "common/shared_cache.hpp"
#include "cqt/filter_bank.hpp"

namespace zentrova {

namespace {

constexpr char bank_tag = 'B';

// Everything a bank depends on.  The interior frequencies and bandwidths
// follow from these on the driver's geometric grid, but the bandwidths at the
// ends must be part of the key: an octave of a single bin has
// f_first == f_last, and the same bin at another number of bins per octave
// has another bandwidth, so another filter length and another bank.  The
// bandwidths a transform passes are its filters' widths alpha_k + gamma_k / f_k
// (schedule.hpp): a gamma changes the ends, and with the ends' frequencies
// fixes the gamma and the interior widths too.
std::string filter_bank_key(std::span<const double> freqs, std::span<const double> alphas, double octave_sr,
                            double top_sr, double filter_scale, double sparsity) {
    const std::size_t last = freqs.size() - 1;
    return cache_key(bank_tag, octave_sr, top_sr, static_cast<std::int32_t>(freqs.size()), freqs[0], freqs[last],
                     alphas[0], alphas[last], filter_scale, sparsity);
}

}  // namespace

std::shared_ptr<const SparseFilterBank> get_filter_bank(std::span<const double> freqs,
                                                        std::span<const double> alphas, double octave_sr,
                                                        double top_sr, double filter_scale, double sparsity,
                                                        const RunSettings& settings) {
    const std::string key = filter_bank_key(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity);
    return cached<SparseFilterBank>(key, settings.cache_bytes, [&] {
        auto bank = std::make_shared<const SparseFilterBank>(
            build_filter_bank(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity, settings));
        const std::uint64_t bytes = filter_bank_bytes(*bank);
        return std::pair{std::move(bank), bytes};
    });
}

bool filter_bank_cached(std::span<const double> freqs, std::span<const double> alphas, double octave_sr,
                        double top_sr, double filter_scale, double sparsity) {
    return cache_holds(filter_bank_key(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity));
}

std::size_t filter_bank_cache_size() { return cache_entries_with_prefix(std::string(1, bank_tag)); }

}  // namespace zentrova
