// SignalWindow: the stretch of a signal that a kernel (a halving, a frame
// response) reads, held in memory apart from the rest of the signal.  The
// whole-signal transform hands over the whole signal (origin 0); a stream
// hands over the samples of an octave's signal it still keeps, so that the
// same kernels compute the same outputs from the same samples.
#pragma once

#include <cstdint>

namespace zentrova {

struct SignalWindow {
    const float* held = nullptr;  // sample i of the signal at held[i - origin]
    std::int64_t origin = 0;      // the first sample held
    std::int64_t length = 0;      // samples of the signal: zeros below 0 and from here on
};

}  // namespace zentrova
