// The process-wide cache of filter banks: keyed by everything a bank depends
// on, built on first demand while the cache's lock is held, never evicted.
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "cqt/filter_bank.hpp"

namespace zentrova {

namespace {

// Everything a bank depends on.  The interior frequencies and bandwidths
// follow from these on the driver's geometric grid, but the bandwidths at the
// ends must be part of the key: an octave of a single bin has
// f_first == f_last, and the same bin at another number of bins per octave
// has another bandwidth, so another filter length and another bank.  The
// bandwidths a transform passes are its filters' widths alpha_k + gamma_k / f_k
// (schedule.hpp): a gamma changes the ends, and with the ends' frequencies
// fixes the gamma and the interior widths too.
struct FilterBankKey {
    double octave_sr;
    double top_sr;
    std::int32_t n_rows;
    double f_first;
    double f_last;
    double alpha_first;
    double alpha_last;
    double filter_scale;
    double sparsity;

    friend bool operator<(const FilterBankKey& a, const FilterBankKey& b) {
        return std::tie(a.octave_sr, a.top_sr, a.n_rows, a.f_first, a.f_last, a.alpha_first, a.alpha_last,
                        a.filter_scale, a.sparsity) <
               std::tie(b.octave_sr, b.top_sr, b.n_rows, b.f_first, b.f_last, b.alpha_first, b.alpha_last,
                        b.filter_scale, b.sparsity);
    }
};

using FilterBankCache = std::map<FilterBankKey, SparseFilterBank>;

// Guards every access to the cache, and is held while a missing bank is built
// so that no bank is ever built twice.
std::mutex filter_bank_mutex;

FilterBankCache& filter_bank_cache() {
    static FilterBankCache cache;
    return cache;
}

FilterBankKey filter_bank_key(std::span<const double> freqs, std::span<const double> alphas, double octave_sr,
                              double top_sr, double filter_scale, double sparsity) {
    const std::size_t last = freqs.size() - 1;
    return FilterBankKey{octave_sr,  top_sr,       static_cast<std::int32_t>(freqs.size()),
                         freqs[0],   freqs[last],  alphas[0],
                         alphas[last], filter_scale, sparsity};
}

}  // namespace

const SparseFilterBank* get_filter_bank(std::span<const double> freqs, std::span<const double> alphas,
                                        double octave_sr, double top_sr, double filter_scale,
                                        double sparsity) {
    FilterBankCache& cache = filter_bank_cache();
    const FilterBankKey key = filter_bank_key(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity);
    std::lock_guard<std::mutex> lock(filter_bank_mutex);
    auto found = cache.find(key);
    if (found == cache.end()) {
        SparseFilterBank built = build_filter_bank(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity);
        found = cache.emplace(key, std::move(built)).first;
    }
    return &found->second;
}

bool filter_bank_cached(std::span<const double> freqs, std::span<const double> alphas, double octave_sr,
                        double top_sr, double filter_scale, double sparsity) {
    FilterBankCache& cache = filter_bank_cache();
    const FilterBankKey key = filter_bank_key(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity);
    std::lock_guard<std::mutex> lock(filter_bank_mutex);
    return cache.contains(key);
}

std::size_t filter_bank_cache_size() {
    FilterBankCache& cache = filter_bank_cache();
    std::lock_guard<std::mutex> lock(filter_bank_mutex);
    return cache.size();
}

}  // namespace zentrova
