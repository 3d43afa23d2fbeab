// compute_cqt_adjoint: the octave run's steps transposed, deepest level
// first.  A frame's adjoint is the sum of its rows' conjugated sparse
// weights times the scaled coefficients (a half spectrum Z, bins 0 .. n/2),
// then x[m] = Re sum_k Z[k] e^(2 pi i m k / n): the inverse real FFT of the
// Hermitian spectrum whose interior bins are Z / 2 (the forward real FFT
// counts each interior bin once, not twice), computed as a complex FFT of
// n / 2 points on the even and odd samples packed as one complex signal.
#include "cqt/adjoint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "common/interruption.hpp"
#include "common/memory.hpp"
#include "common/worker_threads.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "cqt/octave_runner.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Frames summed into one block buffer before the blocks are summed in
// order: at least this many, and at least a frame's length in hops, so that
// the block buffers together hold about two signals' worth.  Fixed by the
// step alone, so the sums' order is the thread count's business nowhere.
constexpr std::int64_t min_block_frames = 64;
// Halving adjoints share their outputs among threads from twice this many.
constexpr std::int64_t outputs_per_thread = std::int64_t{1} << 15;
constexpr std::int64_t undecimate_block = 256;
constexpr float sqrt2 = 1.41421354f;

std::int64_t block_frames(const OctaveStep& step) {
    const std::int64_t cover = (static_cast<std::int64_t>(step.n_fft) + step.hop - 1) / step.hop;
    return std::max(min_block_frames, cover);
}

std::int64_t block_samples(const OctaveStep& step) {
    return (block_frames(step) - 1) * step.hop + step.n_fft;
}

// What one step's frames read: the coefficients of every bank's rows, the
// complex FFT of n_fft / 2 points and its packing twiddles e^(2 pi i k / n_fft).
struct AdjointStep {
    const OctaveRun* run;
    const OctaveStep* step;
    const std::complex<float>* coefficients;  // run.rows x run.n_frames
    std::shared_ptr<const FftSetup> setup;
    std::vector<float> twiddles;  // (cos, sin) pairs, n_fft / 2 of them
};

AdjointStep adjoint_step(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients) {
    AdjointStep adjoint{&run, &step, coefficients, bank_fft_setup(step.n_fft / 2, FftKind::Complex, run.settings), {}};
    const std::int32_t half = step.n_fft / 2;
    adjoint.twiddles.resize(2 * static_cast<std::size_t>(half));
    for (std::int32_t k = 0; k < half; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(step.n_fft);
        adjoint.twiddles[2 * k] = static_cast<float>(std::cos(angle));
        adjoint.twiddles[2 * k + 1] = static_cast<float>(std::sin(angle));
    }
    return adjoint;
}

// One thread's areas: the half spectrum (n_fft / 2 + 1 pairs), the FFT's
// input, output and work (n_fft floats each).
struct FrameAreas {
    AlignedFloatBuffer spectrum;
    AlignedFloatBuffer input;
    AlignedFloatBuffer output;
    AlignedFloatBuffer work;

    explicit FrameAreas(std::int32_t n_fft)
        : spectrum(static_cast<std::uint64_t>(n_fft) + 2),
          input(static_cast<std::uint64_t>(n_fft)),
          output(static_cast<std::uint64_t>(n_fft)),
          work(static_cast<std::uint64_t>(n_fft)) {}
};

std::uint64_t frame_area_bytes(std::int32_t n_fft) {
    return (4 * static_cast<std::uint64_t>(n_fft) + 2) * sizeof(float);
}

// Z[b] += conj(w) * s_r * C[r, t] over every bank's rows, in bank, row and
// entry order.
void gather_spectrum(const AdjointStep& adjoint, std::int64_t t, float* z) {
    const OctaveRun& run = *adjoint.run;
    std::memset(z, 0, (static_cast<std::size_t>(adjoint.step->n_fft) + 2) * sizeof(float));
    for (const StepBank& each : adjoint.step->banks) {
        const SparseFilterBank& bank = *each.bank;
        const auto* weights = reinterpret_cast<const float*>(bank.values.data());
        for (std::int32_t r = 0; r < bank.n_rows; ++r) {
            const std::int64_t row = each.row + r;
            const std::complex<float> c = adjoint.coefficients[row * run.n_frames + t];
            const float scale = run.row_scales[static_cast<std::size_t>(row)];
            const float yr = c.real() * scale;
            const float yi = c.imag() * scale;
            for (std::int32_t e = bank.row_offsets[r]; e < bank.row_offsets[r + 1]; ++e) {
                float* bin = z + 2 * static_cast<std::size_t>(bank.bins[e]);
                const float wr = weights[2 * static_cast<std::size_t>(e)];
                const float wi = weights[2 * static_cast<std::size_t>(e) + 1];
                bin[0] = bin[0] + (wr * yr + wi * yi);
                bin[1] = bin[1] + (wr * yi - wi * yr);
            }
        }
    }
}

