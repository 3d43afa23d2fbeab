// The stream's steps: input appended in bounded chunks, each stage halved as
// far as its known samples determine, the frames every octave has written
// octave by octave, and then the samples no reader needs any more dropped.
// The same steps run a long whole signal in segments (run_in_segments).
#include "cqt/stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/memory.hpp"
#include "common/worker_threads.hpp"
#include "cqt/cqt_kernels.hpp"
#include "cqt/decimate.hpp"
#include "cqt/sample_check.hpp"

namespace zentrova {

namespace {

// A push is worked in chunks of at most this many input samples, so that a
// huge block costs no more stream memory than this; chunks long enough to
// share their frames and halvings among worker threads.
constexpr std::int64_t chunk_samples = std::int64_t{1} << 19;

// The outputs of a halving that `known` samples of its input determine: all
// of them once the input has ended, otherwise those whose every tap lies
// within the known samples.
std::int64_t halving_outputs_determined(std::int64_t known, bool ended) {
    if (ended) return halved_length(known);
    const std::int64_t last_readable = known - 1 - halving_reach;
    return last_readable < 0 ? 0 : last_readable / 2 + 1;
}

// Frame t reads samples t * hop - n_fft / 2 .. t * hop + n_fft / 2 - 1; once
// the signal has ended it has length / hop + 1 frames, as the whole-signal
// transform counts them.
std::int64_t frames_determined(std::int64_t known, const OctaveStep& step, bool ended) {
    if (ended) return known / step.hop + 1;
    const std::int64_t past_window = known - step.n_fft / 2;
    return past_window < 0 ? 0 : past_window / step.hop + 1;
}

// The frames every step has when stage 0 holds `input` samples: each
// stage's count follows from the one before it alone.
std::int64_t frames_for_input(const CqtStream& stream, std::int64_t input, bool ended) {
    std::int32_t stage = 0;
    std::int64_t known = input;
    std::int64_t frames = std::numeric_limits<std::int64_t>::max();
    for (const OctaveStep& step : stream.run.steps) {
        for (; stage < step.level; ++stage) known = halving_outputs_determined(known, ended);
        frames = std::min(frames, frames_determined(known, step, ended));
    }
    return frames;
}

void check_usable(const CqtStream& stream) {
    if (stream.failed) {
        throw std::logic_error(
            "this stream stopped in the middle of an earlier push or finish and its state is lost; open a new stream");
    }
    if (stream.finished) throw std::logic_error("this stream is finished and takes no more samples");
}

void check_frames(std::int64_t expected, std::int64_t given) {
    if (expected != given) {
        throw std::logic_error("a result of " + std::to_string(given) + " frames was given for " +
                               std::to_string(expected));
    }
}

SignalWindow window_of(const StageWindow& stage, std::int64_t length) {
    if (stage.borrowed != nullptr) return SignalWindow{.held = stage.borrowed, .origin = 0, .length = length};
    return SignalWindow{.held = stage.held.data(), .origin = stage.origin, .length = length};
}

void append(StageWindow& stage, const float* samples, std::int64_t n) {
    const std::uint64_t before = stage.held.size();
    stage.held.resize(before + static_cast<std::uint64_t>(n));
    if (n > 0) std::memcpy(stage.held.data() + before, samples, static_cast<std::size_t>(n) * sizeof(float));
}

// Stage `s` + 1 receives every output of the halving of stage s that is now
// determined.
void halve_into_next(CqtStream& stream, std::size_t s, bool ended) {
    const StageWindow& input = stream.stages[s];
    StageWindow& output = stream.stages[s + 1];
    const std::int64_t first = output.known();
    const std::int64_t count = halving_outputs_determined(input.known(), ended) - first;
    if (count <= 0) return;
    const std::uint64_t before = output.held.size();
    output.held.resize(before + static_cast<std::uint64_t>(count));
    const std::uint32_t largest = decimate_range(window_of(input, input.known()), first, count,
                                                 output.held.data() + before, stream.run.settings);
    if (s == 0) stream.input_largest = std::max(stream.input_largest, largest);
}

// `count` frames from frames_returned on, of every step, into the result's
// columns from `column` on.
void write_frames(CqtStream& stream, std::int64_t count, float* out, std::int64_t frames, std::int64_t column) {
    if (count <= 0) return;
    if (!holds_banks(stream.run)) {
        take_banks(stream.run, stream.plans);
        lay_out_lone_rows(stream.run);
        if (stream.between_steps) stream.between_steps();
    }
    const std::size_t floats_per_value = stream.form == ResponseForm::Pairs ? 2 : 1;
    const ResponseTarget whole =
        result_target(stream.run, stream.form, out + floats_per_value * static_cast<std::size_t>(column),
                      static_cast<std::size_t>(frames), static_cast<std::int32_t>(count));
    const std::vector<OctaveStep>& steps = stream.run.steps;
    const auto window_at = [&stream](const OctaveStep& step) {
        const StageWindow& stage = stream.stages[static_cast<std::size_t>(step.level)];
        return window_of(stage, stage.known());
    };
    std::size_t group = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        // A push of one hop has one frame of each step: steps laid out together are summed one per lane, two
        // others of a size are transformed side by side (each counts as a step for between_steps).
        if (count == 1 && group < stream.run.lone_octaves.size() && stream.run.lone_octaves[group].first == s) {
            const LoneOctaves& octaves = stream.run.lone_octaves[group++];
            std::array<SignalWindow, 8> windows;
            for (std::size_t k = 0; k < octaves.count; ++k) windows[k] = window_at(steps[s + k]);
            run_lone_octaves(stream.run, octaves, std::span(windows.data(), octaves.count), stream.frames_returned,
                             whole);
            for (std::size_t k = 1; k < octaves.count; ++k) {
                if (stream.between_steps) stream.between_steps();
            }
            s += octaves.count - 1;
        } else if (count == 1 && s + 1 < steps.size() && steps[s + 1].n_fft == steps[s].n_fft) {
            run_two_steps(stream.run, steps[s], window_at(steps[s]), steps[s + 1], window_at(steps[s + 1]),
                          stream.frames_returned, whole);
            if (stream.between_steps) stream.between_steps();
            ++s;
        } else {
            run_step(stream.run, steps[s], window_at(steps[s]), stream.frames_returned, whole);
        }
        if (stream.between_steps) stream.between_steps();
    }
}

// The first sample of stage s that a later halving output or frame reads.
std::int64_t first_sample_needed(const CqtStream& stream, std::size_t s) {
    std::int64_t needed = std::numeric_limits<std::int64_t>::max();
    if (s + 1 < stream.stages.size()) needed = 2 * stream.stages[s + 1].known() - halving_reach;
    for (const OctaveStep& step : stream.run.steps) {
        if (static_cast<std::size_t>(step.level) != s) continue;
        needed = std::min(needed, stream.frames_returned * step.hop - step.n_fft / 2);
    }
    return std::max<std::int64_t>(needed, 0);
}

// Drops the samples no reader needs, once they are at least as many as the
// ones kept: each sample is then moved a bounded number of times on average.
void forget_consumed(StageWindow& stage, std::int64_t needed) {
    if (stage.borrowed != nullptr) return;
    const std::int64_t drop = std::min(needed, stage.known()) - stage.origin;
    const std::int64_t keep = static_cast<std::int64_t>(stage.held.size()) - drop;
    if (drop <= 0 || drop < keep) return;
    std::memmove(stage.held.data(), stage.held.data() + drop, static_cast<std::size_t>(keep) * sizeof(float));
    stage.held.resize(static_cast<std::uint64_t>(keep));
    stage.origin += drop;
}

// Halves every stage as far as its samples allow, then writes the frames
// that every octave has; returns the number written.  A segment's stream
// starts with frames_returned at its first frame, which its first blocks may
// not reach yet: it then writes none, rather than going back.
std::int64_t advance(CqtStream& stream, bool ended, float* out, std::int64_t frames, std::int64_t column) {
    for (std::size_t s = 0; s + 1 < stream.stages.size(); ++s) {
        halve_into_next(stream, s, ended);
        if (stream.between_steps) stream.between_steps();
    }
    const std::int64_t due = std::min(frames_for_input(stream, stream.stages[0].known(), ended), stream.frame_limit);
    const std::int64_t written = std::max<std::int64_t>(due - stream.frames_returned, 0);
    if (column + written > frames) throw std::logic_error("a stream's frames outran the result counted for them");
    write_frames(stream, written, out, frames, column);
    stream.frames_returned += written;
    if (!ended) {
        for (std::size_t s = 0; s < stream.stages.size(); ++s) {
            forget_consumed(stream.stages[s], first_sample_needed(stream, s));
        }
    }
    return written;
}

// Marks the stream failed unless the call it guards completes.
class FailureGuard {
public:
    explicit FailureGuard(CqtStream& stream) : stream_(stream) {}
    ~FailureGuard() {
        if (!completed_) stream_.failed = true;
    }
    FailureGuard(const FailureGuard&) = delete;
    FailureGuard& operator=(const FailureGuard&) = delete;
    void complete() { completed_ = true; }

private:
    CqtStream& stream_;
    bool completed_ = false;
};

// The frame workers' areas of the largest step's share of `frames`
// frames: steps run one after another, each on at most that many frames.
std::uint64_t frame_workers_bytes(const CqtStream& stream, std::int64_t frames) {
    std::uint64_t largest = 0;
    for (const OctaveStep& step : stream.run.steps) {
        const auto workers = static_cast<std::uint64_t>(frame_thread_count(frames, stream.run.settings.threads));
        largest = std::max(largest, multiply_bytes(frame_worker_bytes(step.n_fft), workers));
    }
    return largest;
}

// The frames of a push or finish, refused before anything is allocated when
// their results, the samples the stream takes in with them and the frame
// workers' areas exceed what the machine can give.
std::int64_t checked_frames(const CqtStream& stream, std::int64_t frames, std::int64_t samples) {
    const std::uint64_t taken_in = static_cast<std::uint64_t>(std::min(samples, chunk_samples)) * 2 * sizeof(float);
    const std::uint64_t results = multiply_bytes(static_cast<std::uint64_t>(frames), stream.result_bytes_per_frame);
    std::uint64_t bytes = add_bytes(add_bytes(results, taken_in), frame_workers_bytes(stream, frames));
    if (frames > 0 && !holds_banks(stream.run)) {
        // The banks the cache lacks, counted as the plans count them.
        for (const CqtPlan& plan : stream.plans) bytes = add_bytes(bytes, call_bytes(plan, 0));
    }
    // The refusal's text only when it may be needed: a steady push allocates nothing.
    if (bytes > unchecked_request_bytes) {
        require_memory(bytes, "a stream's " + std::to_string(frames) + " frames of " + std::to_string(samples) +
                                  " samples");
    }
    return frames;
}

}  // namespace

