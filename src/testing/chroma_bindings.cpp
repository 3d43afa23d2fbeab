#include <pybind11/numpy.h>

#include <cstring>

#include "chroma/chroma.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::array_t<float> fold(const FloatArray& magnitudes, std::int32_t bins_per_octave, std::int32_t n_chroma,
                        double fmin) {
    if (magnitudes.ndim() != 2) throw py::value_error("magnitudes must be 2-D");
    FloatMatrix matrix;
    matrix.rows = static_cast<std::int32_t>(magnitudes.shape(0));
    matrix.cols = static_cast<std::int32_t>(magnitudes.shape(1));
    matrix.data.assign(magnitudes.data(), magnitudes.data() + magnitudes.size());
    const FloatMatrix chroma = fold_magnitudes(matrix, bins_per_octave, n_chroma, fmin);
    py::array_t<float> out({static_cast<py::ssize_t>(chroma.rows), static_cast<py::ssize_t>(chroma.cols)});
    if (!chroma.data.empty()) std::memcpy(out.mutable_data(), chroma.data.data(), chroma.data.size() * sizeof(float));
    return out;
}

}  // namespace

void bind_chroma(py::module_& m) {
    m.def("chroma_class_offset", &chroma_class_offset, py::arg("fmin"), py::arg("n_chroma"));
    m.def("fold_magnitudes", &fold, py::arg("magnitudes"), py::arg("bins_per_octave"), py::arg("n_chroma"),
          py::arg("fmin"));
}

}  // namespace zentrova::testing
