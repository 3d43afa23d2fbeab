// The transform driver: runs a plan (schedule.hpp), or several plans of one
// signal (a harmonic transform), on a signal.  The signal is halved as the
// plans say, each level once, each octave's bank comes from the cache, and
// the frame workers write every octave's rows, scaled, straight into the
// caller's result.  Runs on the calling thread (worker threads are started
// only for the frame work of long octaves and long halvings) and keeps
// nothing between calls.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>

#include "cqt/frame_response.hpp"
#include "cqt/schedule.hpp"

namespace zentrova {

// What a transform learnt of its input's samples on the way (see compute_cqt).
using SampleScan = std::optional<std::uint32_t>;

// The transform of the plan's n samples at y, n_bins x n_frames, row-major:
// row k is bin k in ascending frequency, column t is frame t, centred on
// sample t * hop.  `out` holds plan.result_elements() values; every one is
// written.
// Returns the largest magnitude's bits (sample_check.hpp) of the samples
// when the first halving read them all, none when the signal is not halved.
SampleScan compute_cqt(const CqtPlan& plan, const float* y, std::complex<float>* out);

// The single-precision magnitudes sqrt(re * re + im * im) of the same values.
SampleScan compute_cqt_magnitude(const CqtPlan& plan, const float* y, float* out);

// The transforms of `plans` (at least one, all planned for the same n
// samples, sr, hop and settings) of the signal at y, one after another in
// `out`: plan p's rows after those of the plans before it, each row's
// columns the first min(plan.n_frames) frames of its own plan's transform,
// as pairs or magnitudes.
SampleScan compute_transforms(std::span<const CqtPlan> plans, const float* y, ResponseForm form, float* out);

}  // namespace zentrova
