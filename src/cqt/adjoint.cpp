// compute_cqt_adjoint: the octave run's steps transposed, deepest level
// first.  A frame's adjoint is the sum of its rows' conjugated sparse
// weights times the scaled coefficients (a half spectrum Z, bins 0 .. n/2),
// then x[m] = Re sum_k Z[k] e^(2 pi i m k / n): the inverse real FFT of the
// Hermitian spectrum whose interior bins are Z / 2 (the forward real FFT
// counts each interior bin once, not twice), computed with the forward
// frames' own real FFT (adjoint_kernels.cpp says how).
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

// A step's frames go in blocks of consecutive frames, at least this many
// and at least a frame's length in hops.  A block owns the level's samples
// from where its first frame no longer meets the previous block's frames
// (rounded up to even, so that a halving's adjoint writes pairs) to where the
// next block's begins: it writes the halving's adjoint there, then adds its
// frames in order; what its frames add before that goes to a head buffer of
// its own, added once every block is done, in block order.  Fixed by the
// step alone, so the sums' order is the thread count's business nowhere.
constexpr std::int64_t min_block_frames = 64;
// A level without frames shares the halving's adjoint among threads in
// stretches of this many outputs, from twice this many.
constexpr std::int64_t outputs_per_thread = std::int64_t{1} << 15;
constexpr std::int64_t undecimate_chunk = 1024;

// Frames handled side by side: each lane of a group sees exactly the
// operations a lone frame would, so grouping never changes a bit, while the
// products over a row's entries run on vectors of frames.
constexpr std::int32_t lanes = adjoint_lanes;

// Whole groups of lanes.
std::int64_t block_frames(const OctaveStep& step) {
    const std::int64_t cover = (static_cast<std::int64_t>(step.n_fft) + step.hop - 1) / step.hop;
    return (std::max(min_block_frames, cover) + lanes - 1) / lanes * lanes;
}

// Samples of the previous block's that a block's frames meet, at most.
std::int64_t head_samples(const OctaveStep& step) {
    return std::max<std::int64_t>(step.n_fft - step.hop, 0) + 1;
}

// What one step's frames read: the coefficients of every bank's rows, the
// forward frames' real FFT of n_fft points, the bins the rows read, and the
// path's kernels.
struct AdjointStep {
    const OctaveRun* run;
    const OctaveStep* step;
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

// The bins any of the step's banks read, first .. end - 1 (both 0 for none).
std::pair<std::int32_t, std::int32_t> step_bins(const OctaveStep& step) {
    std::int32_t first = 0, end = 0;
    for (const StepBank& each : step.banks) {
        if (each.bank->first_bin >= each.bank->end_bin) continue;
        first = end == 0 ? each.bank->first_bin : std::min(first, each.bank->first_bin);
        end = std::max(end, each.bank->end_bin);
    }
    return {first, end};
}

AdjointStep adjoint_step(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients,
                         const SpectralGain* gain, double sr) {
    AdjointStep adjoint{&run, &step, {}, {}, {}, &cqt_kernels_for(run.settings.path)};
    if (gain != nullptr) adjoint.gain = step_gain(*gain, std::ldexp(sr, -step.level), step.n_fft);
    for (const StepBank& each : step.banks) {
        const SparseFilterBank& bank = *each.bank;
        adjoint.banks.push_back({bank.n_rows, bank.row_offsets.data(), bank.bins.data(),
                                 reinterpret_cast<const float*>(bank.values.data()), each.row});
    }
    const auto [first_bin, end_bin] = step_bins(step);
    adjoint.job = {adjoint.banks.data(), static_cast<std::int32_t>(adjoint.banks.size()), coefficients, run.n_frames,
                   run.row_scales.data(), step.hop, step.n_fft, first_bin, end_bin,
                   step.banks.front().bank->frame_setup.get(),
                   adjoint.gain.empty() ? nullptr : adjoint.gain.data()};
    return adjoint;
}

// One thread's areas (AdjointScratch), the FFT inputs zero where no group
// writes.
struct FrameAreas {
    AlignedFloatBuffer spectra;
    AlignedFloatBuffer inputs;
    AlignedFloatBuffer output;
    AlignedFloatBuffer work;
    AlignedFloatBuffer frame;

    explicit FrameAreas(std::int32_t n_fft)
        : spectra(lanes * (static_cast<std::uint64_t>(n_fft) + 2)),
          inputs(lanes * static_cast<std::uint64_t>(n_fft)),
          output(2 * static_cast<std::uint64_t>(n_fft)),
          work(2 * static_cast<std::uint64_t>(n_fft)),
          frame(static_cast<std::uint64_t>(n_fft)) {
        std::memset(inputs.data(), 0, lanes * static_cast<std::size_t>(n_fft) * sizeof(float));
    }

