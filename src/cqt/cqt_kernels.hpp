// The transform's vector kernels: the halving filter and the frame stage
// (transforms of centred frames times the sparse rows), compiled once per
// vector flavour (the *_kernels.cpp files), and the choice among them.  The
// callers own the threads and the buffers; a kernel only computes.
#pragma once

#include <complex>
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
    const RowLanes* lone_rows;  // null, or the rows laid out for this path's lanes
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

// One bank's rows as the adjoint's frames read them: rows first_row ..
// first_row + n_rows - 1 of the coefficients.
struct AdjointBank {
    std::int32_t n_rows;
    const std::int32_t* row_offsets;
    const std::int32_t* bins;
    const float* values;  // interleaved (re, im) weights
    std::int64_t first_row;
};

// What the adjoint's frame workers of one step read (shared, read only).
// Their spectra are nonzero only at bins first_bin .. end_bin - 1, those
// the rows read.
struct AdjointFrames {
    const AdjointBank* banks;
    std::int32_t n_banks;
    const std::complex<float>* coefficients;  // rows x n_frames
    std::int64_t n_frames;
    const float* row_scales;  // one per row
    std::int32_t hop;
    std::int32_t n_fft;
    std::int32_t first_bin;
    std::int32_t end_bin;
    const FftSetup* setup;  // the real transform of n_fft points, the forward frames'
    const float* gain;  // null, or one real factor per half-spectrum bin (n_fft / 2 + 1)
};

// One adjoint frame worker's areas, 64-byte aligned, for groups of
// adjoint_lanes frames: the half spectra (adjoint_lanes * (n_fft + 2)
// floats), the FFT inputs (adjoint_lanes * n_fft floats, zero where no
// group writes: set to zero when made), the outputs and work of two FFTs
// (2 n_fft floats each) and one frame's samples (n_fft floats).
struct AdjointScratch {
    float* spectra;
    float* inputs;
    float* output;
    float* work;
    float* frame;
};

// Where the adjoint's frames of one block go, in samples of their level's
// signal (`length` of them at `signal`): those at or after `owned_from`
// into the signal, those before it (the tail of the previous block's
// samples) into `head`, whose float 0 is sample `head_from`; samples outside
// the signal are dropped.
struct AdjointTarget {
    float* signal;
    std::int64_t length;
    float* head;
    std::int64_t head_from;
    std::int64_t owned_from;
};

// Frames the adjoint handles side by side on every path.
inline constexpr std::int32_t adjoint_lanes = 8;

struct CqtKernels {
    // Frames per vector in the sparse products, and so per group.
    std::int32_t frame_lanes;
    // Outputs first .. last - 1 of the halving of x into out[0 .. last - first - 1];
    // returns the largest magnitude's bits (sample_check.hpp) of the samples they read.
    std::uint32_t (*halve)(const SignalWindow& x, std::int64_t first, std::int64_t last, const HalfbandFilter& filter,
                  float* out);
    // The targets' columns first .. last - 1 (frames first_frame + first ..)
    // of the job's banks.
    void (*respond)(const FrameJob& job, const FrameScratch& scratch, std::int32_t first, std::int32_t last);
    // Column 0 of two jobs of one size (n_fft), the values respond gives
    // them: two lone frames (of a stream's octaves), transformed side by
    // side where the flavour transforms frames in pairs.
    void (*respond_two_lone)(const FrameJob& a, const FrameJob& b, const FrameScratch& scratch);
    // Column 0 of `count` jobs (at most frame_lanes) of one size, each of one
    // bank, the banks' rows reading the same bins (OctaveLanes): job k's lone
    // frame on lane k, its weights at weights[2 e lanes + k] and
    // weights[(2 e + 1) lanes + k] for entry e, with the values respond
    // gives them.
    void (*respond_lone_octaves)(const FrameJob* jobs, std::int32_t count, const float* weights,
                                 const FrameScratch& scratch);
    // The halving's adjoint at outputs 2j and 2j + 1, j = 0 .. count - 1:
    // out[2j] = (h[32] even[j]) sqrt(2), out[2j + 1] = sqrt(2) sum_m h[2m + 1]
    // (v[j + m] + v[j + 31 - m]), m = 0 .. 15, the sum in the halving's own
    // order (symmetric_tap_sum, halving_kernels.cpp).
    void (*undecimate)(const float* v, const float* even, std::int64_t count, const HalfbandFilter& filter,
                       float* out);
    // Frames first .. first + count - 1 (count <= adjoint_lanes) of the
    // adjoint, each inverse-transformed and added in frame order at its
    // samples t * hop - n_fft / 2 onwards, where `target` takes them.
    void (*adjoint_frames)(const AdjointFrames& job, const AdjointScratch& scratch, std::int64_t first,
                           std::int32_t count, const AdjointTarget& target);
    // largest_magnitude_bits (sample_check.hpp) of the n samples at x, on the
    // flavour's vectors: a stream's push checks its block with it before
    // taking any of it, a pass the whole signal's halving makes for free.
    std::uint32_t (*largest_bits)(const float* x, std::int64_t n);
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
