// The octave runner's steps: the plans' octaves grouped by level, hop and
// bank size, and the whole-signal run from the input down the pyramid.
#include "cqt/octave_runner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "common/aligned_buffer.hpp"
#include "common/memory.hpp"
#include "cqt/decimate.hpp"

namespace zentrova {

namespace {

// The step of this level, hop and size, made at the end when there is none.
OctaveStep& step_for(std::vector<OctaveStep>& steps, std::int32_t level, std::int32_t hop, std::int32_t n_fft) {
    // The search is linear and keyed on level, hop and n_fft together. The reference returned may
    // point at an element of a growing vector, so the caller must finish with it before the next
    // call, whose emplace_back can move every step.
    for (OctaveStep& step : steps) {
        if (step.level == level && step.hop == hop && step.n_fft == n_fft) return step;
    }
    return steps.emplace_back(OctaveStep{.level = level, .hop = hop, .n_fft = n_fft, .banks = {}});
}

// Halvings write into two aligned buffers by turns, so that a halving never
// reads the buffer it writes.
struct Decimator {
    // A returned span stays valid through the next halving, which reads it, and is overwritten by
    // the one after: level 1 lies in turns[0], level 2 in turns[1], and level 3 replaces level 1.
    AlignedFloatBuffer turns[2];
    int next = 0;
    std::optional<std::uint32_t> input_largest;  // of the input's samples, once the first halving read them all

    // Halves `signal` and returns the new signal (pointing into a turn buffer).
    std::span<const float> halve(std::span<const float> signal, const RunSettings& settings) {
        AlignedFloatBuffer& out = turns[next];
        next = 1 - next;
        // The narrowing to int32 loses nothing for a planned signal, since plan_cqt refuses more
        // than 2^31 - 1 samples.
        const std::uint32_t largest =
            decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), out, settings);
        // Later halvings report the largest magnitude of an already halved signal, so only the
        // first one's answer describes the input.
        if (!input_largest) input_largest = largest;
        return {out.data(), static_cast<std::size_t>(out.size())};
    }
};

}  // namespace

OctaveRun plan_octave_run(std::span<const CqtPlan> plans, bool take_now) {
    OctaveRun run;
    run.settings = plans.front().settings;
    run.hop = plans.front().params.hop;
    run.n_frames = plans.front().n_frames;
    for (std::size_t p = 0; p < plans.size(); ++p) {
        const CqtPlan& plan = plans[p];
        for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
            const OctavePlan& octave = plan.octaves[j];
            // run.rows still counts only the plans before this one here, which makes it the offset
            // of this plan's rows. With two plans of 84 bins, the second plan's octave of bins 72
            // to 83 starts at row 84 + 72 = 156. Adding n_bins any earlier would shift the plan's
            // own octaves.
            step_for(run.steps, octave.level, octave.hop, octave.n_fft)
                .banks.push_back(StepBank{.bank = take_now ? octave_bank(plan, octave) : nullptr,
                                          .row = run.rows + octave.bin_lo,
                                          .rows = octave.bin_hi - octave.bin_lo,
                                          .plan = static_cast<std::int32_t>(p),
                                          .octave = static_cast<std::int32_t>(j)});
            run.levels = std::max(run.levels, octave.level + 1);
        }
        run.rows += plan.params.n_bins;
        run.row_scales.insert(run.row_scales.end(), plan.row_scales.begin(), plan.row_scales.end());
        run.n_frames = std::min(run.n_frames, plan.n_frames);
    }
    // A later plan may append a shallow step behind deeper ones, but run_octaves walks the steps
    // once, level by level, and would stop at a step out of order. The sort has to be stable to
    // keep plan order within a level. LoneOctaves holds indices into this order, so steps must not
    // move once groups are made.
    std::stable_sort(run.steps.begin(), run.steps.end(),
                     [](const OctaveStep& a, const OctaveStep& b) { return a.level < b.level; });
    run.banks_held = take_now || run.steps.empty();
    return run;
}

