// The octave runner: how the octaves of one or several transforms (plans of
// one signal, rate, hop and settings) run over one halving pyramid.  Level s
// of the pyramid is the input halved s times, the same signal whatever a
// plan's fmin.  Each plan's octaves become frame steps on the level their
// plan puts them at; octaves of different plans on one level with the same
// hop and bank size read the same frames, so they are one step whose frames
// are transformed once and multiplied by each of its banks.  The rows of
// plan p follow those of the plans before it.  The whole-signal transforms
// and the streams run their octaves from here alone, so that a new kind of
// bank or of output is added here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/run_settings.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "cqt/schedule.hpp"
#include "cqt/signal_window.hpp"

namespace zentrova {

// One octave of one plan: its bank (null until taken), the result row of
// the bank's first row, its rows, and where the plans hold it.
struct StepBank {
    std::shared_ptr<const SparseFilterBank> bank;
    std::shared_ptr<const RowLanes> lone_rows = nullptr;  // null unless lay_out_lone_rows made it
    std::int32_t row = 0;
    std::int32_t rows = 0;
    std::int32_t plan = 0;    // index in the plans of the run
    std::int32_t octave = 0;  // index in that plan's octaves
};

// The frames of one level at one hop and bank size, and every bank that
// reads them, in plan order.
struct OctaveStep {
    std::int32_t level = 0;  // halvings of the input
    std::int32_t hop = 0;    // samples at that level
    std::int32_t n_fft = 0;
    std::vector<StepBank> banks;
};

// Steps first .. first + count - 1, of one bank each, one size and rows
// that read the same bins: their lone frames are summed one step per
// vector lane (OctaveLanes).
struct LoneOctaves {
    std::size_t first = 0;
    std::size_t count = 0;
    std::shared_ptr<const OctaveLanes> laid;
};

struct OctaveRun {
    std::vector<OctaveStep> steps;  // shallowest level first; within a level, as the plans list them
    std::int32_t levels = 1;  // the input and its halvings down to the deepest step's level
    std::int32_t rows = 0;  // of all plans
    std::int32_t hop = 0;   // of the input
    std::int32_t n_frames = 0;  // the fewest of any plan: the frames every plan has
    std::vector<float> row_scales;  // one per row
    RunSettings settings;  // the first plan's
    bool banks_held = false;  // every step's banks taken (holds_banks): asked on every push of a stream
    std::vector<LoneOctaves> lone_octaves;  // in step order; made by lay_out_lone_rows
};

// The run of `plans` (at least one; planned for one signal, sr, hop and
// settings, e.g. with different fmin), their banks taken from the cache now
// and held by the run, or left to take_banks when `take_now` is false.
OctaveRun plan_octave_run(std::span<const CqtPlan> plans, bool take_now = true);

// Takes the banks of the run's octaves it does not hold yet from the cache
// (building those it lacks); `plans` are the run's own.
void take_banks(OctaveRun& run, std::span<const CqtPlan> plans);
bool holds_banks(const OctaveRun& run);

// Lays out the rows of every bank the run holds for lone frames (RowLanes),
// and the neighbouring steps that can share the lanes (LoneOctaves), as a
// stream's pushes of one hop compute them.
void lay_out_lone_rows(OctaveRun& run);

// The work_estimate (schedule.hpp) of one frame of every step.
std::uint64_t frame_work_estimate(const OctaveRun& run);

// A result of the run's rows and `stride` columns at `values`, in `form`,
// whose frames (columns) 0 .. frames - 1 are to be written.
ResponseTarget result_target(const OctaveRun& run, ResponseForm form, float* values, std::size_t stride,
                             std::int32_t frames);

// Frames first_frame .. first_frame + whole.frames - 1 of every bank of the
// step, from `signal` (the step's level), into their rows of `whole`.
void run_step(const OctaveRun& run, const OctaveStep& step, const SignalWindow& signal, std::int64_t first_frame,
              const ResponseTarget& whole);

// run_step of two steps of one bank size for a target of one frame, whose
// frames may be transformed side by side (write_two_lone_frames).
void run_two_steps(const OctaveRun& run, const OctaveStep& a, const SignalWindow& signal_a, const OctaveStep& b,
                   const SignalWindow& signal_b, std::int64_t frame, const ResponseTarget& whole);

// run_step of the group's steps for a target of one frame, the step's
// signals in `signals`, summed one step per lane (write_lone_octaves).
void run_lone_octaves(const OctaveRun& run, const LoneOctaves& group, std::span<const SignalWindow> signals,
                      std::int64_t frame, const ResponseTarget& whole);

// The first run.n_frames frames of every row for the n samples at y, into
// `out` (run.rows x run.n_frames values of `form`, row-major, every one
// written).  The signal is halved level by level, each level once.  Returns
// the largest magnitude's bits (sample_check.hpp) of the n samples when a
// halving read them all (the run has more than one level), none otherwise.
std::optional<std::uint32_t> run_octaves(const OctaveRun& run, const float* y, std::size_t n, ResponseForm form,
                                         float* out);

}  // namespace zentrova
