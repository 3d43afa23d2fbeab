// Stopping a long call from outside: Ctrl-C reaches the engine as a stop
// request, and every loop long enough to matter throws Interrupted at its
// next check point, so the call unwinds through its owners, joins its
// workers and leaves every cache as it was.
//
// run_interruptible runs one call's work on a thread of its own while the
// calling thread asks `poll` every poll_interval_ms (50 ms) whether to stop;
// the stop flag reaches the work's check points (throw_if_interrupted)
// through a thread-local pointer that worker threads inherit.  The engine knows
// nothing of what `poll` looks at (the module looks for pending signals).
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

namespace zentrova {

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// Throws Interrupted once a stop has been requested for the work this
// thread is doing; costs a thread-local read and a relaxed load otherwise.
void throw_if_interrupted();

// The stop flag of the work this thread is doing, or null.
std::atomic<bool>* current_stop_flag() noexcept;

// Makes `flag` the current stop flag of this thread for the scope's life.
class StopScope {
public:
    explicit StopScope(std::atomic<bool>* flag) noexcept;
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    std::atomic<bool>* previous_;
};

// Runs work() and returns when it has returned.  With a poll, work runs on a
// new thread while this one calls poll() every poll_interval_ms; once poll()
// returns true, the work is asked to stop, and Interrupted is thrown here
// after it has ended (even if it completed).  Failures of work are rethrown
// here.  Without a poll, or if no thread can be started, work() runs on this
// thread.
void run_interruptible(const std::function<bool()>& poll, const std::function<void()>& work);

inline constexpr int poll_interval_ms = 50;

}  // namespace zentrova
