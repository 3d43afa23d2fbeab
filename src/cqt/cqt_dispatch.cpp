// The transform's kernels of each vector path.
#include "cqt/cqt_kernels.hpp"

namespace zentrova {

const CqtKernels& cqt_kernels_for(VectorPath path) {
    switch (path) {
#if defined(__x86_64__)
        case VectorPath::Sse2: return sse2::cqt_kernels;
        case VectorPath::Avx2: return avx2::cqt_kernels;
#elif defined(__aarch64__)
        case VectorPath::Neon: return neon::cqt_kernels;
#endif
        default: return scalar::cqt_kernels;
    }
}

}  // namespace zentrova
