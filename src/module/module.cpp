// The _zentrova extension module: argument conversion, the interpreter lock
// released around the engine, and the result arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstring>
#include <vector>

#include "chroma/chroma.hpp"
#include "cqt/cqt.hpp"
#include "module/argument_checks.hpp"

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

CqtParams make_params(double sr, std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave) {
    // The filter length factor and sparsity are fixed; no caller reaches them.
    return CqtParams{.sr = sr,
                     .hop = hop,
                     .fmin = fmin,
                     .n_bins = n_bins,
                     .bins_per_octave = bins_per_octave,
                     .filter_scale = 1.0,
                     .sparsity = 0.01};
}

py::array_t<float> to_array(const FloatMatrix& matrix) {
    py::array_t<float> out({static_cast<py::ssize_t>(matrix.rows), static_cast<py::ssize_t>(matrix.cols)});
    if (!matrix.data.empty()) std::memcpy(out.mutable_data(), matrix.data.data(), matrix.data.size() * sizeof(float));
    return out;
}

// The result's shape: n_bins x the frame count of the call's schedule.
std::vector<py::ssize_t> result_shape(const CqtParams& params, std::size_t n) {
    return {static_cast<py::ssize_t>(params.n_bins), static_cast<py::ssize_t>(plan_cqt(n, params).n_frames)};
}

py::array_t<float> chroma_cqt(const SignalArray& y, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                              std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    const SignalView signal = view_signal(y);
    check_chroma_params(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, signal.n);
    FloatMatrix chroma;
    {
        py::gil_scoped_release unlocked;
        chroma = fold_chroma(signal.data, signal.n, sr, hop, bins_per_octave, n_octaves, n_chroma, fmin);
    }
    return to_array(chroma);
}

py::array_t<float> cqt_magnitude(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                 std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtParams params = make_params(sr, hop, fmin, n_bins, bins_per_octave);
    check_cqt_params(params, signal.n);
    // The engine writes the result where NumPy will keep it.
    py::array_t<float> out(result_shape(params, signal.n));
    float* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt_magnitude(signal.data, signal.n, params, values);
    }
    return out;
}

py::array_t<std::complex<float>> cqt_complex(const SignalArray& y, double sr, std::int32_t hop, double fmin,
                                             std::int32_t n_bins, std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtParams params = make_params(sr, hop, fmin, n_bins, bins_per_octave);
    check_cqt_params(params, signal.n);
    py::array_t<std::complex<float>> out(result_shape(params, signal.n));
    std::complex<float>* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt(signal.data, signal.n, params, values);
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
