// Worker threads for one call: how many a stretch of independent work may
// use, and running contiguous ranges of it on them.  Threads are started for
// the call and joined before it returns; there is no pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "common/interruption.hpp"

namespace zentrova {

inline constexpr std::int32_t max_worker_threads = 24;

// 1 below two units' worth of work; otherwise `requested` (the call's
// RunSettings::threads) clamped to 1 .. min(units / units_per_thread, 24).
std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread, std::int64_t requested);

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
// of [0, total): the first range on the calling thread, every other one on a
// thread of its own; a count of 1 runs work(0, total) on the calling thread
// alone.  Workers inherit the caller's stop flag.  Failures are carried back
// and the first one (in range order) rethrown once all threads are joined; a
// thread that fails to start throws std::system_error after the started
// ones are joined.
template <class Work>
void run_in_ranges(std::int64_t total, std::int32_t count, const Work& work) {
    if (count <= 1) {
        work(0, total);
        return;
    }
    const std::int64_t chunk = (total + count - 1) / count;
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    // Workers answer the same stop requests as the thread that started them.
    std::atomic<bool>* const stop_flag = current_stop_flag();
    auto run_range = [&work, &failures, stop_flag](std::int32_t i, std::int64_t first, std::int64_t last) {
        const StopScope scope(stop_flag);
        try {
            work(first, last);
        } catch (...) {
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    {
        detail::JoinedThreads workers;
        workers.threads.reserve(static_cast<std::size_t>(count - 1));
        for (std::int32_t i = 1; i < count; ++i) {
            const std::int64_t first = std::min(i * chunk, total);
            const std::int64_t last = std::min(first + chunk, total);
            if (first >= last) continue;
            workers.threads.emplace_back(run_range, i, first, last);
        }
        run_range(0, 0, std::min(chunk, total));
        workers.join_all();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace zentrova
