// Range checks of the Python entry points.  Each throws pybind11::value_error
// (ValueError) naming the parameter, its value and the allowed range, before
// the interpreter lock is released and before the engine allocates anything
// of the signal's size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cqt/cqt.hpp"

namespace zentrova {

void check_signal_length(std::size_t n);
void check_cqt_params(const CqtParams& params, std::size_t n);
void check_chroma_params(double sr, std::int32_t hop, std::int32_t bins_per_octave, std::int32_t n_octaves,
                         std::int32_t n_chroma, double fmin, std::size_t n);

}  // namespace zentrova