// The frame x[m] = Re sum_{k=0}^{n/2} Z[k] e^(2 pi i m k / n) into `frame`.
// With H the Hermitian spectrum (H[0] = Re Z[0], H[n/2] = Re Z[n/2], H[k] =
// Z[k] / 2 between), z[p] = x[2p] + i x[2p+1] is the inverse DFT of n / 2
// points of G[k] = (H[k] + conj H[n/2-k]) + i (H[k] - conj H[n/2-k])
// e^(2 pi i k / n), taken as the conjugate of the forward FFT of conj G.
void frame_from_spectrum(const AdjointStep& adjoint, FrameAreas& areas, float* frame) {
    const std::int32_t half = adjoint.step->n_fft / 2;
    const float* z = areas.spectrum.data();
    float* g = areas.input.data();
    const float* tw = adjoint.twiddles.data();
    for (std::int32_t k = 0; k < half; ++k) {
        const std::int32_t mirror = half - k;
        const bool k_end = k == 0;
        const bool mirror_end = mirror == half;
        const float ar = k_end ? z[0] : 0.5f * z[2 * k];
        const float ai = k_end ? 0.0f : 0.5f * z[2 * k + 1];
        const float br = mirror_end ? z[2 * mirror] : 0.5f * z[2 * mirror];
        const float bi = mirror_end ? 0.0f : -(0.5f * z[2 * mirror + 1]);
        const float sr = ar + br, si = ai + bi;
        const float dr = ar - br, di = ai - bi;
        const float c = tw[2 * k], s = tw[2 * k + 1];
        g[2 * k] = sr - (dr * s + di * c);
        g[2 * k + 1] = -(si + (dr * c - di * s));
    }
    fft_forward(*adjoint.setup, g, areas.output.data(), areas.work.data(), adjoint.run->settings.path);
    const float* out = areas.output.data();
    for (std::int32_t p = 0; p < half; ++p) {
        frame[2 * p] = out[2 * p];
        frame[2 * p + 1] = -out[2 * p + 1];
    }
}

// Frames of block b summed, in order, into `block` (block_samples floats):
// frame t's sample m at (t - first) * hop + m.
void sum_block(const AdjointStep& adjoint, std::int64_t b, FrameAreas& areas, AlignedFloatBuffer& frame,
               float* block) {
    const OctaveStep& step = *adjoint.step;
    const std::int64_t per_block = block_frames(step);
    const std::int64_t first = b * per_block;
    const std::int64_t last = std::min<std::int64_t>(first + per_block, adjoint.run->n_frames);
    std::memset(block, 0, static_cast<std::size_t>(block_samples(step)) * sizeof(float));
    for (std::int64_t t = first; t < last; ++t) {
        throw_if_interrupted();
        gather_spectrum(adjoint, t, areas.spectrum.data());
        frame_from_spectrum(adjoint, areas, frame.data());
        float* at = block + (t - first) * step.hop;
        for (std::int32_t m = 0; m < step.n_fft; ++m) at[m] = at[m] + frame[m];
    }
}

// The step's frames added to `signal` (the level's `length` samples): the
// blocks summed on the threads, then added in block order, cropped to the
// signal.
void add_step_adjoint(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients,
                      float* signal, std::int64_t length) {
    if (run.n_frames <= 0) return;
    const AdjointStep adjoint = adjoint_step(run, step, coefficients);
    const std::int64_t per_block = block_frames(step);
    const std::int64_t n_blocks = (run.n_frames + per_block - 1) / per_block;
    const std::int64_t samples = block_samples(step);
    AlignedFloatBuffer blocks(static_cast<std::uint64_t>(n_blocks * samples));
    run_in_ranges(n_blocks, frame_thread_count(run.n_frames, run.settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      FrameAreas areas(step.n_fft);
                      AlignedFloatBuffer frame(static_cast<std::uint64_t>(step.n_fft));
                      for (std::int64_t b = first; b < last; ++b) {
                          sum_block(adjoint, b, areas, frame, blocks.data() + b * samples);
                      }
                  });
    const std::int64_t lead = step.n_fft / 2;
    for (std::int64_t b = 0; b < n_blocks; ++b) {
        const std::int64_t start = b * per_block * step.hop - lead;
        const std::int64_t from = std::max<std::int64_t>(start, 0);
        const std::int64_t to = std::min(start + samples, length);
        const float* block = blocks.data() + b * samples;
        for (std::int64_t i = from; i < to; ++i) signal[i] = signal[i] + block[i - start];
    }
}

