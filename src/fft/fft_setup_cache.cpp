// FFT setups in the process-wide cache (shared_cache.hpp): one per size and
// kind, created on first request outside the cache's lock, shared by every
// call and stream that uses it and freed once the cache has let it go and
// the last of them has.
#include <atomic>

#include "common/shared_cache.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

constinit std::atomic<std::uint64_t> setups_created{0};

std::string fft_setup_key(std::int32_t size, FftKind kind) { return cache_key('F', size, kind); }

}  // namespace

bool fft_setup_cached(std::int32_t size, FftKind kind) { return cache_holds(fft_setup_key(size, kind)); }

std::shared_ptr<const FftSetup> get_fft_setup(std::int32_t size, FftKind kind, std::uint64_t cache_bound) {
    // Running out of memory or being interrupted is no verdict on the size:
    // the cache keeps nothing then, and a later request tries again.
    return cached<FftSetup>(fft_setup_key(size, kind), cache_bound, [&] {
        setups_created.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<const FftSetup> setup = create_fft_setup(size, kind);
        const std::uint64_t bytes = setup ? fft_setup_bytes(size, kind) : 0;
        return std::pair{std::move(setup), bytes};
    });
}

std::uint64_t fft_setup_creations() { return setups_created.load(std::memory_order_relaxed); }

}  // namespace zentrova
