// Chroma streams: each push's magnitudes into a buffer of that push's frames
// (the stream's own, kept between pushes, unless the push is a large one),
// then folded into the caller's result.
#include "chroma/chroma_stream.hpp"

#include <limits>
#include <stdexcept>

#include "common/aligned_buffer.hpp"

namespace zentrova {

namespace {

// fold_magnitudes counts its columns in 32 bits.
std::int32_t fold_columns(std::int64_t frames) {
    if (frames > std::numeric_limits<std::int32_t>::max()) {
        throw std::length_error("a push may complete at most 2**31 - 1 chroma frames; push shorter blocks");
    }
    return static_cast<std::int32_t>(frames);
}

// The magnitudes buffer a stream keeps between pushes at most: a push of
// more frames has one of its own.
constexpr std::uint64_t kept_magnitudes = std::uint64_t{1} << 18;

template <class Compute>
void fold_frames(ChromaStream& stream, std::int64_t frames, float* out, const Compute& compute) {
    const std::int32_t columns = fold_columns(frames);
    const CqtPlan& plan = stream.magnitudes->plans.front();
    const std::uint64_t floats = static_cast<std::uint64_t>(plan.params.n_bins) * static_cast<std::uint64_t>(frames);
    AlignedFloatBuffer own;
    AlignedFloatBuffer& magnitudes = floats <= kept_magnitudes ? stream.folded_from : own;
    magnitudes.resize(floats);
    compute(magnitudes.data());
    fold_magnitudes(magnitudes.data(), plan.params.n_bins, columns, plan.params.bins_per_octave, stream.n_chroma,
                    stream.class_offset, out);
}

}  // namespace

ChromaStream open_chroma_stream(const ChromaPlan& plan) {
    const std::uint64_t bytes_per_frame = chroma_bytes_per_frame(plan.cqt.params.n_bins, plan.n_chroma);
    return ChromaStream{.magnitudes = open_cqt_stream({plan.cqt}, ResponseForm::Magnitudes, bytes_per_frame),
                        .n_chroma = plan.n_chroma,
                        .class_offset = plan.class_offset,
                        .folded_from = {}};
}

void push_chroma_samples(ChromaStream& stream, const float* samples, std::int64_t n, float* out,
                         std::int64_t frames) {
    fold_frames(stream, frames, out,
                [&](float* magnitudes) { push_samples(*stream.magnitudes, samples, n, magnitudes, frames); });
}

void finish_chroma_stream(ChromaStream& stream, float* out, std::int64_t frames) {
    fold_frames(stream, frames, out, [&](float* magnitudes) { finish_stream(*stream.magnitudes, magnitudes, frames); });
}

}  // namespace zentrova
