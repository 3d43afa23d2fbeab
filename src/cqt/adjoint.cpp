// compute_cqt_adjoint: the octave run's steps transposed, deepest level
// first.  A frame's adjoint is the sum of its rows' conjugated sparse
// weights times the scaled coefficients (a half spectrum Z, bins 0 .. n/2),
// then x[m] = Re sum_k Z[k] e^(2 pi i m k / n): the inverse real FFT of the
// Hermitian spectrum whose interior bins are Z / 2 (the forward real FFT
// counts each interior bin once, not twice), computed as a complex FFT of
// n / 2 points on the even and odd samples packed as one complex signal.
#include "cqt/adjoint.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "common/interruption.hpp"
#include "common/memory.hpp"
#include "common/simd.hpp"
#include "common/worker_threads.hpp"
#include "cqt/cqt_kernels.hpp"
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

// Frames handled side by side: each lane of a group sees exactly the
// operations a lone frame would, so grouping never changes a bit, while the
// products over a row's entries run on vectors of frames.
constexpr std::int32_t lanes = adjoint_lanes;

// Whole groups of lanes.
std::int64_t block_frames(const OctaveStep& step) {
    const std::int64_t cover = (static_cast<std::int64_t>(step.n_fft) + step.hop - 1) / step.hop;
    return (std::max(min_block_frames, cover) + lanes - 1) / lanes * lanes;
}

std::int64_t block_samples(const OctaveStep& step) {
    return (block_frames(step) - 1) * step.hop + step.n_fft;
}

// What one step's frames read: the coefficients of every bank's rows, the
// complex FFT of n_fft / 2 points and its packing twiddles e^(2 pi i k / n_fft),
// and the path's kernels.
struct AdjointStep {
    const OctaveRun* run;
    const OctaveStep* step;
    std::shared_ptr<const FftSetup> setup;
    std::vector<float> twiddles;  // (cos, sin) pairs, n_fft / 2 of them
    std::vector<AdjointBank> banks;
    std::vector<float> gain;  // empty, or one factor per half-spectrum bin
    AdjointFrames job;
    const CqtKernels* kernels;
};

// The gain at bins b * rate / n_fft of a step at `rate` Hz, read linearly
// from the table.
std::vector<float> step_gain(const SpectralGain& gain, double rate, std::int32_t n_fft) {
    std::vector<float> factors(static_cast<std::size_t>(n_fft / 2 + 1), 0.0f);
    const auto size = static_cast<std::int64_t>(gain.gain.size());
    for (std::int32_t b = 0; b <= n_fft / 2; ++b) {
        const double position = static_cast<double>(b) * rate / static_cast<double>(n_fft) / gain.step_hz;
        const auto below = static_cast<std::int64_t>(position);
        if (below + 1 < size) {
            const double weight = position - static_cast<double>(below);
            factors[static_cast<std::size_t>(b)] =
                static_cast<float>((1.0 - weight) * gain.gain[below] + weight * gain.gain[below + 1]);
        } else if (below + 1 == size && position == static_cast<double>(below)) {
            factors[static_cast<std::size_t>(b)] = static_cast<float>(gain.gain[below]);
        }
    }
    return factors;
}

AdjointStep adjoint_step(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients,
                         const SpectralGain* gain, double sr) {
    AdjointStep adjoint{&run, &step, bank_fft_setup(step.n_fft / 2, FftKind::Complex, run.settings), {}, {}, {}, {},
                        &cqt_kernels_for(run.settings.path)};
    if (gain != nullptr) adjoint.gain = step_gain(*gain, std::ldexp(sr, -step.level), step.n_fft);
    const std::int32_t half = step.n_fft / 2;
    adjoint.twiddles.resize(2 * static_cast<std::size_t>(half));
    for (std::int32_t k = 0; k < half; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(step.n_fft);
        adjoint.twiddles[2 * k] = static_cast<float>(std::cos(angle));
        adjoint.twiddles[2 * k + 1] = static_cast<float>(std::sin(angle));
    }
    for (const StepBank& each : step.banks) {
        const SparseFilterBank& bank = *each.bank;
        adjoint.banks.push_back({bank.n_rows, bank.row_offsets.data(), bank.bins.data(),
                                 reinterpret_cast<const float*>(bank.values.data()), each.row});
    }
    adjoint.job = {adjoint.banks.data(), static_cast<std::int32_t>(adjoint.banks.size()), coefficients, run.n_frames,
                   run.row_scales.data(), step.hop, step.n_fft, adjoint.setup.get(), adjoint.twiddles.data(),
                   adjoint.gain.empty() ? nullptr : adjoint.gain.data(), run.settings.path};
    return adjoint;
}

