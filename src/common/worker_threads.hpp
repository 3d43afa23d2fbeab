// Worker threads for one call: how many a stretch of independent work may
// use, and running that work in chunks on them.  The workers belong to a
// process-wide pool: they stay alive between calls, parked when idle, and
// take chunks from a shared counter, so that a thread that wakes late takes
// only what is left instead of holding up the end of the stage.  A process
// forked from one that used the pool starts a pool of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

#include "common/interruption.hpp"

namespace zentrova {

inline constexpr std::int32_t max_worker_threads = 24;

// 1 below two units' worth of work; otherwise `requested` (the call's
// RunSettings::threads) clamped to 1 .. min(units / units_per_thread, 24).
std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread, std::int64_t requested);

namespace detail {

// One stretch of work shared among threads: chunks of `chunk` units handed
// out in order by `next`.  Once a chunk has failed no further chunk is
// handed out; every chunk before it was handed out already and still runs,
// so the failure kept (the one of the lowest chunk) is the first in range
// order whichever thread met it.
struct ChunkedJob {
    std::int64_t total = 0;
    std::int64_t chunk = 1;
    void (*invoke)(const void* work, std::int64_t first, std::int64_t last) = nullptr;
    const void* work = nullptr;
    std::atomic<bool>* stop_flag = nullptr;  // the caller's, answered by every thread
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::int64_t failure_at = INT64_MAX;
    std::exception_ptr failure;

    // Runs chunks on this thread until none is left or one has failed.
    void take_chunks() noexcept;
};

// Runs the job on up to `count` threads (the calling one and count - 1 of the
// pool's, or of its own while the pool serves another call) and returns when
// every chunk has ended.  Throws std::system_error when a worker cannot be
// started, before any chunk runs.
void run_job(ChunkedJob& job, std::int32_t count);

// The chunk size for `total` units on `count` threads: several chunks per
// thread, a multiple of `granule`.
std::int64_t chunk_size(std::int64_t total, std::int32_t count, std::int64_t granule);

}  // namespace detail

// Runs work(first, last) over chunks of [0, total) that together cover it
// once, on up to `count` threads; a count of 1 runs work(0, total) on the
// calling thread alone.  Chunks are multiples of `granule` units (but the
// last).  Workers answer the caller's stop flag.  Failures are carried back
// and the first one (in range order) rethrown once every chunk has ended; a
// worker that cannot be started throws std::system_error before any work.
template <class Work>
void run_in_ranges(std::int64_t total, std::int32_t count, const Work& work, std::int64_t granule = 1) {
    if (count <= 1 || total <= granule) {
        work(0, total);
        return;
    }
    detail::ChunkedJob job;
    job.total = total;
    job.chunk = detail::chunk_size(total, count, granule);
    job.invoke = [](const void* w, std::int64_t first, std::int64_t last) {
        (*static_cast<const Work*>(w))(first, last);
    };
    job.work = &work;
    job.stop_flag = current_stop_flag();
    detail::run_job(job, count);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace zentrova