    AdjointScratch scratch() { return {spectra.data(), inputs.data(), output.data(), work.data(), frame.data()}; }
};

std::uint64_t frame_area_bytes(std::int32_t n_fft) {
    return ((2 * lanes + 5) * static_cast<std::uint64_t>(n_fft) + 2 * lanes) * sizeof(float);
}

// A level's signal being built: `length` samples at `signal`, and the
// level below's adjoint (`below_length` samples) whose halving's adjoint
// the level starts from, or null for the deepest level, which starts at zero.
struct LevelSignal {
    float* signal;
    std::int64_t length;
    const float* below;
    std::int64_t below_length;
};

// Samples from .. end - 1 of the level (from even) set to the halving's
// adjoint of the level below, or to zero.  Output 2p + 1 reads below[p - 15 ..
// p + 16], zero outside; the chunks wholly inside read it where it lies.
void start_level(const LevelSignal& level, std::int64_t from, std::int64_t end, const RunSettings& settings) {
    if (level.below == nullptr) {
        std::memset(level.signal + from, 0, static_cast<std::size_t>(end - from) * sizeof(float));
        return;
    }
    const HalfbandFilter& filter = halfband_filter();
    const CqtKernels& kernels = cqt_kernels_for(settings.path);
    const std::int64_t m = level.below_length;
    const std::int64_t pairs_end = std::min(end / 2, level.length / 2);
    alignas(64) float padded[undecimate_chunk + 32];
    for (std::int64_t p = from / 2; p < pairs_end; p += undecimate_chunk) {
        const std::int64_t count = std::min(undecimate_chunk, pairs_end - p);
        const float* v = level.below + (p - 15);
        if (p < 15 || p + count + 16 > m) {
            for (std::int64_t k = 0; k < count + 31; ++k) {
                const std::int64_t i = p - 15 + k;
                padded[k] = i >= 0 && i < m ? level.below[i] : 0.0f;
            }
            v = padded;
        }
        kernels.undecimate(v, level.below + p, count, filter, level.signal + 2 * p);
    }
    // An odd length ends on an even output alone.
    if (from < end && end == level.length && level.length % 2 == 1) {
        const std::int64_t p = level.length / 2;
        level.signal[2 * p] = (filter.centre_tap * level.below[p]) * 1.41421354f;
    }
}

// The whole level started, its stretches on the threads.
void start_level_threaded(const LevelSignal& level, const RunSettings& settings) {
    const std::int64_t pairs = halved_length(level.length);
    run_in_ranges(pairs, worker_thread_count(pairs, outputs_per_thread, settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      throw_if_interrupted();
                      start_level(level, 2 * first, std::min(2 * last, level.length), settings);
                  },
                  undecimate_chunk);
}

// The first sample block b owns (see min_block_frames); block 0 owns from 0,
// and a block past the last ends the level.
std::int64_t owned_from(const OctaveStep& step, std::int64_t b, std::int64_t n_blocks, std::int64_t length) {
    if (b == 0) return 0;
    if (b >= n_blocks) return length;
    const std::int64_t meets = b * block_frames(step) * step.hop - step.n_fft / 2 + step.n_fft - step.hop;
    const std::int64_t even = meets + (meets % 2 != 0 ? 1 : 0);
    return std::clamp<std::int64_t>(even, 0, length);
}

// Block b: its samples started when `start` (the step is its level's first),
// its frames added in order, those before its samples into `head`.
void add_block(const AdjointStep& adjoint, std::int64_t b, std::int64_t n_blocks, const LevelSignal& level,
               bool start, FrameAreas& areas, float* head) {
    const OctaveStep& step = *adjoint.step;
    const std::int64_t from = owned_from(step, b, n_blocks, level.length);
    if (start) start_level(level, from, owned_from(step, b + 1, n_blocks, level.length), adjoint.run->settings);
    const std::int64_t per_block = block_frames(step);
    const std::int64_t first = b * per_block;
    const std::int64_t last = std::min<std::int64_t>(first + per_block, adjoint.run->n_frames);
    const std::int64_t head_from = std::clamp<std::int64_t>(first * step.hop - step.n_fft / 2, 0, level.length);
    std::memset(head, 0, static_cast<std::size_t>(head_samples(step)) * sizeof(float));
    const AdjointTarget target{level.signal, level.length, head, head_from, from};
    for (std::int64_t t = first; t < last; t += lanes) {
        throw_if_interrupted();
        const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(lanes, last - t));
        adjoint.kernels->adjoint_frames(adjoint.job, areas.scratch(), t, count, target);
    }
}

