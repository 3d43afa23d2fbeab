// The plan of a harmonic transform: one transform per harmonic h of one
// signal, each with fmin the resolved fmin times h (the tuning folded in
// after the multiplication, as a single transform folds it) and every other
// parameter shared.  Harmonic i's rows are, bit for bit, the single
// transform of that fmin; the result keeps the frames every harmonic has
// (their counts differ only for signals shorter than a few hops).  The
// driver (cqt.hpp, compute_transforms) runs the plans over one halving
// pyramid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cqt/schedule.hpp"

namespace zentrova {

struct HarmonicPlan {
    std::vector<double> harmonics;  // as given
    std::vector<CqtPlan> plans;     // one per harmonic, in the same order
    std::int32_t n_frames = 0;      // the fewest of the plans'
    std::uint64_t work_estimate = 0;  // of the whole call, at most that of the separate transforms

    std::int32_t rows() const { return static_cast<std::int32_t>(plans.size()) * plans.front().params.n_bins; }
    std::uint64_t result_elements() const {
        return static_cast<std::uint64_t>(rows()) * static_cast<std::uint64_t>(n_frames);
    }
};

// The plan of the harmonic transform of `n` samples with `params` (fmin as
// given, <= 0 selecting the default), the caller keeping bytes_per_value
// bytes per value of the result.  Throws std::invalid_argument for no
// harmonic, a harmonic that is not a finite number above 0, a repeated one,
// more than 2^31 - 1 rows in all, and whatever plan_cqt refuses for any
// harmonic (a band edge past sr / 2 with a message that starts with
// "harmonic H: "); MemoryRefusal, before the result or any bank is
// allocated, when all harmonics' banks, buffers and the result exceed what
// the machine can give.
HarmonicPlan plan_harmonics(const CqtParams& params, std::span<const double> harmonics, std::size_t n,
                            std::uint64_t bytes_per_value, const RunSettings& settings);

}  // namespace zentrova