std::unique_ptr<CqtStream> open_cqt_stream(std::vector<CqtPlan> plans, ResponseForm form,
                                           std::uint64_t result_bytes_per_frame) {
    auto stream = std::make_unique<CqtStream>();
    stream->run = plan_octave_run(plans, false);
    stream->frame_work = frame_work_estimate(stream->run);
    for (const CqtPlan& plan : plans) stream->bank_work = add_bytes(stream->bank_work, plan.work_estimate);
    stream->plans = std::move(plans);
    stream->form = form;
    stream->result_bytes_per_frame = result_bytes_per_frame;
    stream->stages.resize(static_cast<std::size_t>(stream->run.levels));
    return stream;
}

StreamUse::StreamUse(CqtStream& stream) : stream_(stream) {
    if (stream_.in_use.test_and_set(std::memory_order_acquire)) {
        throw std::runtime_error(
            "this stream is being used by another thread; a stream takes one push or finish at a time");
    }
}

StreamUse::~StreamUse() { stream_.in_use.clear(std::memory_order_release); }

std::int64_t frames_after_push(const CqtStream& stream, std::int64_t n) {
    check_usable(stream);
    const std::int64_t input = stream.stages[0].known() + n;
    return checked_frames(stream, frames_for_input(stream, input, false) - stream.frames_returned, n);
}

