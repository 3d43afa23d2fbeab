// What a call takes from the environment: the worker-thread bound
// (ZENTROVA_THREADS, or the caller's explicit count), the vector path
// (ZENTROVA_SIMD) and the bound of the bank and FFT-setup cache
// (ZENTROVA_CACHE_MB).  They are read once, by read_run_settings on the
// thread that makes the call, and travel with the call's plan from there:
// no worker thread reads the environment, so a program changing it while
// calls run (which the C library does not make safe) cannot reach them.
#pragma once

#include <cstdint>

#include "common/memory.hpp"
#include "common/vector_path.hpp"

namespace zentrova {

// Banks and FFT setups a process keeps when ZENTROVA_CACHE_MB is not set:
// room for a few hundred parameter sets at the defaults, little for a laptop.
inline constexpr std::uint64_t default_cache_mb = 256;

struct RunSettings {
    std::int64_t threads = 1;  // the most worker threads a stretch of work may use, at least 1
    VectorPath path = VectorPath::Scalar;
    std::uint64_t cache_bytes = default_cache_mb * mib;  // the cache's bound on what it keeps
};

// The settings of a call asking for `threads` worker threads: 0 follows
// ZENTROVA_THREADS (as strtoll reads it, clamped to at least 1), or the
// hardware thread count when it is not set; 1 or more is taken as given.
// Throws std::invalid_argument for a negative count, an unknown or
// unavailable ZENTROVA_SIMD, and a ZENTROVA_CACHE_MB that is not a whole
// number of MiB.
RunSettings read_run_settings(std::int64_t threads);

}  // namespace zentrova