// Odd outputs p = first .. last - 1 of the halving's adjoint from the
// zero-padded input (padded[j + 16] = y[j]); the taps are symmetric, so each
// pair of samples one tap meets is added first.
void undecimate_outputs(const float* padded, std::int64_t first, std::int64_t last, const HalfbandFilter& filter,
                        float* odd) {
    float sums[undecimate_block];
    for (std::int64_t from = first; from < last; from += undecimate_block) {
        const std::int64_t count = std::min(undecimate_block, last - from);
        for (std::int64_t j = 0; j < count; ++j) sums[j] = 0.0f;
        for (std::int32_t i = 0; i < 16; ++i) {
            const float tap = filter.odd_taps[i];
            const float* high = padded + from + 32 - i;
            const float* low = padded + from + 1 + i;
            for (std::int64_t j = 0; j < count; ++j) sums[j] = sums[j] + tap * (high[j] + low[j]);
        }
        for (std::int64_t j = 0; j < count; ++j) odd[from + j - first] = sums[j] * sqrt2;
    }
}

std::vector<std::int64_t> level_lengths(const OctaveRun& run, std::size_t n) {
    std::vector<std::int64_t> lengths{static_cast<std::int64_t>(n)};
    for (std::int32_t level = 1; level < run.levels; ++level) lengths.push_back(halved_length(lengths.back()));
    return lengths;
}

}  // namespace

void undecimate_by_two(const float* halved, std::int32_t n, float* out, const RunSettings& settings) {
    const HalfbandFilter& filter = halfband_filter();
    const std::int64_t m = halved_length(n);
    AlignedFloatBuffer padded(static_cast<std::uint64_t>(m + 32));
    std::memset(padded.data(), 0, 16 * sizeof(float));
    std::memcpy(padded.data() + 16, halved, static_cast<std::size_t>(m) * sizeof(float));
    std::memset(padded.data() + 16 + m, 0, 16 * sizeof(float));
    const std::int64_t n_odd = n / 2;
    run_in_ranges(m, worker_thread_count(m, outputs_per_thread, settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      throw_if_interrupted();
                      float odd[undecimate_block];
                      for (std::int64_t from = first; from < last; from += undecimate_block) {
                          const std::int64_t to = std::min(from + undecimate_block, last);
                          undecimate_outputs(padded.data(), from, std::min(to, n_odd), filter, odd);
                          for (std::int64_t p = from; p < to; ++p) {
                              out[2 * p] = (filter.centre_tap * halved[p]) * sqrt2;
                              if (p < n_odd) out[2 * p + 1] = odd[p - from];
                          }
                      }
                  },
                  undecimate_block);
}

std::uint64_t adjoint_work_bytes(const CqtPlan& plan) {
    // Two levels' signals at a time below the input's, the largest step's
    // blocks and the frame areas of its threads.
    const std::uint64_t first = static_cast<std::uint64_t>(halved_length(static_cast<std::int64_t>(plan.n)));
    std::uint64_t levels = (first + halved_length(static_cast<std::int64_t>(first)) + 64) * sizeof(float);
    std::uint64_t largest = 0;
    for (const OctavePlan& octave : plan.octaves) {
        const OctaveStep step{.level = octave.level, .hop = octave.hop, .n_fft = octave.n_fft, .banks = {}};
        const auto n_blocks = static_cast<std::uint64_t>((plan.n_frames + block_frames(step) - 1) / block_frames(step));
        const std::uint64_t blocks = multiply_bytes(n_blocks, static_cast<std::uint64_t>(block_samples(step)) * sizeof(float));
        const std::uint64_t areas =
            multiply_bytes(frame_area_bytes(octave.n_fft) + static_cast<std::uint64_t>(octave.n_fft) * sizeof(float),
                           static_cast<std::uint64_t>(frame_thread_count(plan.n_frames, plan.settings.threads)));
        largest = std::max(largest, add_bytes(add_bytes(blocks, areas),
                                              static_cast<std::uint64_t>(octave.n_fft) * sizeof(float)));
    }
    return add_bytes(levels, largest);
}

void compute_cqt_adjoint(const CqtPlan& plan, const std::complex<float>* coefficients, float* out) {
    const OctaveRun run = plan_octave_run(std::span(&plan, 1));
    const std::vector<std::int64_t> lengths = level_lengths(run, plan.n);
    AlignedFloatBuffer below;  // the adjoint at the level under the current one
    for (std::int32_t level = run.levels - 1; level >= 0; --level) {
        throw_if_interrupted();
        const std::int64_t length = lengths[static_cast<std::size_t>(level)];
        AlignedFloatBuffer here;
        float* signal = out;
        if (level > 0) {
            here = AlignedFloatBuffer(static_cast<std::uint64_t>(length));
            signal = here.data();
        }
        if (length == 0) {
            // nothing to write
        } else if (level + 1 < run.levels) {
            undecimate_by_two(below.data(), static_cast<std::int32_t>(length), signal, run.settings);
        } else {
            std::memset(signal, 0, static_cast<std::size_t>(length) * sizeof(float));
        }
        for (const OctaveStep& step : run.steps) {
            if (step.level == level) add_step_adjoint(run, step, coefficients, signal, length);
        }
        below = std::move(here);
    }
}

}  // namespace zentrova
