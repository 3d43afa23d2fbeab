// Streams, as the tests see them: a hook run between the steps of a push or
// finish of a _zentrova stream, to make it fail midway (with the engine's
// exceptions or a Python one, such as KeyboardInterrupt) or to act while a
// push is under way; the memory a stream holds for its samples; and the
// allocations of its pushes, counted by a preloaded allocator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include <system_error>

#include "chroma/chroma_stream.hpp"
#include "common/interruption.hpp"
#include "cqt/stream.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

[[noreturn]] void throw_fault(const std::string& fault) {
    if (fault == "bad_alloc") throw std::bad_alloc();
    if (fault == "system_error") throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    if (fault == "interrupted") throw Interrupted();
    throw std::invalid_argument("unknown fault '" + fault + "'");
}

// hook(step) runs with the interpreter lock, step counting from 0 in each
// push or finish; it returns None to go on, or the name of an engine fault to
// throw ("bad_alloc", "system_error" or "interrupted").  None removes it.
StepCheck step_hook(py::object hook) {
    if (hook.is_none()) return {};
    auto shared = std::make_shared<py::object>(std::move(hook));
    auto step = std::make_shared<int>(0);
    return [shared, step]() {
        py::gil_scoped_acquire locked;
        const py::object fault = (*shared)(*step);
        ++*step;
        if (!fault.is_none()) throw_fault(fault.cast<std::string>());
    };
}

// The floats a stream has allocated for the samples it keeps.
std::uint64_t held_capacity(const CqtStream& stream) {
    std::uint64_t floats = 0;
    for (const StageWindow& stage : stream.stages) floats += stage.held.capacity();
    return floats;
}

// The count of allocations kept by a preloaded allocator that exports it
// (the tests build one), or a refusal without it.
const std::atomic<long>& allocation_counter() {
    void* counter = dlsym(RTLD_DEFAULT, "zentrova_allocation_count");
    if (counter == nullptr) throw std::runtime_error("no allocator counting its allocations is preloaded");
    return *static_cast<const std::atomic<long>*>(counter);
}

// Pushes the blocks of `samples`, `block` samples each, as a _zentrova
// stream's push does (the frame count, then the push), into a result area
// made beforehand; returns the allocations made during each push, by any
// thread.
template <class Stream, class Push>
std::vector<long> count_push_allocations(Stream& stream, const py::array_t<float, py::array::c_style>& samples,
                                         std::int64_t block, std::uint64_t floats_per_frame, const Push& push) {
    const std::atomic<long>& allocations = allocation_counter();
    std::vector<float> out(floats_per_frame * static_cast<std::uint64_t>(block + 2));
    std::vector<long> counts;
    counts.reserve(static_cast<std::size_t>(samples.size() / block));
    for (std::int64_t at = 0; at + block <= samples.size(); at += block) {
        const long before = allocations.load();
        push(stream, samples.data() + at, block, out.data());
        counts.push_back(allocations.load() - before);
    }
    return counts;
}

}  // namespace

void bind_stream(py::module_& m) {
    m.def(
        "count_push_allocations",
        [](CqtStream& stream, const py::array_t<float, py::array::c_style>& samples, std::int64_t block) {
            return count_push_allocations(stream, samples, block, stream.result_bytes_per_frame / sizeof(float),
                                          [](CqtStream& s, const float* x, std::int64_t n, float* out) {
                                              push_samples(s, x, n, out, frames_after_push(s, n));
                                          });
        },
        py::arg("stream"), py::arg("samples"), py::arg("block"));
    m.def(
        "count_push_allocations",
        [](ChromaStream& stream, const py::array_t<float, py::array::c_style>& samples, std::int64_t block) {
            return count_push_allocations(
                stream, samples, block, static_cast<std::uint64_t>(stream.n_chroma),
                [](ChromaStream& s, const float* x, std::int64_t n, float* out) {
                    push_chroma_samples(s, x, n, out, frames_after_push(*s.magnitudes, n));
                });
        },
        py::arg("stream"), py::arg("samples"), py::arg("block"));
    py::module_::import("_zentrova");  // the stream types are registered there
    m.def(
        "set_stream_step_hook", [](CqtStream& stream, py::object hook) { stream.between_steps = step_hook(hook); },
        py::arg("stream"), py::arg("hook"));
    m.def(
        "set_stream_step_hook",
        [](ChromaStream& stream, py::object hook) { stream.magnitudes->between_steps = step_hook(hook); },
        py::arg("stream"), py::arg("hook"));
    m.def(
        "set_stream_step_hook",
        [](HcqtStream& stream, py::object hook) { stream.rows->between_steps = step_hook(hook); },
        py::arg("stream"), py::arg("hook"));
    m.def("stream_held_capacity", &held_capacity, py::arg("stream"));
    m.def(
        "stream_held_capacity", [](const ChromaStream& stream) { return held_capacity(*stream.magnitudes); },
        py::arg("stream"));
}

}  // namespace zentrova::testing