std::int64_t frames_at_finish(const CqtStream& stream) {
    check_usable(stream);
    return checked_frames(stream, frames_for_input(stream, stream.stages[0].known(), true) - stream.frames_returned, 0);
}

void check_block(const CqtStream& stream, const float* samples, std::int64_t n) {
    if (!stream.sample_bound) return;
    const SampleCheck check{
        .name = "block", .sr = stream.plans.front().params.sr, .bound = *stream.sample_bound,
        .start = stream.stages.empty() ? 0 : stream.stages[0].known()};
    refuse_bad_samples(check, samples, n, cqt_kernels_for(stream.run.settings.path).largest_bits(samples, n));
}

void push_samples(CqtStream& stream, const float* samples, std::int64_t n, float* out, std::int64_t frames) {
    // The memory was checked by frames_after_push, which gave `frames`: the count alone is checked again.
    check_usable(stream);
    check_frames(frames_for_input(stream, stream.stages[0].known() + n, false) - stream.frames_returned, frames);
    FailureGuard guard(stream);
    std::int64_t column = 0;
    for (std::int64_t at = 0; at < n; at += chunk_samples) {
        append(stream.stages[0], samples + at, std::min(chunk_samples, n - at));
        column += advance(stream, false, out, frames, column);
    }
    guard.complete();
}

