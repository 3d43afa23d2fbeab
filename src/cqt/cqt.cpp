// compute_cqt and its kin: plans handed to the octave runner, which halves
// the signal and writes every octave's rows, scaled, into the result; a
// long signal goes in segments, each run by a stream (stream.hpp).
#include "cqt/cqt.hpp"

#include "cqt/octave_runner.hpp"
#include "cqt/stream.hpp"

namespace zentrova {

SampleScan compute_transforms(std::span<const CqtPlan> plans, const float* y, ResponseForm form, float* out) {
    const OctaveRun run = plan_octave_run(plans);
    const auto n = static_cast<std::int64_t>(plans.front().n);
    if (runs_in_segments(run, n)) return run_in_segments(run, y, n, form, out);
    return run_octaves(run, y, plans.front().n, form, out);
}

SampleScan compute_cqt(const CqtPlan& plan, const float* y, std::complex<float>* out) {
    // std::complex<float> is laid out as two floats, real part first.
    return compute_transforms(std::span(&plan, 1), y, ResponseForm::Pairs, reinterpret_cast<float*>(out));
}

SampleScan compute_cqt_magnitude(const CqtPlan& plan, const float* y, float* out) {
    return compute_transforms(std::span(&plan, 1), y, ResponseForm::Magnitudes, out);
}

}  // namespace zentrova