// StepBank's plan and octave indices find each bank again, so the plans must come in the order
// plan_octave_run saw them. Banks already held are skipped; if taking one throws, banks_held stays
// false and a repeated call carries on with those still null.
void take_banks(OctaveRun& run, std::span<const CqtPlan> plans) {
    for (OctaveStep& step : run.steps) {
        for (StepBank& bank : step.banks) {
            if (bank.bank != nullptr) continue;
            const CqtPlan& plan = plans[static_cast<std::size_t>(bank.plan)];
            bank.bank = octave_bank(plan, plan.octaves[static_cast<std::size_t>(bank.octave)]);
        }
    }
    run.banks_held = true;
}

bool holds_banks(const OctaveRun& run) { return run.banks_held; }

namespace {

// The bank of a step of one bank, or null.
const SparseFilterBank* lone_bank(const OctaveStep& step) {
    return step.banks.size() == 1 ? step.banks.front().bank.get() : nullptr;
}

}  // namespace

// Banks not yet taken are passed over and cannot join a group, so the banks should be taken first.
// Repeated calls keep the layouts and groups already made.
void lay_out_lone_rows(OctaveRun& run) {
    for (OctaveStep& step : run.steps) {
        for (StepBank& bank : step.banks) {
            if (bank.bank != nullptr && bank.lone_rows == nullptr) {
                bank.lone_rows = std::make_shared<const RowLanes>(lay_out_rows(*bank.bank, run.settings));
            }
        }
    }
    if (!run.lone_octaves.empty()) return;
    const auto lanes = static_cast<std::size_t>(frame_lanes(run.settings));
    for (std::size_t first = 0; first < run.steps.size();) {
        std::vector<const SparseFilterBank*> banks;
        const SparseFilterBank* lead = lone_bank(run.steps[first]);
        // Grows a run of consecutive steps from `first`, comparing each with the lead, until one
        // differs or the lanes are full. With 8 lanes and ten matching steps, the groups are steps
        // 0 to 7 and 8 to 9.
        while (lead != nullptr && first + banks.size() < run.steps.size() && banks.size() < lanes) {
            const SparseFilterBank* next = lone_bank(run.steps[first + banks.size()]);
            if (next == nullptr || !same_row_bins(*lead, *next)) break;
            banks.push_back(next);
        }
        // A lone step has nothing to share lanes with. Advancing by one also keeps the loop moving
        // when the lead is null and `banks` is empty.
        if (banks.size() < 2) {
            ++first;
            continue;
        }
        run.lone_octaves.push_back(LoneOctaves{
            .first = first, .count = banks.size(),
            .laid = std::make_shared<const OctaveLanes>(lay_out_octaves(banks, run.settings))});
        first += banks.size();
    }
}

std::uint64_t frame_work_estimate(const OctaveRun& run) {
    // A frame's transform once per step, its sparse products once per bank.
    std::uint64_t work = 0;
    for (const OctaveStep& step : run.steps) {
        const auto n_fft = static_cast<std::uint64_t>(step.n_fft);
        // For n_fft = 1024 bit_width gives 11, so the transform counts 11264; a bank of 12 rows
        // adds 12 * 32 = 384. Plans sharing a step pay for its transform once.
        work = add_bytes(work, n_fft * static_cast<std::uint64_t>(std::bit_width(n_fft)));
        for (const StepBank& bank : step.banks) {
            work = add_bytes(work, static_cast<std::uint64_t>(bank.rows) * 32);
        }
    }
    return work;
}

ResponseTarget result_target(const OctaveRun& run, ResponseForm form, float* values, std::size_t stride,
                             std::int32_t frames) {
    // The target borrows the run's scales, so the run must outlive it and keep row_scales
    // unchanged.
    return ResponseTarget{
        .form = form, .values = values, .stride = stride, .frames = frames, .row_scales = run.row_scales.data()};
}

