// The streaming chromagram: a CQT stream of magnitudes whose frames are
// folded into pitch classes as they come.  Folding and normalisation work
// frame by frame, so the frames of a stream, side by side, are bit for bit
// the chromagram (chroma.hpp) of everything pushed.
#pragma once

#include <cstdint>
#include <memory>

#include "chroma/chroma.hpp"
#include "common/aligned_buffer.hpp"
#include "cqt/stream.hpp"

namespace zentrova {

struct ChromaStream {
    std::unique_ptr<CqtStream> magnitudes;
    std::int32_t n_chroma = 0;
    std::int32_t class_offset = 0;
    // A push's magnitudes before they are folded, kept between pushes.
    AlignedFloatBuffer folded_from;
};

// A stream for a chroma plan (made by plan_chroma for any length).
ChromaStream open_chroma_stream(const ChromaPlan& plan);

// As push_samples and finish_stream, with n_chroma rows of `frames` columns
// in `out`; the frame counts are those of frames_after_push and
// frames_at_finish on stream.magnitudes.
void push_chroma_samples(ChromaStream& stream, const float* samples, std::int64_t n, float* out,
                         std::int64_t frames);
void finish_chroma_stream(ChromaStream& stream, float* out, std::int64_t frames);

}  // namespace zentrova
