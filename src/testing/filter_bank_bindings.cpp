#include "testing/bindings.hpp"

namespace zentrova::testing {

void bind_filter_bank(pybind11::module_& /*m*/) {}

}  // namespace zentrova::testing
