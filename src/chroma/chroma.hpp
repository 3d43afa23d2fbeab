// Chromagrams: constant-Q magnitudes over whole octaves folded into n_chroma
// pitch classes (class 0 is C), each frame scaled to a largest value of 1
// (frames whose largest value is at most 1e-20 are left as they are).  A
// chroma plan is the transform's plan plus the class layout; folding writes
// straight into the caller's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cqt/cqt.hpp"
#include "cqt/schedule.hpp"

namespace zentrova {

struct ChromaPlan {
    CqtPlan cqt;  // bins_per_octave * n_octaves bins from fmin
    std::int32_t n_chroma = 0;
    std::int32_t class_offset = 0;  // the class of the lowest bin

    std::uint64_t result_elements() const {
        return static_cast<std::uint64_t>(n_chroma) * static_cast<std::uint64_t>(cqt.n_frames);
    }
};

// The bytes a chromagram keeps per frame: its magnitudes until they are
// folded, and its classes.
std::uint64_t chroma_bytes_per_frame(std::int64_t n_bins, std::int32_t n_chroma);

// Throws std::invalid_argument for n_chroma < 1, bins_per_octave < n_chroma,
// n_octaves < 1, a bin count outside 2 .. 2^31 - 1, octaves reaching past
// the Nyquist frequency (naming the most n_octaves that fit), and whatever
// plan_cqt refuses.  The classes are those of the untuned fmin: a tuning moves
// the bins by less than half a bin, never into another class.
ChromaPlan plan_chroma(double sr, std::int32_t hop, std::int32_t bins_per_octave, std::int32_t n_octaves,
                       std::int32_t n_chroma, double fmin, const FilterShape& shape, std::size_t n,
                       const RunSettings& settings);

// The chromagram of the plan's n samples at y: n_chroma x n_frames,
// row-major, into `out` (plan.result_elements() values, every one written).
// With `normalize` false each frame keeps its class sums as they are before
// the scaling to a largest value of 1.  Returns what compute_cqt_magnitude
// learnt of the samples.
SampleScan fold_chroma(const ChromaPlan& plan, const float* y, float* out, bool normalize = true);

// The folding and normalisation alone, of `rows` x `cols` magnitudes whose
// row k is the bin at fmin * 2^(k / bins_per_octave), into n_chroma x cols.
void fold_magnitudes(const float* magnitudes, std::int32_t rows, std::int32_t cols, std::int32_t bins_per_octave,
                     std::int32_t n_chroma, std::int32_t class_offset, float* out);

// The class of the lowest bin, in [0, n_chroma).
std::int32_t chroma_class_offset(double fmin, std::int32_t n_chroma);

}  // namespace zentrova
