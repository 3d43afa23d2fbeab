// The worker-thread rule, and the pool that runs chunked jobs: workers that
// outlive calls, one call served at a time (another call meanwhile starts
// threads of its own, as calls did before there was a pool), workers that
// wait a moment for the next stage before parking, and a fresh pool in a
// forked child, whose copy of the parent's pool has no threads behind it.
#include "common/worker_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zentrova {

std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread, std::int64_t requested) {
    if (units < 2 * units_per_thread) return 1;
    const std::int64_t cap = std::min<std::int64_t>(units / units_per_thread, max_worker_threads);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(requested, 1, cap));
}

namespace detail {

namespace {

// Eight chunks per thread: a thread that starts a stage late leaves the
// others at most an eighth of its share to finish alone, while the cost of
// handing out a chunk (one shared atomic add) stays far below a chunk's work.
constexpr std::int64_t chunks_per_thread = 8;

// How long an idle worker, and a caller waiting for its workers, watch for
// news before parking: long enough to catch the next stage of the same call
// (stages follow one another within microseconds), short enough that idle
// workers do not hold a core.
constexpr std::chrono::microseconds spin_time{100};

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until ready() or spin_time has passed; returns ready().
template <class Ready>
bool spin_until(const Ready& ready) {
    const auto deadline = std::chrono::steady_clock::now() + spin_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

struct WorkerPool {
    std::mutex call_mutex;  // held by the call the pool serves
    std::mutex mutex;       // guards job, wanted, joined, sleepers
    std::condition_variable wake;
    std::condition_variable done;
    ChunkedJob* job = nullptr;
    std::int32_t wanted = 0;  // workers the job may take
    std::int32_t joined = 0;
    std::int32_t sleepers = 0;
    std::atomic<std::uint64_t> posted{0};   // jobs posted so far; workers watch it
    std::atomic<std::int32_t> running{0};   // workers inside the current job
    std::vector<std::thread> threads;       // only the serving call adds to it
};

// A worker joins each job it sees posted, if the job still wants workers.
void work_for(WorkerPool& pool, std::uint64_t seen) {
    for (;;) {
        ChunkedJob* job = nullptr;
        spin_until([&] { return pool.posted.load(std::memory_order_acquire) != seen; });
        {
            std::unique_lock lock(pool.mutex);
            if (pool.posted.load(std::memory_order_relaxed) == seen) {
                ++pool.sleepers;
                pool.wake.wait(lock, [&] { return pool.posted.load(std::memory_order_relaxed) != seen; });
                --pool.sleepers;
            }
            seen = pool.posted.load(std::memory_order_relaxed);
            if (pool.job != nullptr && pool.joined < pool.wanted) {
                ++pool.joined;
                pool.running.fetch_add(1, std::memory_order_relaxed);
                job = pool.job;
            }
        }
        if (job == nullptr) continue;
        job->take_chunks();
        // The job is not touched after this: its caller may return at once.
        if (pool.running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const std::lock_guard lock(pool.mutex);
            pool.done.notify_all();
        }
    }
}

// The pool is never destroyed: its workers are parked when the process
// exits.  A forked child drops its copy (whose threads do not exist there)
// and makes a new one when it first needs one.
std::atomic<WorkerPool*> current_pool{nullptr};

// Set while this thread serves a job of the pool (as its caller), so that
// work that itself shares work starts threads of its own instead of trying
// the mutex this thread already holds.
thread_local bool serving_pool = false;

void forget_pool_in_child() { current_pool.store(nullptr, std::memory_order_relaxed); }

WorkerPool& the_pool() {
    WorkerPool* pool = current_pool.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
#if defined(__unix__) || defined(__APPLE__)
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
#endif
    auto* made = new WorkerPool;
    if (current_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made one first; no thread has seen ours
    return *pool;
}

void start_workers(WorkerPool& pool, std::int32_t count) {
    while (static_cast<std::int32_t>(pool.threads.size()) < count) {
        const std::uint64_t seen = pool.posted.load(std::memory_order_relaxed);
        pool.threads.emplace_back(work_for, std::ref(pool), seen);
    }
}

void post(WorkerPool& pool, ChunkedJob& job, std::int32_t workers) {
    const std::lock_guard lock(pool.mutex);
    pool.job = &job;
    pool.wanted = workers;
    pool.joined = 0;
    pool.posted.fetch_add(1, std::memory_order_release);
    if (pool.sleepers > 0) pool.wake.notify_all();
}

// No worker joins once the job is withdrawn; returns when those that joined
// have left it.
void withdraw(WorkerPool& pool) {
    {
        const std::lock_guard lock(pool.mutex);
        pool.job = nullptr;
    }
    const auto finished = [&] { return pool.running.load(std::memory_order_acquire) == 0; };
    if (spin_until(finished)) return;
    std::unique_lock lock(pool.mutex);
    pool.done.wait(lock, finished);
}

// While the pool serves another call: threads of this call's own, joined
// before it returns, also when one fails to start.
void run_on_own_threads(ChunkedJob& job, std::int32_t count) {
    std::vector<std::thread> threads;
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (std::thread& thread : threads) thread.join();
        }
    } joiner{threads};
    threads.reserve(static_cast<std::size_t>(count - 1));
    for (std::int32_t i = 1; i < count; ++i) threads.emplace_back([&job] { job.take_chunks(); });
    job.take_chunks();
}

}  // namespace

void ChunkedJob::take_chunks() noexcept {
    const StopScope scope(stop_flag);
    while (!failed.load(std::memory_order_relaxed)) {
        const std::int64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= total) return;
        try {
            invoke(work, first, std::min(first + chunk, total));
        } catch (...) {
            const std::lock_guard lock(failure_mutex);
            if (first < failure_at) {
                failure_at = first;
                failure = std::current_exception();
            }
            failed.store(true, std::memory_order_relaxed);
        }
    }
}

std::int64_t chunk_size(std::int64_t total, std::int32_t count, std::int64_t granule) {
    const std::int64_t parts = chunks_per_thread * count;
    const std::int64_t granules = (total + granule - 1) / granule;
    return std::max<std::int64_t>((granules + parts - 1) / parts, 1) * granule;
}

void run_job(ChunkedJob& job, std::int32_t count) {
    WorkerPool& pool = the_pool();
    std::unique_lock call(pool.call_mutex, std::defer_lock);
    if (serving_pool || !call.try_lock()) {
        run_on_own_threads(job, count);
        return;
    }
    start_workers(pool, count - 1);
    post(pool, job, count - 1);
    serving_pool = true;
    job.take_chunks();
    serving_pool = false;
    withdraw(pool);
}

}  // namespace detail

}  // namespace zentrova