void finish_stream(CqtStream& stream, float* out, std::int64_t frames) {
    check_frames(frames_at_finish(stream), frames);
    FailureGuard guard(stream);
    advance(stream, true, out, frames, 0);
    stream.finished = true;
    stream.stages.clear();
    guard.complete();
}

std::uint64_t push_work_estimate(const CqtStream& stream, std::int64_t n, std::int64_t frames) {
    // Halvings: about 16 units per input sample, as for the whole signal.
    const std::uint64_t halvings = multiply_bytes(static_cast<std::uint64_t>(n), 16);
    const std::uint64_t work =
        add_bytes(halvings, multiply_bytes(static_cast<std::uint64_t>(frames), stream.frame_work));
    return frames > 0 && !holds_banks(stream.run) ? add_bytes(work, stream.bank_work) : work;
}

namespace {

// A whole signal's segments: blocks small enough that a block's levels stay
// in the second-level cache while it is halved and framed, large enough
// that a block's steps cost little besides their frames.  Segments are at
// least min_segment_frames frames, about four per thread so that a thread
// that starts late only takes what is left.
constexpr std::int64_t segment_block = std::int64_t{1} << 16;
constexpr std::int64_t min_segment_frames = 512;
constexpr std::int64_t segments_per_thread = 4;
constexpr std::int64_t min_segmented_samples = std::int64_t{1} << 18;

// How far before a frame's centre (in input samples) the samples it depends
// on begin: its window at its level, widened by every halving below it.
std::int64_t frame_reach(const OctaveRun& run) {
    std::int64_t reach = 0;
    for (const OctaveStep& step : run.steps) {
        const std::int64_t scale = std::int64_t{1} << step.level;
        reach = std::max(reach, scale * (step.n_fft / 2) + halving_reach * (scale - 1));
    }
    return reach;
}

// What one segment's stream holds at most.  A stage holds its share of a
// block (a block at stage 0, half of one at stage 1, ...) besides the
// samples its frames and the next halving still need, fewer than a frame's
// reach and a hop, and it drops what is read after every block; a buffer
// grows by half at a time.  So all stages hold under 1.5 (2 blocks + reach +
// a hop per stage) floats.
std::uint64_t segment_window_bytes(const OctaveRun& run) {
    const auto floats = static_cast<std::uint64_t>(2 * segment_block + frame_reach(run) + run.levels * run.hop);
    return floats * 3 / 2 * sizeof(float);
}

std::int32_t segment_threads(const OctaveRun& run) {
    return worker_thread_count(run.n_frames, min_segment_frames, run.settings.threads);
}

// The input samples first .. end - 1 that a segment's first halvings read,
// and the largest magnitude's bits among them.
struct SegmentScan {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::uint32_t largest = 0;
};

// Frames first_frame .. end_frame - 1 by a stream of its own, on the calling
// thread, fed from the hop boundary a frame's reach before first_frame (or
// from the start).  Frames before first_frame are never computed.
SegmentScan run_segment(const OctaveRun& run, const float* y, std::int64_t n, ResponseForm form, float* out,
                        std::int64_t first_frame, std::int64_t end_frame) {
    CqtStream stream;
    stream.run = run;
    stream.run.settings.threads = 1;
    stream.form = form;
    stream.stages.resize(static_cast<std::size_t>(run.levels));
    const std::int64_t hop = run.hop;
    const std::int64_t start = std::max<std::int64_t>(first_frame * hop - frame_reach(run), 0) / hop * hop;
    const std::int64_t base = start / hop;
    stream.frames_returned = first_frame - base;
    stream.frame_limit = end_frame - base;
    StageWindow& input = stream.stages[0];
    input.borrowed = y + start;
    while (stream.frames_returned < stream.frame_limit) {
        if (start + input.borrowed_known == n) {
            advance(stream, true, out, run.n_frames, base + stream.frames_returned);
            break;
        }
        input.borrowed_known += std::min(segment_block, n - (start + input.borrowed_known));
        advance(stream, false, out, run.n_frames, base + stream.frames_returned);
    }
    if (stream.frames_returned != stream.frame_limit) {
        throw std::logic_error("a segment of the signal gave " + std::to_string(stream.frames_returned + base) +
                               " frames where " + std::to_string(end_frame) + " were due");
    }
    // m outputs of a halving read every input sample up to 2 (m - 1) + halving_reach.
    const std::int64_t halved = stream.stages[1].known();
    const std::int64_t read = halved == 0 ? 0 : std::min(2 * (halved - 1) + halving_reach + 1, input.borrowed_known);
    return SegmentScan{.first = start, .end = start + read, .largest = stream.input_largest};
}

// The largest magnitude's bits of the n samples at y, given what the
// segments' halvings read.  A segment starts a hop or more before the last
// frame of the one before it, which its halvings have read past, so the
// segments leave no gap; should a change of their bounds leave one, the
// samples there are read here rather than left unchecked.
std::uint32_t largest_of_all(std::vector<SegmentScan> scans, const float* y, std::int64_t n) {
    std::sort(scans.begin(), scans.end(), [](const SegmentScan& a, const SegmentScan& b) { return a.first < b.first; });
    std::uint32_t largest = 0;
    std::int64_t covered = 0;
    for (const SegmentScan& scan : scans) {
        if (scan.first > covered) largest = largest_magnitude_bits(y + covered, scan.first - covered, largest);
        largest = std::max(largest, scan.largest);
        covered = std::max(covered, scan.end);
    }
    return largest_magnitude_bits(y + covered, std::max<std::int64_t>(n - covered, 0), largest);
}

}  // namespace

