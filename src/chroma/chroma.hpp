// Chromagrams: constant-Q magnitudes over whole octaves folded into n_chroma
// pitch classes (class 0 is C), each frame scaled to a largest value of 1
// (frames whose largest value is at most 1e-20 are left as they are).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cqt/cqt.hpp"

namespace zentrova {

// rows = n_chroma, cols = the transform's frame count.  Needs n_chroma >= 1
// and bins_per_octave >= n_chroma besides the transform's own ranges.
FloatMatrix fold_chroma(const float* y, std::size_t n, double sr, std::int32_t hop,
                        std::int32_t bins_per_octave, std::int32_t n_octaves,
                        std::int32_t n_chroma, double fmin);

// The folding and normalisation alone, of magnitudes whose row k is the bin at
// fmin * 2^(k / bins_per_octave).
FloatMatrix fold_magnitudes(const FloatMatrix& magnitudes, std::int32_t bins_per_octave, std::int32_t n_chroma,
                            double fmin);

// The class of the lowest bin, in [0, n_chroma).
std::int32_t chroma_class_offset(double fmin, std::int32_t n_chroma);

}  // namespace zentrova
