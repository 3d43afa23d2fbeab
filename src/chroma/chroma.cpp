// Chroma folding: the magnitudes of a plan's transform, summed class by class
// into the result and normalised frame by frame, in single precision.
#include "chroma/chroma.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/aligned_buffer.hpp"
#include "common/interruption.hpp"
#include "cqt/cqt.hpp"

namespace zentrova {

namespace {

// The base-2 logarithm of 440 Hz, so that log2(fmin) minus it counts octaves from A4.
constexpr double log2_a440 = 8.78135971352466;
constexpr double one_twelfth = 0.08333333333333333;
// Frames peaking at or below this are not scaled; above it 1 / largest stays under about 1e20,
// well within a float's range.
constexpr float silence = 1e-20f;

// In C++ a % b takes the sign of a, so b is added and the remainder taken again: -1 with b = 12
// gives -1, then 11. b must be positive.
std::int32_t positive_rem(std::int64_t a, std::int32_t b) {
    return static_cast<std::int32_t>(((a % b) + b) % b);
}

// Scales every frame to a largest absolute value of 1; near-silent frames are
// left alone rather than blown up.  NaN never wins the comparison.
void normalise_frames(float* chroma, std::int32_t rows, std::size_t cols) {
    // The values of one frame lie `cols` floats apart, as the classes are rows, so each frame is
    // walked down its column twice: once for its peak, once to scale it.
    for (std::size_t t = 0; t < cols; ++t) {
        float largest = 0.0f;
        for (std::int32_t c = 0; c < rows; ++c) {
            const float value = std::fabs(chroma[static_cast<std::size_t>(c) * cols + t]);
            if (value > largest) largest = value;
        }
        if (largest > silence) {
            const float inverse = 1.0f / largest;
            for (std::int32_t c = 0; c < rows; ++c) chroma[static_cast<std::size_t>(c) * cols + t] *= inverse;
        }
    }
}

// The transform's refusal of bins past the Nyquist frequency, phrased in
// octaves.
[[noreturn]] void refuse_octaves_beyond_nyquist(const BeyondNyquist& refusal, std::int32_t bins_per_octave) {
    // Whole octaves only, rounded down: 30 bins that fit at 12 per octave make 2 octaves, while 11
    // make 0 and select the message about fmin.
    const std::int64_t octaves = refusal.bins_that_fit / bins_per_octave;
    throw BeyondNyquist(refusal.sr, refusal.top_freq, refusal.edge, refusal.bins_that_fit,
                        octaves >= 1 ? "n_octaves=" + std::to_string(octaves) + " is the most that fits"
                                     : "not one octave fits; lower fmin");
}

}  // namespace

std::int32_t chroma_class_offset(double fmin, std::int32_t n_chroma) {
    // The pitch on the MIDI scale, where A4 is 69 and every C is a multiple of 12: 55 Hz lies
    // three octaves lower, at 33.
    const double note = (std::log2(fmin) - log2_a440) * 12.0 + 69.0;
    const double within_octave = std::fmod(note, 12.0);
    // Semitones above C, rescaled to classes and rounded to the nearest: 55 Hz gives 9 with 12
    // classes and 18 with 24. The result may be n_chroma itself (11.6 rounds to 12) or negative
    // for notes below 0, so the remainder below is needed.
    const long offset = std::lround(within_octave * (n_chroma * one_twelfth));
    return positive_rem(offset, n_chroma);
}

std::uint64_t chroma_bytes_per_frame(std::int64_t n_bins, std::int32_t n_chroma) {
    // Both counts are widened before they are added; 84 bins and 12 classes take 96 floats, or 384
    // bytes.
    return (static_cast<std::uint64_t>(n_bins) + static_cast<std::uint64_t>(n_chroma)) * sizeof(float);
}

ChromaPlan plan_chroma(double sr, std::int32_t hop, std::int32_t bins_per_octave, std::int32_t n_octaves,
                       std::int32_t n_chroma, double fmin, const FilterShape& shape, std::size_t n,
                       const RunSettings& settings) {
    check_at_least("n_chroma", n_chroma, 1);
    // Keeps the bins per class in sum_classes at 1 or more, since it divides by that width.
    if (bins_per_octave < n_chroma) {
        refuse("bins_per_octave must be at least n_chroma=" + std::to_string(n_chroma) + ", got " +
               std::to_string(bins_per_octave));
    }
    check_at_least("n_octaves", n_octaves, 1);
    // Multiplied in 64 bits, so the product cannot overflow before the range check, which in turn
    // makes the narrowing cast to n_bins below lossless.
    const std::int64_t n_bins = std::int64_t{bins_per_octave} * n_octaves;
    if (n_bins < 2 || n_bins > std::int64_t{INT32_MAX}) {
        refuse("bins_per_octave * n_octaves must lie between 2 and " + std::to_string(INT32_MAX) + ", got " +
               std::to_string(bins_per_octave) + " * " + std::to_string(n_octaves) + " = " + std::to_string(n_bins));
    }
    ChromaPlan plan;
    try {
        plan.cqt = plan_cqt(CqtParams{.sr = sr,
                                      .hop = hop,
                                      .fmin = fmin,
                                      .n_bins = static_cast<std::int32_t>(n_bins),
                                      .bins_per_octave = bins_per_octave,
                                      .shape = shape},
                            n, chroma_bytes_per_frame(n_bins, n_chroma), settings);
    } catch (const BeyondNyquist& refusal) {
        // Does not return, so past the try block plan.cqt is always filled in.
        refuse_octaves_beyond_nyquist(refusal, bins_per_octave);
    }
    plan.n_chroma = n_chroma;
    plan.class_offset = chroma_class_offset(effective_fmin(fmin), n_chroma);
    return plan;
}

namespace {

// The class sums of every frame, unnormalised.
void sum_classes(const float* magnitudes, std::int32_t rows, std::int32_t cols, std::int32_t bins_per_octave,
                 std::int32_t n_chroma, std::int32_t class_offset, float* out) {
    // With 36 bins per octave and 12 classes the width is 3 and the shift 1: positions 35, 0 and 1
    // form group 0, and 2, 3 and 4 form group 1.
    const std::int32_t width = bins_per_octave / n_chroma;
    const std::int32_t shift = width / 2;
    const std::size_t n_cols = static_cast<std::size_t>(cols);
    // The rows are added onto `out`, whose earlier contents are unknown, and a class that receives
    // no row must still read as zero.
    std::fill_n(out, static_cast<std::size_t>(n_chroma) * n_cols, 0.0f);
    // Rows are visited once, in ascending order, so every class still sums its
    // rows from the lowest up.
    for (std::int32_t b = 0; b < rows; ++b) {
        // Runs of `width` octave positions, shifted down by `shift` so each
        // class is centred on its pitch; runs past n_chroma feed no class.
        if (b % 4096 == 0) throw_if_interrupted();
        const std::int32_t group = ((b % bins_per_octave + shift) % bins_per_octave) / width;
        // Happens when n_chroma does not divide the octave: 40 bins in 12 classes have width 3, so
        // positions 35 to 38 fall in groups 12 and 13 and are dropped.
        if (group >= n_chroma) continue;
        // Group 0 is centred on the lowest bin, so its class is class_offset and later groups wrap
        // round: group 4 from offset 9 lands in class 1.
        const std::int32_t c = positive_rem(std::int64_t{group} + class_offset, n_chroma);
        float* sum = out + static_cast<std::size_t>(c) * n_cols;
        const float* row = magnitudes + static_cast<std::size_t>(b) * n_cols;
        for (std::size_t t = 0; t < n_cols; ++t) sum[t] = row[t] + sum[t];
    }
}

}  // namespace

void fold_magnitudes(const float* magnitudes, std::int32_t rows, std::int32_t cols, std::int32_t bins_per_octave,
                     std::int32_t n_chroma, std::int32_t class_offset, float* out) {
    // Sums must be complete before scaling, because a frame's peak is taken over its finished
    // classes.
    sum_classes(magnitudes, rows, cols, bins_per_octave, n_chroma, class_offset, out);
    normalise_frames(out, n_chroma, static_cast<std::size_t>(cols));
}

SampleScan fold_chroma(const ChromaPlan& plan, const float* y, float* out, bool normalize) {
    // Holds every bin of every frame until folding is done, and is released on return or when a
    // step throws.
    AlignedFloatBuffer magnitudes(plan.cqt.result_elements());
    const SampleScan scan = compute_cqt_magnitude(plan.cqt, y, magnitudes.data());
    sum_classes(magnitudes.data(), plan.cqt.params.n_bins, plan.cqt.n_frames, plan.cqt.params.bins_per_octave,
                plan.n_chroma, plan.class_offset, out);
    if (normalize) normalise_frames(out, plan.n_chroma, static_cast<std::size_t>(plan.cqt.n_frames));
    return scan;
}

}  // namespace zentrova
