// The FFT's vector kernels: the radix passes and the finishing step of
// fft_forward, compiled once per vector flavour (the *_kernels.cpp files),
// each flavour in a namespace of its own, and the choice among them.
#pragma once

#include "common/vector_path.hpp"
#include "fft/fft.hpp"

namespace zentrova {

// Transforms and setups from this size up take long enough (milliseconds,
// up to seconds at 2^26) that their loops look for stop requests; smaller
// ones finish before anyone could notice.
inline constexpr std::int32_t fft_interruptible_size = std::int32_t{1} << 16;

// The transform of fft_forward with its work area given (never null).
using FftTransform = void (*)(const FftSetup& setup, const float* input, float* output, float* work);

namespace scalar {
void fft_transform(const FftSetup& setup, const float* input, float* output, float* work);
}
namespace sse2 {
void fft_transform(const FftSetup& setup, const float* input, float* output, float* work);
}
namespace avx2 {
void fft_transform(const FftSetup& setup, const float* input, float* output, float* work);
// Two Real transforms of one setup side by side, each 8-lane register
// holding the same 4-lane step of both: input, output and work hold 2N
// floats, vector v of the first transform at floats 8v .. 8v + 3 and of the
// second at 8v + 4 .. 8v + 7, and each gets the bits fft_transform gives it.
void fft_transform_two(const FftSetup& setup, const float* input, float* output, float* work);
}
namespace neon {
void fft_transform(const FftSetup& setup, const float* input, float* output, float* work);
}

// The path's transform; the path must be one of available_vector_paths().
FftTransform fft_transform_for(VectorPath path);

}  // namespace zentrova
