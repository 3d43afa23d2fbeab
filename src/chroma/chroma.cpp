#include "chroma/chroma.hpp"

namespace zentrova {

std::int32_t chroma_class_offset(double /*fmin*/, std::int32_t /*n_chroma*/) { return 0; }

// Placeholder until the folding lands: the right shape, all zeros.
FloatMatrix fold_chroma(const float* y, std::size_t n, double sr, std::int32_t hop,
                        std::int32_t bins_per_octave, std::int32_t n_octaves, std::int32_t n_chroma,
                        double fmin) {
    CqtParams params;
    params.sr = sr;
    params.hop = hop;
    params.fmin = effective_fmin(fmin);
    params.n_bins = bins_per_octave * n_octaves;
    params.bins_per_octave = bins_per_octave;
    const FloatMatrix magnitudes = compute_cqt_magnitude(y, n, params);
    FloatMatrix out;
    out.rows = n_chroma;
    out.cols = magnitudes.cols;
    out.data.assign(static_cast<std::size_t>(n_chroma) * static_cast<std::size_t>(out.cols), 0.0f);
    return out;
}

}  // namespace zentrova
