// The _zentrova extension module: argument conversion, one plan per call
// (which checks the parameters; the engine's standard exceptions become
// ValueError and MemoryError by pybind11's rules), the interpreter lock
// released around the engine, and result arrays that the engine fills in
// place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <vector>

#include "chroma/chroma.hpp"
#include "cqt/cqt.hpp"

namespace py = pybind11;
using namespace zentrova;

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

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

py::array_t<float> chroma_cqt(const SignalArray& y, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                              std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    const SignalView signal = view_signal(y);
    const ChromaPlan plan = plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, signal.n);
    // The engine writes the result where NumPy will keep it.
    py::array_t<float> out(matrix_shape(plan.n_chroma, plan.cqt.n_frames));
    float* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        fold_chroma(plan, signal.data, values);
    }
    return out;
}

CqtPlan plan_call(const SignalView& signal, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                  std::int32_t bins_per_octave) {
    return plan_cqt(CqtParams{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave},
                    signal.n);
}

py::array_t<float> cqt_magnitude(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                 std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave);
    py::array_t<float> out(matrix_shape(n_bins, plan.n_frames));
    float* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt_magnitude(plan, signal.data, values);
    }
    return out;
}

py::array_t<std::complex<float>> cqt_complex(const SignalArray& y, double sr, std::int32_t hop, double fmin,
                                             std::int32_t n_bins, std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave);
    py::array_t<std::complex<float>> out(matrix_shape(n_bins, plan.n_frames));
    std::complex<float>* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt(plan, signal.data, values);
    }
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