// One thread's areas: the half spectra of a group (n_fft / 2 + 1 bins of
// (re, im), each a vector of `lanes` frames), the FFT inputs in the same
// layout (n_fft floats per lane), the same one lane after another, and
// one FFT's output and work.
struct FrameAreas {
    AlignedFloatBuffer spectra;
    AlignedFloatBuffer packed;
    AlignedFloatBuffer inputs;
    AlignedFloatBuffer output;
    AlignedFloatBuffer work;

    explicit FrameAreas(std::int32_t n_fft)
        : spectra(lanes * (static_cast<std::uint64_t>(n_fft) + 2)),
          packed(lanes * static_cast<std::uint64_t>(n_fft)),
          inputs(lanes * static_cast<std::uint64_t>(n_fft)),
          output(static_cast<std::uint64_t>(n_fft)),
          work(static_cast<std::uint64_t>(n_fft)) {}

    AdjointScratch scratch() { return {spectra.data(), packed.data(), inputs.data(), output.data(), work.data()}; }
};

std::uint64_t frame_area_bytes(std::int32_t n_fft) {
    return ((3 * lanes + 2) * static_cast<std::uint64_t>(n_fft) + 2 * lanes) * sizeof(float);
}

// Frames of block b summed, in order, into `block` (block_samples floats).
void sum_block(const AdjointStep& adjoint, std::int64_t b, FrameAreas& areas, float* block) {
    const OctaveStep& step = *adjoint.step;
    const std::int64_t per_block = block_frames(step);
    const std::int64_t first = b * per_block;
    const std::int64_t last = std::min<std::int64_t>(first + per_block, adjoint.run->n_frames);
    std::memset(block, 0, static_cast<std::size_t>(block_samples(step)) * sizeof(float));
    for (std::int64_t t = first; t < last; t += lanes) {
        throw_if_interrupted();
        const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(lanes, last - t));
        adjoint.kernels->adjoint_frames(adjoint.job, areas.scratch(), t, count, first, block);
    }
}

