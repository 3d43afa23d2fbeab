// Streams, as the tests see them: a hook run between the steps of a push or
// finish of a _zentrova stream, to make it fail midway (with the engine's
// exceptions or a Python one, such as KeyboardInterrupt) or to act while a
// push is under way; and the memory a stream holds for its samples.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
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

}  // namespace

void bind_stream(py::module_& m) {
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
