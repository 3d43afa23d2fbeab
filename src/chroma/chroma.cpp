#include "chroma/chroma.hpp"

#include <cmath>
#include <cstdlib>

namespace zentrova {

namespace {

constexpr double log2_a440 = 8.78135971352466;
constexpr double one_twelfth = 0.08333333333333333;
constexpr float silence = 1e-20f;

std::int32_t positive_rem(std::int64_t a, std::int32_t b) {
    return static_cast<std::int32_t>(((a % b) + b) % b);
}

// Scales every frame to a largest absolute value of 1; near-silent frames are
// left alone rather than blown up.  NaN never wins the comparison.
void normalise_frames(FloatMatrix& chroma) {
    const std::size_t cols = static_cast<std::size_t>(chroma.cols);
    for (std::size_t t = 0; t < cols; ++t) {
        float largest = 0.0f;
        for (std::int32_t c = 0; c < chroma.rows; ++c) {
            const float value = std::fabs(chroma.data[static_cast<std::size_t>(c) * cols + t]);
            if (value > largest) largest = value;
        }
        if (largest > silence) {
            const float inverse = 1.0f / largest;
            for (std::int32_t c = 0; c < chroma.rows; ++c) chroma.data[static_cast<std::size_t>(c) * cols + t] *= inverse;
        }
    }
}

}  // namespace

std::int32_t chroma_class_offset(double fmin, std::int32_t n_chroma) {
    const double note = (std::log2(fmin) - log2_a440) * 12.0 + 69.0;
    const double within_octave = std::fmod(note, 12.0);
    const long offset = std::lround(within_octave * (n_chroma * one_twelfth));
    return positive_rem(offset, n_chroma);
}

FloatMatrix fold_magnitudes(const FloatMatrix& magnitudes, std::int32_t bins_per_octave, std::int32_t n_chroma,
                            double fmin) {
    const std::int32_t width = bins_per_octave / n_chroma;
    const std::int32_t shift = width / 2;
    const std::int32_t offset = chroma_class_offset(effective_fmin(fmin), n_chroma);
    const std::size_t cols = static_cast<std::size_t>(magnitudes.cols);

    FloatMatrix chroma;
    chroma.rows = n_chroma;
    chroma.cols = magnitudes.cols;
    chroma.data.assign(static_cast<std::size_t>(n_chroma) * cols, 0.0f);
    // Rows are visited once, in ascending order, so every class still sums its
    // rows from the lowest up.
    for (std::int32_t b = 0; b < magnitudes.rows; ++b) {
        // Runs of `width` octave positions, shifted down by `shift` so each
        // class is centred on its pitch; runs past n_chroma feed no class.
        const std::int32_t group = ((b % bins_per_octave + shift) % bins_per_octave) / width;
        if (group >= n_chroma) continue;
        const std::int32_t c = positive_rem(std::int64_t{group} + offset, n_chroma);
        float* out = chroma.data.data() + static_cast<std::size_t>(c) * cols;
        const float* row = magnitudes.data.data() + static_cast<std::size_t>(b) * cols;
        for (std::size_t t = 0; t < cols; ++t) out[t] = row[t] + out[t];
    }
    normalise_frames(chroma);
    return chroma;
}

FloatMatrix fold_chroma(const float* y, std::size_t n, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                        std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    const CqtParams params{.sr = sr,
                           .hop = hop,
                           .fmin = effective_fmin(fmin),
                           .n_bins = bins_per_octave * n_octaves,
                           .bins_per_octave = bins_per_octave};
    return fold_magnitudes(compute_cqt_magnitude(y, n, params), bins_per_octave, n_chroma, params.fmin);
}

}  // namespace zentrova
