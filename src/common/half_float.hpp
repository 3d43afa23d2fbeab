// Single- to half-precision conversion for features stored as float16: each
// value rounded to the nearest half, ties to even, as IEEE 754 converts
// (and as NumPy's astype(float16) does, bit for bit, for every non-NaN
// value); magnitudes from 65520 up become infinity, NaN a quiet NaN.  The
// vector paths convert eight values per instruction where the processor has
// the half-precision conversions (F16C), and give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/vector_path.hpp"

namespace zentrova {

// in[0 .. n-1] converted into out[0 .. n-1] (the halves' bit patterns).
void to_half_floats(const float* in, std::size_t n, std::uint16_t* out, VectorPath path);

// The half nearest to `value`, ties to even.
std::uint16_t half_of(float value);

}  // namespace zentrova
