// The worker pool, as the tests see it: a stretch of units run in chunks,
// reporting how often each unit ran, where chunks started and how many
// threads ran them, with chunks that pause, fail or wait for a stop request
// on demand.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/interruption.hpp"
#include "common/worker_threads.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

struct ChunkRun {
    std::vector<std::int32_t> runs;  // per unit, how many chunks covered it
    std::set<std::int64_t> starts;   // the first unit of every chunk
    std::set<std::size_t> threads;   // hashes of the threads that ran chunks
    std::int32_t stopped = 0;        // chunks whose stop check threw
    std::int32_t unstopped = 0;      // chunks whose stop check let them go on
    std::mutex mutex;
};

// Every chunk that waits for the stop request: whether its thread answers
// the caller's flag.
void wait_for(const std::atomic<bool>& stop, ChunkRun& run) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    try {
        throw_if_interrupted();
    } catch (const Interrupted&) {
        const std::lock_guard lock(run.mutex);
        ++run.stopped;
        throw;
    }
    const std::lock_guard lock(run.mutex);
    ++run.unstopped;
}

// Units 0 .. total-1 in chunks of multiples of `granule` on up to `threads`
// threads, each chunk pausing pause_us microseconds.  A chunk starting at or
// after fail_from (when not negative) throws std::runtime_error("chunk at
// <first>").  With stop_after_ms not negative, the call's stop flag is
// raised that long after the start and every chunk waits for it.  Returns a
// dict: runs (per unit), starts (sorted chunk starts), threads (how many
// distinct threads ran chunks), error (the message of what the call threw,
// or None), stopped and unstopped (chunks whose stop check threw, or not).
py::dict run_chunks(std::int64_t total, std::int32_t threads, std::int64_t granule, std::int64_t fail_from,
                    std::int64_t pause_us, std::int64_t stop_after_ms) {
    ChunkRun run;
    run.runs.assign(static_cast<std::size_t>(total), 0);
    std::atomic<bool> stop{false};
    std::optional<std::string> error;
    {
        py::gil_scoped_release released;
        const StopScope scope(&stop);
        std::thread stopper;
        if (stop_after_ms >= 0) {
            stopper = std::thread([&stop, stop_after_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
                stop.store(true);
            });
        }
        try {
            run_in_ranges(
                total, threads,
                [&](std::int64_t first, std::int64_t last) {
                    {
                        const std::lock_guard lock(run.mutex);
                        run.starts.insert(first);
                        run.threads.insert(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                        for (std::int64_t i = first; i < last; ++i) ++run.runs[static_cast<std::size_t>(i)];
                    }
                    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                    if (fail_from >= 0 && first >= fail_from) {
                        throw std::runtime_error("chunk at " + std::to_string(first));
                    }
                    if (stop_after_ms >= 0) wait_for(stop, run);
                },
                granule);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (stopper.joinable()) stopper.join();
    }
    py::dict result;
    result["runs"] = py::array_t<std::int32_t>(static_cast<py::ssize_t>(total), run.runs.data());
    result["starts"] = std::vector<std::int64_t>(run.starts.begin(), run.starts.end());
    result["threads"] = run.threads.size();
    result["error"] = error;
    result["stopped"] = run.stopped;
    result["unstopped"] = run.unstopped;
    return result;
}

}  // namespace

void bind_workers(py::module_& m) {
    m.def("run_chunks", &run_chunks, py::arg("total"), py::arg("threads"), py::arg("granule") = 1,
          py::arg("fail_from") = -1, py::arg("pause_us") = 0, py::arg("stop_after_ms") = -1);
}

}  // namespace zentrova::testing
