// The stop flag's thread-local pointer and the supervising wait.
#include "common/interruption.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace zentrova {

namespace {

thread_local std::atomic<bool>* stop_flag = nullptr;

// What the supervised thread leaves for the supervisor.
struct Completion {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr failure;
};

}  // namespace

std::atomic<bool>* current_stop_flag() noexcept { return stop_flag; }

void throw_if_interrupted() {
    const std::atomic<bool>* flag = stop_flag;
    if (flag != nullptr && flag->load(std::memory_order_relaxed)) throw Interrupted();
}

StopScope::StopScope(std::atomic<bool>* flag) noexcept : previous_(stop_flag) { stop_flag = flag; }

StopScope::~StopScope() { stop_flag = previous_; }

void run_interruptible(const std::function<bool()>& poll, const std::function<void()>& work) {
    if (!poll) {
        work();
        return;
    }
    std::atomic<bool> stop{false};
    Completion completion;
    std::thread worker;
    try {
        worker = std::thread([&] {
            const StopScope scope(&stop);
            try {
                work();
            } catch (...) {
                completion.failure = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(completion.mutex);
            completion.done = true;
            completion.done_changed.notify_one();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the work still gets done, only not stoppable.
        work();
        return;
    }
    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(completion.mutex);
        while (!completion.done) {
            if (completion.done_changed.wait_for(lock, std::chrono::milliseconds(poll_interval_ms),
                                                 [&] { return completion.done; })) {
                break;
            }
            if (stopped) continue;
            lock.unlock();
            // A failing poll counts as a request to stop: the caller has an
            // error to report either way.
            try {
                stopped = poll();
            } catch (...) {
                stopped = true;
            }
            if (stopped) stop.store(true, std::memory_order_relaxed);
            lock.lock();
        }
    }
    worker.join();
    if (stopped) throw Interrupted();
    if (completion.failure) std::rethrow_exception(completion.failure);
}

}  // namespace zentrova