namespace {

std::span<const BankTarget> bank_targets(const OctaveStep& step, const ResponseTarget& whole,
                                         std::vector<BankTarget>& banks) {
    // Clearing keeps the capacity for reuse. The returned span views `banks` and holds until the
    // next fill, while the run goes on owning the filter banks behind the raw pointers.
    banks.clear();
    for (const StepBank& bank : step.banks) {
        banks.push_back(BankTarget{
            .bank = bank.bank.get(), .target = rows_from(whole, bank.row), .lone_rows = bank.lone_rows.get()});
    }
    return banks;
}

}  // namespace

void run_step(const OctaveRun& run, const OctaveStep& step, const SignalWindow& signal, std::int64_t first_frame,
              const ResponseTarget& whole) {
    // Kept by the calling thread from one step to the next: a stream's steady
    // pushes allocate nothing.
    thread_local std::vector<BankTarget> banks;
    write_frame_range(signal, step.hop, first_frame, bank_targets(step, whole, banks), run.settings);
}

void run_two_steps(const OctaveRun& run, const OctaveStep& a, const SignalWindow& signal_a, const OctaveStep& b,
                   const SignalWindow& signal_b, std::int64_t frame, const ResponseTarget& whole) {
    // Both spans are read in one call, so each step needs its own vector; a shared one would be
    // refilled under the first span.
    thread_local std::vector<BankTarget> banks[2];
    write_two_lone_frames(LoneFrame{.signal = signal_a, .hop = a.hop, .frame = frame,
                                    .banks = bank_targets(a, whole, banks[0])},
                          LoneFrame{.signal = signal_b, .hop = b.hop, .frame = frame,
                                    .banks = bank_targets(b, whole, banks[1])},
                          run.settings);
}

void run_lone_octaves(const OctaveRun& run, const LoneOctaves& group, std::span<const SignalWindow> signals,
                      std::int64_t frame, const ResponseTarget& whole) {
    // A step of the group has one bank; a group has at most eight steps (the widest vector's lanes).
    std::array<BankTarget, 8> banks;
    std::array<LoneFrame, 8> frames;
    // `signals` counts from the group's start and steps from the run's: for a group with first =
    // 3, signals[0] belongs to step 3. The same order was used to build `laid`, so k must mean the
    // same step in both.
    for (std::size_t k = 0; k < group.count; ++k) {
        const OctaveStep& step = run.steps[group.first + k];
        const StepBank& bank = step.banks.front();
        banks[k] = BankTarget{
            .bank = bank.bank.get(), .target = rows_from(whole, bank.row), .lone_rows = bank.lone_rows.get()};
        frames[k] = LoneFrame{.signal = signals[k], .hop = step.hop, .frame = frame, .banks = std::span(&banks[k], 1)};
    }
    write_lone_octaves(std::span(frames.data(), group.count), *group.laid, run.settings);
}

// The run must hold its banks already, as the steps pass on their raw pointers without taking any.
std::optional<std::uint32_t> run_octaves(const OctaveRun& run, const float* y, std::size_t n, ResponseForm form,
                                         float* out) {
    const ResponseTarget whole =
        result_target(run, form, out, static_cast<std::size_t>(run.n_frames), run.n_frames);
    Decimator decimator;
    std::span<const float> signal(y, n);
    // The iterator only moves forward. Levels without steps are still halved through: with steps
    // at levels 2 and 3 alone, levels is 4, the inner loop does nothing at 0 and 1, and three
    // halvings run in all.
    auto step = run.steps.begin();
    for (std::int32_t level = 0; level < run.levels; ++level) {
        if (level > 0) signal = decimator.halve(signal, run.settings);
        const SignalWindow window{
            .held = signal.data(), .origin = 0, .length = static_cast<std::int64_t>(signal.size())};
        for (; step != run.steps.end() && step->level == level; ++step) run_step(run, *step, window, 0, whole);
    }
    return decimator.input_largest;
}

}  // namespace zentrova