bool runs_in_segments(const OctaveRun& run, std::int64_t n) {
    if (run.levels < 2 || n < min_segmented_samples) return false;
    const std::uint64_t halvings = static_cast<std::uint64_t>(halved_length(n) + halved_length(halved_length(n)));
    return multiply_bytes(segment_window_bytes(run), static_cast<std::uint64_t>(segment_threads(run))) <=
           halvings * sizeof(float);
}

std::uint32_t run_in_segments(const OctaveRun& run, const float* y, std::int64_t n, ResponseForm form, float* out) {
    const std::int32_t threads = segment_threads(run);
    const std::int64_t segments =
        threads == 1 ? 1 : std::min<std::int64_t>(threads * segments_per_thread, run.n_frames / min_segment_frames);
    const auto frame_of = [&](std::int64_t segment) { return run.n_frames * segment / segments; };
    std::vector<SegmentScan> scans(static_cast<std::size_t>(segments));
    run_in_ranges(segments, threads, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t segment = first; segment < last; ++segment) {
            scans[static_cast<std::size_t>(segment)] =
                run_segment(run, y, n, form, out, frame_of(segment), frame_of(segment + 1));
        }
    });
    return largest_of_all(std::move(scans), y, n);
}

std::int64_t first_frame_delay(const OctaveRun& run) {
    // Frame 0 of a step s halvings down needs n_fft / 2 samples there; m
    // outputs of a halving need 2 (m - 1) + halving_reach + 1 inputs.
    std::int64_t delay = 0;
    for (const OctaveStep& step : run.steps) {
        std::int64_t needed = step.n_fft / 2;
        for (std::int64_t s = 0; s < step.level; ++s) needed = 2 * (needed - 1) + halving_reach + 1;
        delay = std::max(delay, needed);
    }
    return delay;
}

std::int64_t stream_latency(const OctaveRun& run) {
    // Just before frame t + 1 is due, t * hop + delay + hop - 1 samples are in.
    return first_frame_delay(run) + run.hop - 2;
}

}  // namespace zentrova
