/*
 * Lets Python list the vector paths the processor can run and ask which one the current run
 * settings select, by name and by frame lanes. Both queries go through read_run_settings, so they
 * agree while the settings stay unchanged.
 */
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common/run_settings.hpp"
#include "common/vector_path.hpp"
#include "cqt/cqt_kernels.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

// Copies each name into a std::string, keeping the order, for pybind11 to turn into a list.
std::vector<std::string> available_paths() {
    std::vector<std::string> names;
    for (const VectorPath path : available_vector_paths()) names.emplace_back(vector_path_name(path));
    return names;
}

}  // namespace

void bind_vector_path(py::module_& m) {
    m.def("available_vector_paths", &available_paths, "Names of the vector paths this processor runs, fastest first.");
    // Settings are read inside the lambda, at each call rather than at import.
    m.def("selected_vector_path", [] { return std::string(vector_path_name(read_run_settings(0).path)); },
          "The path a call would take now, as ZENTROVA_SIMD says (ValueError for a bad value).");
    m.def("selected_frame_lanes", [] { return cqt_kernels_for(read_run_settings(0).path).frame_lanes; },
          "Frames per vector in the frame stage of the path a call would take now.");
}

}  // namespace zentrova::testing