// The step's frames added to `signal` (the level's `length` samples): the
// blocks summed on the threads, then added in block order, cropped to the
// signal.
void add_step_adjoint(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients,
                      const SpectralGain* gain, double sr, float* signal, std::int64_t length) {
    if (run.n_frames <= 0) return;
    // Moved, never copied: the job points into the step's own vectors.
    const AdjointStep adjoint = adjoint_step(run, step, coefficients, gain, sr);
    const std::int64_t per_block = block_frames(step);
    const std::int64_t n_blocks = (run.n_frames + per_block - 1) / per_block;
    const std::int64_t samples = block_samples(step);
    AlignedFloatBuffer blocks(static_cast<std::uint64_t>(n_blocks * samples));
    run_in_ranges(n_blocks, frame_thread_count(run.n_frames, run.settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      FrameAreas areas(step.n_fft);
                      for (std::int64_t b = first; b < last; ++b) {
                          sum_block(adjoint, b, areas, blocks.data() + b * samples);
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

std::vector<std::int64_t> level_lengths(const OctaveRun& run, std::size_t n) {
    std::vector<std::int64_t> lengths{static_cast<std::int64_t>(n)};
    for (std::int32_t level = 1; level < run.levels; ++level) lengths.push_back(halved_length(lengths.back()));
    return lengths;
}

}  // namespace

void undecimate_by_two(const float* halved, std::int32_t n, float* out, const RunSettings& settings) {
    const HalfbandFilter& filter = halfband_filter();
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    const std::int64_t m = halved_length(n);
    AlignedFloatBuffer padded(static_cast<std::uint64_t>(m + 32));
    std::memset(padded.data(), 0, 16 * sizeof(float));
    std::memcpy(padded.data() + 16, halved, static_cast<std::size_t>(m) * sizeof(float));
    std::memset(padded.data() + 16 + m, 0, 16 * sizeof(float));
    const std::int64_t n_odd = n / 2;
    const float centre = filter.centre_tap;
    run_in_ranges(m, worker_thread_count(m, outputs_per_thread, settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      throw_if_interrupted();
                      alignas(64) float odd[undecimate_block];
                      for (std::int64_t from = first; from < last; from += undecimate_block) {
                          const std::int64_t to = std::min(from + undecimate_block, last);
                          // Odd output 2p + 1 reads y[p - 15] .. y[p + 16], padded[p + 1] onwards.
                          const std::int64_t odd_to = std::min(to, n_odd);
                          if (odd_to > from) kernels.undecimate_odd(padded.data() + from + 1, odd_to - from, filter, odd);
                          std::int64_t p = from;
                          for (; p < odd_to; ++p) {
                              out[2 * p] = (centre * halved[p]) * sqrt2;
                              out[2 * p + 1] = odd[p - from];
                          }
                          for (; p < to; ++p) out[2 * p] = (centre * halved[p]) * sqrt2;
                      }
                  },
                  undecimate_block);
}

std::uint64_t adjoint_work_bytes(const CqtPlan& plan) {
    // Two levels' signals at a time below the input's, the largest step's
    // blocks and the frame areas of its threads.
    const std::uint64_t first = static_cast<std::uint64_t>(halved_length(static_cast<std::int64_t>(plan.n)));
    std::uint64_t levels = (first + halved_length(static_cast<std::int64_t>(first)) + 64) * sizeof(float);
    std::uint64_t largest = 0, setups = 0;
    for (const OctavePlan& octave : plan.octaves) {
        const OctaveStep step{.level = octave.level, .hop = octave.hop, .n_fft = octave.n_fft, .banks = {}};
        const auto n_blocks = static_cast<std::uint64_t>((plan.n_frames + block_frames(step) - 1) / block_frames(step));
        const std::uint64_t blocks = multiply_bytes(n_blocks, static_cast<std::uint64_t>(block_samples(step)) * sizeof(float));
        const std::uint64_t areas =
            multiply_bytes(frame_area_bytes(octave.n_fft),
                           static_cast<std::uint64_t>(frame_thread_count(plan.n_frames, plan.settings.threads)));
        // The twiddles, and the complex setup of half the bank's size (the
        // forward transform's plan counts the other two).
        const std::uint64_t setup = fft_setup_cached(octave.n_fft / 2, FftKind::Complex)
                                        ? 0
                                        : fft_setup_bytes(octave.n_fft / 2, FftKind::Complex);
        largest = std::max(largest, add_bytes(add_bytes(blocks, areas),
                                              static_cast<std::uint64_t>(octave.n_fft) * sizeof(float)));
        setups = add_bytes(setups, setup);
    }
    return add_bytes(add_bytes(levels, largest), setups);
}

namespace {

void adjoint_with(const CqtPlan& plan, const std::complex<float>* coefficients, const SpectralGain* gain, float* out) {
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
            if (step.level == level) add_step_adjoint(run, step, coefficients, gain, plan.params.sr, signal, length);
        }
        below = std::move(here);
    }
}

}  // namespace

void compute_cqt_adjoint(const CqtPlan& plan, const std::complex<float>* coefficients, float* out) {
    adjoint_with(plan, coefficients, nullptr, out);
}

void compute_weighted_adjoint(const CqtPlan& plan, const std::complex<float>* coefficients, const SpectralGain& gain,
                              float* out) {
    adjoint_with(plan, coefficients, &gain, out);
}

}  // namespace zentrova
