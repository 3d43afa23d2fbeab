// The transform's adjoint: coefficients of a plan's shape back to a real
// signal of the plan's length, the transpose of compute_cqt for the inner
// product Re<u, v>.  It runs the same plan as the forward transform, through
// the same octave run (octave_runner.hpp: the same steps, levels, banks and
// FFT sizes), every stage transposed in the reverse order: each frame's
// row scales and sparse rows (conjugated), then the inverse of its real
// FFT's spectrum, summed at the frame's place and cropped to the signal; each
// halving as zero-stuffing then the same half-band filter; deepest level
// first.  The result does not depend on the thread count or the vector path:
// a step's frames go in blocks of a size fixed by the step alone; a block
// owns a stretch of its level's samples, sets them to the halving's adjoint
// of the level below and adds its frames there in order, and what it adds
// to the previous block's stretch is summed apart and added once every
// block is done, in block order; every other output depends on its inputs
// only.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "common/aligned_buffer.hpp"
#include "common/run_settings.hpp"
#include "cqt/schedule.hpp"

namespace zentrova {

// The adjoint of compute_cqt for the plan's n samples: `coefficients` holds
// plan.result_elements() values (n_bins x n_frames, row-major, as compute_cqt
// writes them); `out` receives plan.n floats, every one written.
void compute_cqt_adjoint(const CqtPlan& plan, const std::complex<float>* coefficients, float* out);

// A real gain on every frequency, gain[i] at i * step_hz Hz (linearly
// between, 0 beyond the last), applied to each frame's spectrum before its
// inverse FFT: the adjoint with every filter's response multiplied by it, at
// the cost of one more product per bin.  With the inverse of AᴴA's
// stationary part it gives nearly that inverse times AᴴC in one pass.
struct SpectralGain {
    std::span<const double> gain;
    double step_hz = 0.0;
};

void compute_weighted_adjoint(const CqtPlan& plan, const std::complex<float>* coefficients, const SpectralGain& gain,
                              float* out);

// The memory compute_cqt_adjoint allocates for the plan besides its input
// and output (the banks and FFT setups are counted by plan_cqt).
std::uint64_t adjoint_work_bytes(const CqtPlan& plan);

// The adjoint of decimate_by_two for an input of n samples: `halved` holds
// (n + 1) / 2 samples, `out` receives n.  Sample 2p is sqrt(2) h[32] y[p],
// sample 2p + 1 is sqrt(2) sum_i h[2i + 1] y[p + 16 - i] with y zero outside.
void undecimate_by_two(const float* halved, std::int32_t n, float* out, const RunSettings& settings);

}  // namespace zentrova