// The step's frames added to the level's signal, started first when `start`:
// the blocks on the threads, then their heads in block order.
void add_step_adjoint(const OctaveRun& run, const OctaveStep& step, const std::complex<float>* coefficients,
                      const SpectralGain* gain, double sr, const LevelSignal& level, bool start) {
    if (run.n_frames <= 0) {
        if (start) start_level_threaded(level, run.settings);
        return;
    }
    // Moved, never copied: the job points into the step's own vectors.
    const AdjointStep adjoint = adjoint_step(run, step, coefficients, gain, sr);
    const std::int64_t per_block = block_frames(step);
    const std::int64_t n_blocks = (run.n_frames + per_block - 1) / per_block;
    const std::int64_t head_size = head_samples(step);
    AlignedFloatBuffer heads(static_cast<std::uint64_t>(n_blocks * head_size));
    run_in_ranges(n_blocks, frame_thread_count(run.n_frames, run.settings.threads),
                  [&](std::int64_t first, std::int64_t last) {
                      FrameAreas areas(step.n_fft);
                      for (std::int64_t b = first; b < last; ++b) {
                          add_block(adjoint, b, n_blocks, level, start, areas, heads.data() + b * head_size);
                      }
                  });
    for (std::int64_t b = 1; b < n_blocks; ++b) {
        const std::int64_t from =
            std::clamp<std::int64_t>(b * per_block * step.hop - step.n_fft / 2, 0, level.length);
        const std::int64_t to = owned_from(step, b, n_blocks, level.length);
        const float* head = heads.data() + b * head_size;
        for (std::int64_t i = from; i < to; ++i) level.signal[i] = level.signal[i] + head[i - from];
    }
}

std::vector<std::int64_t> level_lengths(const OctaveRun& run, std::size_t n) {
    std::vector<std::int64_t> lengths{static_cast<std::int64_t>(n)};
    for (std::int32_t level = 1; level < run.levels; ++level) lengths.push_back(halved_length(lengths.back()));
    return lengths;
}

}  // namespace

void undecimate_by_two(const float* halved, std::int32_t n, float* out, const RunSettings& settings) {
    start_level_threaded({out, n, halved, halved_length(static_cast<std::int64_t>(n))}, settings);
}

std::uint64_t adjoint_work_bytes(const CqtPlan& plan) {
    // Two levels' signals at a time below the input's, the largest step's
    // head buffers and the frame areas of its threads (the FFT setups are
    // the forward frames', counted by plan_cqt).
    const std::uint64_t first = static_cast<std::uint64_t>(halved_length(static_cast<std::int64_t>(plan.n)));
    std::uint64_t levels = (first + halved_length(static_cast<std::int64_t>(first)) + 64) * sizeof(float);
    std::uint64_t largest = 0;
    for (const OctavePlan& octave : plan.octaves) {
        const OctaveStep step{.level = octave.level, .hop = octave.hop, .n_fft = octave.n_fft, .banks = {}};
        const auto n_blocks = static_cast<std::uint64_t>((plan.n_frames + block_frames(step) - 1) / block_frames(step));
        const std::uint64_t blocks = multiply_bytes(n_blocks, static_cast<std::uint64_t>(head_samples(step)) * sizeof(float));
        const std::uint64_t areas =
            multiply_bytes(frame_area_bytes(octave.n_fft),
                           static_cast<std::uint64_t>(frame_thread_count(plan.n_frames, plan.settings.threads)));
        // And the gain's factors, one per half-spectrum bin.
        const std::uint64_t gain = (static_cast<std::uint64_t>(octave.n_fft) / 2 + 1) * sizeof(float);
        largest = std::max(largest, add_bytes(add_bytes(blocks, areas), gain));
    }
    return add_bytes(levels, largest);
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
        const bool deepest = level + 1 == run.levels;
        const LevelSignal at{signal, length, deepest ? nullptr : below.data(),
                             deepest ? 0 : lengths[static_cast<std::size_t>(level) + 1]};
        bool started = length == 0;
        for (const OctaveStep& step : run.steps) {
            if (step.level != level) continue;
            add_step_adjoint(run, step, coefficients, gain, plan.params.sr, at, !started);
            started = true;
        }
        if (!started) start_level_threaded(at, run.settings);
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
