// Octave decimation, as the tests see it: the half-band taps and one halving.
#include <pybind11/numpy.h>

#include "cqt/decimate.hpp"
#include "common/run_settings.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Returns the centre tap and a copy of the 32 odd taps, so a test that writes to the array leaves
// the filter itself unchanged. The count is spelled out here and has to agree with the length of
// odd_taps.
py::tuple halfband() {
    const HalfbandFilter& filter = halfband_filter();
    return py::make_tuple(filter.centre_tap, py::array_t<float>(32, filter.odd_taps));
}

py::array_t<float> decimate(const FloatArray& x) {
    // Starts empty and gets its size from decimate_by_two; the returned array takes its length
    // from there and copies the samples before the buffer is freed.
    AlignedFloatBuffer output;
    decimate_by_two(x.data(), static_cast<std::int32_t>(x.size()), output, read_run_settings(0));
    return py::array_t<float>(static_cast<py::ssize_t>(output.size()), output.data());
}

}  // namespace

void bind_decimate(py::module_& m) {
    m.def("halfband_filter", &halfband, "(centre_tap, odd_taps)");
    m.def("decimate_by_two", &decimate, py::arg("x"));
}

}  // namespace zentrova::testing
