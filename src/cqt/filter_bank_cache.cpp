#include <map>
#include <mutex>
#include <tuple>

#include "cqt/filter_bank.hpp"

namespace zentrova {

namespace {

struct FilterBankKey {
    double octave_sr;
    double top_sr;
    std::int32_t n_rows;
    double f_first;
    double f_last;
    double filter_scale;
    double sparsity;

    friend bool operator<(const FilterBankKey& a, const FilterBankKey& b) {
        return std::tie(a.octave_sr, a.top_sr, a.n_rows, a.f_first, a.f_last, a.filter_scale, a.sparsity) <
               std::tie(b.octave_sr, b.top_sr, b.n_rows, b.f_first, b.f_last, b.filter_scale, b.sparsity);
    }
};

std::mutex filter_bank_mutex;

std::map<FilterBankKey, SparseFilterBank>& filter_bank_cache() {
    static std::map<FilterBankKey, SparseFilterBank> cache;
    return cache;
}

}  // namespace

const SparseFilterBank* get_filter_bank(std::span<const double> freqs, std::span<const double> alphas,
                                        double octave_sr, double top_sr, double filter_scale,
                                        double sparsity) {
    auto& cache = filter_bank_cache();
    const FilterBankKey key{octave_sr,     top_sr,       static_cast<std::int32_t>(freqs.size()),
                            freqs.front(), freqs.back(), filter_scale,
                            sparsity};
    std::lock_guard<std::mutex> lock(filter_bank_mutex);
    auto found = cache.find(key);
    if (found == cache.end()) {
        found = cache.emplace(key, build_filter_bank(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity)).first;
    }
    return &found->second;
}

std::size_t filter_bank_cache_size() {
    std::lock_guard<std::mutex> lock(filter_bank_mutex);
    return filter_bank_cache().size();
}

}  // namespace zentrova
