// Chroma folding, as the tests see it: the class offset and the folding of
// given magnitudes.
#include <pybind11/numpy.h>

#include "chroma/chroma.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Takes a rows x cols matrix and returns a new n_chroma x cols one: folding merges rows and leaves
// the column count alone. FloatArray converts other dtypes and layouts to contiguous row-major
// float, which is what lets the raw data() pointer be passed with just two extents.
py::array_t<float> fold(const FloatArray& magnitudes, std::int32_t bins_per_octave, std::int32_t n_chroma,
                        double fmin) {
    if (magnitudes.ndim() != 2) throw py::value_error("magnitudes must be 2-D");
    const auto rows = static_cast<std::int32_t>(magnitudes.shape(0));
    const auto cols = static_cast<std::int32_t>(magnitudes.shape(1));
    py::array_t<float> out({static_cast<py::ssize_t>(n_chroma), static_cast<py::ssize_t>(cols)});
    // The offset is taken at effective_fmin(fmin), whereas the bound chroma_class_offset receives
    // its fmin exactly as the test passes it.
    fold_magnitudes(magnitudes.data(), rows, cols, bins_per_octave, n_chroma,
                    chroma_class_offset(effective_fmin(fmin), n_chroma), out.mutable_data());
    return out;
}

}  // namespace

void bind_chroma(py::module_& m) {
    m.def("chroma_class_offset", &chroma_class_offset, py::arg("fmin"), py::arg("n_chroma"));
    m.def("fold_magnitudes", &fold, py::arg("magnitudes"), py::arg("bins_per_octave"), py::arg("n_chroma"),
          py::arg("fmin"));
}

}  // namespace zentrova::testing
