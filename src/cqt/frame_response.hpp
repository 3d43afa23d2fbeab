// Frame response of one octave: every filter of a bank at every frame of a
// signal.  Frame t is centred on sample t * hop, zero beyond the signal's
// ends, transformed once with the real FFT and multiplied with each sparse
// row.  Octaves of 1024 frames or more may run on worker threads (at most 24,
// bounded by ZENTROVA_THREADS, read on every call); the result does not depend
// on the thread count.
#pragma once

#include <cstdint>

#include "common/aligned_buffer.hpp"
#include "cqt/filter_bank.hpp"

namespace zentrova {

// Split-complex, rows x cols, row-major: filter r at frame t is element
// r * cols + t.
struct FrameResponse {
    AlignedFloatBuffer real;
    AlignedFloatBuffer imag;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

// signal: `length` samples; hop >= 1.  cols = length / hop + 1.
FrameResponse compute_frame_response(const float* signal, std::int32_t length, std::int32_t hop,
                                     const SparseFilterBank& bank);

// The number of worker threads an octave of `n_frames` frames runs on.
std::int32_t frame_thread_count(std::int32_t n_frames);

}  // namespace zentrova
