// The _zentrova extension module: argument conversion, one plan per call
// (which checks the parameters and counts the call's memory; the engine's
// standard exceptions become ValueError and MemoryError by pybind11's
// rules), the interpreter lock released around the engine, and result arrays
// that the engine fills in place.  A long call made from the main thread
// looks for pending signals while it works, so that Ctrl-C stops it with
// KeyboardInterrupt.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <functional>
#include <vector>

#include "chroma/chroma.hpp"
#include "common/interruption.hpp"
#include "cqt/cqt.hpp"

namespace py = pybind11;
using namespace zentrova;

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Planning this many bins takes long enough to be worth watching too.
constexpr std::int32_t interruptible_bins = std::int32_t{1} << 16;

// The whole array, of any number of dimensions, is one signal in row-major order.
struct SignalView {
    const float* data;
    std::size_t n;
};

SignalView view_signal(const SignalArray& y) {
    const py::buffer_info info = y.request();
    return SignalView{static_cast<const float*>(info.ptr), static_cast<std::size_t>(info.size)};
}

std::vector<py::ssize_t> matrix_shape(std::int32_t rows, std::int32_t cols) {
    return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
}

// Only the main thread receives signals; another thread's long call has no
// Ctrl-C to watch for.
bool on_main_thread() {
    const py::object main_thread = py::module_::import("threading").attr("main_thread")();
    return main_thread.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Runs a signal's handlers (KeyboardInterrupt for SIGINT) under the
// interpreter lock, taken for that moment only; true once one has raised.
bool signal_raised() {
    const py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

// Runs `work` with the interpreter lock released; when it is long and this
// is the main thread, a pending signal that raises stops it, and its
// exception (KeyboardInterrupt) is raised here.
void run_released(bool long_work, const std::function<void()>& work) {
    const std::function<bool()> poll = long_work && on_main_thread() ? std::function<bool()>(signal_raised) : nullptr;
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        try {
            run_interruptible(poll, work);
        } catch (const Interrupted&) {
            interrupted = true;
        }
    }
    if (interrupted) {
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

template <typename Plan, typename MakePlan>
Plan make_plan(std::int64_t n_bins, const MakePlan& make) {
    if (n_bins < interruptible_bins) return make();
    Plan plan;
    run_released(true, [&] { plan = make(); });
    return plan;
}

py::array_t<float> chroma_cqt(const SignalArray& y, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                              std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    const SignalView signal = view_signal(y);
    const ChromaPlan plan = make_plan<ChromaPlan>(std::int64_t{bins_per_octave} * n_octaves, [&] {
        return plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, signal.n);
    });
    // The engine writes the result where NumPy will keep it.
    py::array_t<float> out(matrix_shape(plan.n_chroma, plan.cqt.n_frames));
    float* values = out.mutable_data();
    run_released(plan.cqt.work_estimate >= interruptible_work, [&] { fold_chroma(plan, signal.data, values); });
    return out;
}

CqtPlan plan_call(const SignalView& signal, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                  std::int32_t bins_per_octave, std::uint64_t bytes_per_value) {
    return make_plan<CqtPlan>(n_bins, [&] {
        return plan_cqt(
            CqtParams{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave},
            signal.n, static_cast<std::uint64_t>(n_bins) * bytes_per_value);
    });
}

py::array_t<float> cqt_magnitude(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                 std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave, sizeof(float));
    py::array_t<float> out(matrix_shape(n_bins, plan.n_frames));
    float* values = out.mutable_data();
    run_released(plan.work_estimate >= interruptible_work,
                 [&] { compute_cqt_magnitude(plan, signal.data, values); });
    return out;
}

py::array_t<std::complex<float>> cqt_complex(const SignalArray& y, double sr, std::int32_t hop, double fmin,
                                             std::int32_t n_bins, std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave, sizeof(std::complex<float>));
    py::array_t<std::complex<float>> out(matrix_shape(n_bins, plan.n_frames));
    std::complex<float>* values = out.mutable_data();
    run_released(plan.work_estimate >= interruptible_work, [&] { compute_cqt(plan, signal.data, values); });
    return out;
}

}  // namespace

PYBIND11_MODULE(_zentrova, m, py::multiple_interpreters::not_supported()) {
    m.def("chroma_cqt", &chroma_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"),
          py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"));
    m.def("cqt_magnitude", &cqt_magnitude, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));
    m.def("cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));
}
