// Worker threads for one call: how many a stretch of independent work may
// use, and running contiguous ranges of it on them.  Threads are started for
// the call and joined before it returns; there is no pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace zentrova {

inline constexpr std::int32_t max_worker_threads = 24;

// ZENTROVA_THREADS read now, converted as by atoi (saturating instead of
// overflowing), or the hardware thread count when it is not set.
std::int64_t requested_thread_count();

// 1 below two units' worth of work (the environment is then not read);
// otherwise the request clamped to 1 .. min(units / units_per_thread, 24).
std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread);

namespace detail {

// Joins, in start order, whatever threads were started, also when leaving by
// an exception, so that no worker outlives the call.
struct JoinedThreads {
    std::vector<std::thread> threads;

    void join_all() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
    ~JoinedThreads() { join_all(); }
};

}  // namespace detail

// Runs work(first, last) over contiguous ranges of ceil(total / count) units
// of [0, total), one thread each, while the calling thread waits; a count of
// 1 runs work(0, total) on the calling thread.  A worker's
// failure is carried back and the first one rethrown once all are joined; a
// thread that fails to start throws std::system_error after the started ones
// are joined.
template <class Work>
void run_in_ranges(std::int64_t total, std::int32_t count, const Work& work) {
    if (count <= 1) {
        work(0, total);
        return;
    }
    const std::int64_t chunk = (total + count - 1) / count;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    {
        detail::JoinedThreads workers;
        workers.threads.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int64_t first = std::min(i * chunk, total);
            const std::int64_t last = std::min(first + chunk, total);
            if (first >= last) continue;
            std::exception_ptr* failure = &failures[static_cast<std::size_t>(i)];
            workers.threads.emplace_back([&work, first, last, failure] {
                try {
                    work(first, last);
                } catch (...) {
                    *failure = std::current_exception();
                }
            });
        }
        workers.join_all();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace zentrova
