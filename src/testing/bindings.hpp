// The test-only module _zentrova_testing: each component adds its bindings.
#pragma once

#include <pybind11/pybind11.h>

namespace zentrova::testing {

void bind_cqt(pybind11::module_& m);
void bind_fft(pybind11::module_& m);
void bind_filter_bank(pybind11::module_& m);
void bind_decimate(pybind11::module_& m);
void bind_chroma(pybind11::module_& m);
void bind_stream(pybind11::module_& m);
void bind_vector_path(pybind11::module_& m);
void bind_workers(pybind11::module_& m);

}  // namespace zentrova::testing
