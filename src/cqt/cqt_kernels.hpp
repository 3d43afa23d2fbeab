// The transform's vector kernels: the halving filter and the frame stage
// (transforms of centred frames times the sparse rows), compiled once per
// vector flavour (the *_kernels.cpp files), and the choice among them.  The
// callers own the threads and the buffers; a kernel only computes.
#pragma once

#include <cstdint>

#include "common/vector_path.hpp"
#include "cqt/decimate.hpp"
#include "cqt/frame_response.hpp"
#include "fft/fft.hpp"

namespace zentrova {

// One bank's sparse rows in a frame job, and where their results go.
struct FrameProducts {
    std::int32_t n_rows;
    const std::int32_t* row_offsets;
    const std::int32_t* bins;
    const float* values;  // interleaved (re, im) weights
    ResponseTarget target;
    std::int32_t first_bin;  // the bins the rows read: first_bin .. end_bin - 1
    std::int32_t end_bin;
};

// What every frame worker reads (shared, read only) and where it writes (its
// own columns).  Each frame is transformed once and multiplied by every
// bank's rows: banks of one job share the bank size and so the spectra.
// Workers get copies; a copy owns nothing.
struct FrameJob {
    SignalWindow signal;
    std::int64_t first_frame;  // the frame of the targets' column 0
    std::int32_t hop;
    std::int32_t n_fft;
    const FftSetup* setup;  // the real transform of n_fft points
    const FrameProducts* products;
    std::int32_t n_products;
};

// One frame worker's blocks, 64-byte aligned: room for two frames
// (2 n_fft floats), the transforms' work area (4 n_fft floats), the spectra
// of `lanes` frames (lanes * n_fft floats, in the transform's packed layout)
// and the same spectra interleaved by lane (2 * lanes * (n_fft / 2 + 1)
// floats).
struct FrameScratch {
    float* frame;
    float* work;
    float* packed;
    float* spectra;
};

struct CqtKernels {
    // Frames per vector in the sparse products, and so per group.
    std::int32_t frame_lanes;
    // Outputs first .. last - 1 of the halving of x into out[0 .. last - first - 1].
    void (*halve)(const SignalWindow& x, std::int64_t first, std::int64_t last, const HalfbandFilter& filter,
                  float* out);
    // The targets' columns first .. last - 1 (frames first_frame + first ..)
    // of the job's banks.
    void (*respond)(const FrameJob& job, const FrameScratch& scratch, std::int32_t first, std::int32_t last);
    // The halving's adjoint at its odd outputs: odd[j] = sqrt(2) sum_m h[2m + 1]
    // (v[j + m] + v[j + 31 - m]), m = 0 .. 15, for j = 0 .. count - 1, the sum
    // in the halving's own order (symmetric_tap_sum, halving_kernels.cpp).
    void (*undecimate_odd)(const float* v, std::int64_t count, const HalfbandFilter& filter, float* odd);
};

namespace scalar {
extern const CqtKernels cqt_kernels;
}
namespace sse2 {
extern const CqtKernels cqt_kernels;
}
namespace avx2 {
extern const CqtKernels cqt_kernels;
}
namespace neon {
extern const CqtKernels cqt_kernels;
}

// The path's kernels; the path must be one of available_vector_paths().
const CqtKernels& cqt_kernels_for(VectorPath path);

}  // namespace zentrova
