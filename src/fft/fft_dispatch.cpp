// The FFT transform of each vector path, for fft_forward and the benchmark.
#include "fft/fft_kernels.hpp"

namespace zentrova {

FftTransform fft_transform_for(VectorPath path) {
    switch (path) {
#if defined(__x86_64__)
        case VectorPath::Sse2: return sse2::fft_transform;
        case VectorPath::Avx2: return avx2::fft_transform;
#elif defined(__aarch64__)
        case VectorPath::Neon: return neon::fft_transform;
#endif
        default: return scalar::fft_transform;
    }
}

}  // namespace zentrova
