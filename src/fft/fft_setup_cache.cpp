// The process-wide table of FFT setups: one per size and kind, created on
// first request under one mutex and never destroyed, so callers keep plain
// pointers to them for the life of the process.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Constant-initialised, so it exists before any code runs and needs no
// destruction order.
constinit std::mutex fft_setup_mutex;
constinit std::atomic<std::uint64_t> setups_created{0};

std::int64_t fft_setup_key(std::int32_t size, FftKind kind) {
    return 2 * std::int64_t{size} + (kind == FftKind::Complex ? 1 : 0);
}

// Setups are never destroyed: callers keep plain pointers to them for the
// life of the process.  The table only holds those pointers.
std::unordered_map<std::int64_t, FftSetup*>& fft_setup_table() {
    static std::unordered_map<std::int64_t, FftSetup*> table;
    return table;
}

}  // namespace

bool fft_setup_cached(std::int32_t size, FftKind kind) {
    auto& table = fft_setup_table();
    const std::lock_guard<std::mutex> lock(fft_setup_mutex);
    return table.contains(fft_setup_key(size, kind));
}

const FftSetup* get_fft_setup(std::int32_t size, FftKind kind) {
    auto& table = fft_setup_table();
    const std::int64_t key = fft_setup_key(size, kind);
    const std::lock_guard<std::mutex> lock(fft_setup_mutex);
    const auto [entry, added] = table.try_emplace(key, nullptr);
    if (added) {
        try {
            setups_created.fetch_add(1, std::memory_order_relaxed);
            entry->second = create_fft_setup(size, kind).release();
        } catch (...) {
            // Running out of memory or being interrupted is no verdict on
            // the size: a later request tries again.
            table.erase(entry);
            throw;
        }
    }
    return entry->second;
}

std::uint64_t fft_setup_creations() { return setups_created.load(std::memory_order_relaxed); }

}  // namespace zentrova
