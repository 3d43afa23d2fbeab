// _zentrova_testing: the engine's internals exposed to the tests, one
// binding file per component.
#include "testing/bindings.hpp"

PYBIND11_MODULE(_zentrova_testing, m, pybind11::multiple_interpreters::not_supported()) {
    m.doc() = "Internals of _zentrova, for its tests only.";
    zentrova::testing::bind_cqt(m);
    zentrova::testing::bind_fft(m);
    zentrova::testing::bind_filter_bank(m);
    zentrova::testing::bind_decimate(m);
    zentrova::testing::bind_chroma(m);
    zentrova::testing::bind_stream(m);
    zentrova::testing::bind_vector_path(m);
    zentrova::testing::bind_workers(m);
}
