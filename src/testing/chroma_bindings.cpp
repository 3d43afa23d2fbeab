#include "testing/bindings.hpp"

namespace zentrova::testing {

void bind_chroma(pybind11::module_& /*m*/) {}

}  // namespace zentrova::testing
