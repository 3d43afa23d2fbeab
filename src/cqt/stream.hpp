// The streaming transform: a signal pushed in blocks of any size gives its
// frames as soon as every octave has them, and everything a stream returns,
// put side by side, is bit for bit the whole-signal transform (cqt.hpp) of
// everything pushed.  A stream keeps, per stage of halving, only the samples
// that the next halving outputs and the next frames of its octaves still
// read, so its memory does not grow with the length of the input.  It runs
// the same octave runner as the whole-signal transforms (octave_runner.hpp)
// and the same halving kernel (decimate_range) on the same samples;
// finish_stream ends the signal as the whole-signal transform does, with the
// same zeros and frame count.  A stream of several plans (a harmonic
// transform) is the same stream with more octave steps.  Long whole
// signals are computed by streams too, in segments (run_in_segments).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/aligned_buffer.hpp"
#include "cqt/frame_response.hpp"
#include "cqt/octave_runner.hpp"
#include "cqt/schedule.hpp"

namespace zentrova {

// The samples origin .. origin + held.size() - 1 of one stage's signal: all
// it has received that the stage's readers may still need.  The input stage
// of a whole signal's segment holds none: it reads the caller's samples
// where they are (stage sample i at borrowed[i]), borrowed_known of them so
// far, instead of copying each block in.
struct StageWindow {
    AlignedFloatBuffer held;
    std::int64_t origin = 0;
    const float* borrowed = nullptr;
    std::int64_t borrowed_known = 0;

    std::int64_t known() const {
        return borrowed != nullptr ? borrowed_known : origin + static_cast<std::int64_t>(held.size());
    }
};

// Called between the steps of a push or finish (after each halving and each
// octave's frames); it may throw to abandon the call, which leaves the
// stream failed, as any exception out of a push or finish does (Interrupted
// from the kernels' own checks included).
using StepCheck = std::function<void()>;

struct CqtStream {
    // Planned for an empty signal: their lengths and frame counts are not
    // used; their settings, read when the stream opened, are the stream's.
    std::vector<CqtPlan> plans;
    // The plans' octave steps.  Their banks are taken when the first frames
    // are due, not when the stream opens: a frame needs a latency's worth of
    // samples first, so a stream costs nothing of its banks before its
    // signal has reached them.  Once taken they are held for the stream's life,
    // with their rows laid out for lone frames (lay_out_lone_rows).
    OctaveRun run;
    std::uint64_t bank_work = 0;  // the work_estimate of taking the banks (schedule.hpp) while the run holds none
    std::uint64_t frame_work = 0;  // frame_work_estimate of the run, counted once when the stream opens
    ResponseForm form = ResponseForm::Pairs;
    std::uint64_t result_bytes_per_frame = 0;  // what the caller keeps per frame, counted before each call
    std::vector<StageWindow> stages;  // stage s is the run's level s: the input halved s times
    // Atomic so that other threads may read it while a push runs.
    std::atomic<std::int64_t> frames_returned{0};
    // The frames are written up to here and no further (a segment of a whole
    // signal: see run_in_segments).
    std::int64_t frame_limit = std::numeric_limits<std::int64_t>::max();
    bool finished = false;
    bool failed = false;  // a push or finish stopped midway: the state is lost
    // Set: each push refuses a block of NaN, infinity or samples above this
    // (check_block), before taking any of it.
    std::optional<float> sample_bound;
    std::uint32_t input_largest = 0;  // the largest magnitude's bits of the input samples stage 0's halvings read
    StepCheck between_steps;  // none unless set
    std::atomic_flag in_use;  // held by the one call using the stream

    CqtStream() = default;
    CqtStream(const CqtStream&) = delete;
    CqtStream& operator=(const CqtStream&) = delete;
};

// A harmonic transform's stream: one stream of every harmonic's octaves
// (open_cqt_stream of the harmonics' plans), whose rows are the harmonics'
// rows one after another.
struct HcqtStream {
    std::unique_ptr<CqtStream> rows;
    std::int32_t n_harmonics = 0;
    std::int32_t n_bins = 0;
};

// A stream for plans (made by plan_cqt for any length, as for
// compute_transforms: at least one, rows one plan after another), its banks
// taken from the cache by the first push or finish that has frames.  Pairs
// give complex values, Magnitudes their magnitudes; the caller keeps
// result_bytes_per_frame bytes of results per frame.
std::unique_ptr<CqtStream> open_cqt_stream(std::vector<CqtPlan> plans, ResponseForm form,
                                           std::uint64_t result_bytes_per_frame);

// Held by whoever pushes into or finishes a stream, from counting the frames
// to the end of the push, so that a second caller at the same time gets
// std::runtime_error instead of a corrupted state.
class StreamUse {
public:
    explicit StreamUse(CqtStream& stream);
    ~StreamUse();
    StreamUse(const StreamUse&) = delete;
    StreamUse& operator=(const StreamUse&) = delete;

private:
    CqtStream& stream_;
};

// The frames a push of n samples will return, or that finish will return.
// Throw std::logic_error for a finished or failed stream and MemoryRefusal
// when the results, the samples taken in, the frame workers' areas and the
// banks still to be taken are more than the machine can give.
std::int64_t frames_after_push(const CqtStream& stream, std::int64_t n);
std::int64_t frames_at_finish(const CqtStream& stream);

// Throws SampleRefusal (sample_check.hpp) when the stream has a
// sample_bound and the n samples a push would take break it, before the
// push: the stream is left as it was.
void check_block(const CqtStream& stream, const float* samples, std::int64_t n);

// Pushes n samples and writes the frames they complete into `out`: run.rows
// rows of `frames` columns (pairs or magnitudes as the stream's form), where
// `frames` is what frames_after_push said.
void push_samples(CqtStream& stream, const float* samples, std::int64_t n, float* out, std::int64_t frames);

// Ends the signal: the remaining frames into `out` (frames_at_finish of
// them, laid out as for push_samples); the stream takes no more samples.
void finish_stream(CqtStream& stream, float* out, std::int64_t frames);

// The work_estimate (schedule.hpp) of a push of n samples that completes
// `frames` frames.
std::uint64_t push_work_estimate(const CqtStream& stream, std::int64_t n, std::int64_t frames);

// The most input samples by which the centre of the newest frame returned
// trails the newest sample pushed, for streams of this run: a frame t is
// returned once t * hop + first_frame_delay(run) samples are in.
std::int64_t stream_latency(const OctaveRun& run);
std::int64_t first_frame_delay(const OctaveRun& run);

// Whether run_in_segments takes the n samples of a run: a long signal that
// is halved, when the segments' windows take no more memory than
// run_octaves's halvings (which the call's memory check counts).
// run_in_segments returns the largest magnitude's bits (sample_check.hpp)
// of the n samples, every one of which it reads.
bool runs_in_segments(const OctaveRun& run, std::int64_t n);

// What run_octaves writes, computed instead in segments of frames, each by a
// stream (on one thread) fed the signal block by block from a little before
// its first frame: each block is halved and framed while it is in the
// cache, where run_octaves reads every level from memory twice.  A stream
// that starts on a hop boundary at least a frame's reach before a frame
// computes that frame from the same samples as the whole signal, so the
// bits are run_octaves's.  The segments are shared among the run's threads
// and need no joins but the last.
std::uint32_t run_in_segments(const OctaveRun& run, const float* y, std::int64_t n, ResponseForm form, float* out);

}  // namespace zentrova
