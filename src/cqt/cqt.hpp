// The transform driver: runs a plan (schedule.hpp) on a signal.  The signal
// is halved as the plan says, each octave's bank comes from the cache, and
// the frame workers write every octave's rows, scaled, straight into the
// caller's result.  Runs on the calling thread (worker threads are started
// only for the frame work of long octaves and long halvings) and keeps
// nothing between calls.
#pragma once

#include <complex>

#include "cqt/schedule.hpp"

namespace zentrova {

// The transform of the plan's n samples at y, n_bins x n_frames, row-major:
// row k is bin k in ascending frequency, column t is frame t, centred on
// sample t * hop.  `out` holds plan.result_elements() values; every one is
// written.
void compute_cqt(const CqtPlan& plan, const float* y, std::complex<float>* out);

// The single-precision magnitudes sqrt(re * re + im * im) of the same values.
void compute_cqt_magnitude(const CqtPlan& plan, const float* y, float* out);

}  // namespace zentrova
