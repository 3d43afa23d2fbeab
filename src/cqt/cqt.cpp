// compute_cqt: the octave loop over a plan, from the highest octave down.
#include "cqt/cqt.hpp"

#include <span>

#include "common/aligned_buffer.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"

namespace zentrova {

namespace {

// Halvings write into two aligned buffers by turns, so that a halving never
// reads the buffer it writes.
struct Decimator {
    AlignedFloatBuffer turns[2];
    int next = 0;

    // Halves `signal` and returns the new signal (pointing into a turn buffer).
    std::span<const float> halve(std::span<const float> signal) {
        AlignedFloatBuffer& out = turns[next];
        next = 1 - next;
        decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), out);
        return {out.data(), static_cast<std::size_t>(out.size())};
    }
};

std::span<const double> octave_bins(const std::vector<double>& values, const OctavePlan& octave) {
    return std::span<const double>(values).subspan(static_cast<std::size_t>(octave.bin_lo),
                                                   static_cast<std::size_t>(octave.bin_hi - octave.bin_lo));
}

// Every octave's rows go straight to their place in the result, scaled there.
void run_plan(const CqtPlan& plan, const float* y, ResponseForm form, float* out) {
    Decimator decimator;
    std::span<const float> signal(y, plan.n);
    for (std::int32_t i = 0; i < plan.early_halvings; ++i) signal = decimator.halve(signal);

    for (const OctavePlan& octave : plan.octaves) {
        const SparseFilterBank* bank =
            get_filter_bank(octave_bins(plan.freqs, octave), octave_bins(plan.widths, octave), octave.sr,
                            plan.top_sr, plan.params.shape.filter_scale, plan.params.sparsity);
        const ResponseTarget rows{.form = form,
                                  .values = out,
                                  .stride = static_cast<std::size_t>(plan.n_frames),
                                  .frames = plan.n_frames,
                                  .row_scales = plan.row_scales.data()};
        write_frame_response(signal.data(), static_cast<std::int32_t>(signal.size()), octave.hop, *bank,
                             rows_from(rows, octave.bin_lo));
        if (octave.halve_after) signal = decimator.halve(signal);
    }
}

}  // namespace

void compute_cqt(const CqtPlan& plan, const float* y, std::complex<float>* out) {
    // std::complex<float> is laid out as two floats, real part first.
    run_plan(plan, y, ResponseForm::Pairs, reinterpret_cast<float*>(out));
}

void compute_cqt_magnitude(const CqtPlan& plan, const float* y, float* out) {
    run_plan(plan, y, ResponseForm::Magnitudes, out);
}

}  // namespace zentrova
