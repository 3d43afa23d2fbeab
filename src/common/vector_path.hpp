// Which flavour of the vector kernels a call runs.  Every flavour compiled
// into the build gives the same bits; the fastest one the processor runs is
// the default, and ZENTROVA_SIMD (read once per call, see run_settings.hpp)
// forces another, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova {

enum class VectorPath : std::int32_t { Scalar, Sse2, Avx2, Neon };

const char* vector_path_name(VectorPath path);

// The paths of this build that this processor runs, fastest first.
std::vector<VectorPath> available_vector_paths();

// The path a setting of ZENTROVA_SIMD asks for (its name in any case), or
// the fastest available one when it is null (unset) or empty.  Throws
// std::invalid_argument, naming the available paths, for an unknown name or
// a path this build or processor lacks.
VectorPath vector_path_for_setting(const char* setting);

}  // namespace zentrova
