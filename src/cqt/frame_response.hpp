// Frame response of one octave: every filter of a bank (or of several banks
// of one size) at every frame of a signal.  Frame t is centred on sample
// t * hop, zero beyond the signal's ends, transformed once with the real FFT
// and multiplied with each sparse row.  Octaves of 1024 frames or more (two
// threads' worth of 512) may run on worker threads (at most 24, bounded by
// the call's RunSettings::threads); the result does not depend on the thread
// count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/run_settings.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/signal_window.hpp"

namespace zentrova {

// How filter r's value at frame t is left, once multiplied by row_scales[r]:
// as a (re, im) pair, or as its single-precision magnitude
// sqrt(re * re + im * im).
enum class ResponseForm { Pairs, Magnitudes };

// Frames 0 .. frames-1 of every filter; filter r at frame t is element
// r * stride + t of the target, where a pair counts as one element.
struct ResponseTarget {
    ResponseForm form = ResponseForm::Pairs;
    float* values = nullptr;  // pairs or magnitudes
    std::size_t stride = 0;
    std::int32_t frames = 0;            // at most length / hop + 1
    const float* row_scales = nullptr;  // one per filter
};

// The part of a target that starts at its row `row`.
ResponseTarget rows_from(const ResponseTarget& whole, std::int32_t row);

// The frame response of every filter of the bank at frames 0 .. frames-1 of
// `signal` (`length` samples, hop >= 1), straight into its final place, each
// worker writing only its own frames.
void write_frame_response(const float* signal, std::int32_t length, std::int32_t hop, const SparseFilterBank& bank,
                          const ResponseTarget& target, const RunSettings& settings);

// Frames first_frame .. first_frame + target.frames - 1 of the same response,
// frame first_frame + c into the target's column c, with the values
// write_frame_response gives them.  Every sample these frames read from 0 to
// signal.length - 1 must be held by the window.
void write_frame_range(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                       const SparseFilterBank& bank, const ResponseTarget& target, const RunSettings& settings);

// A bank's rows laid out for a lone frame (a stream's push of one hop):
// neighbouring rows side by side, one vector lane each, so that a lone
// frame's rows are summed as many at a time as a group of frames is.
// Groups of `lanes` rows (the path's widest vector), the last one of four
// when no more rows are left for it.  Entry e = (the group's first entry) +
// s * (its lanes) + l is step s of lane l: entry s of the lane's row, its
// spectrum position (twice its bin: the real part's float) at positions[e],
// its weight's real and imaginary parts at weights[2 e - l] and weights[2 e
// - l + lanes] (the step's real parts, then its imaginary parts).  A row
// shorter than its group's longest, and the lanes past the last row, are
// padded with zero weights at position n_fft + 2, a slot the kernel keeps
// at zero: adding the +0 products leaves a sum's bits as they were.
struct RowLanes {
    struct Group {
        std::int32_t lanes = 0;
        std::int32_t steps = 0;
    };
    std::int32_t lanes = 0;
    std::vector<Group> groups;
    std::vector<std::int32_t> positions;
    std::vector<float> weights;
};

// The bank's rows laid out for the frame kernel of `settings`' vector path.
RowLanes lay_out_rows(const SparseFilterBank& bank, const RunSettings& settings);

// One bank of a frame job and the place of its rows; with lone_rows (made
// by lay_out_rows for the job's vector path), a lone frame is multiplied
// through them.
struct BankTarget {
    const SparseFilterBank* bank = nullptr;
    ResponseTarget target;
    const RowLanes* lone_rows = nullptr;
};

// write_frame_range for several banks of one size (n_fft) at once, all
// targets of one form and frame count: each frame is transformed once and
// multiplied by every bank, each bank's values those it would get alone.
void write_frame_range(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                       std::span<const BankTarget> banks, const RunSettings& settings);

// The lone frames of several octaves, one bank each, whose banks have one
// size and rows that read the same bins (same_row_bins): one octave per
// vector lane, the way a group of frames is summed, each lane with its own
// bank's weights, weights[2 e lanes + k] and weights[(2 e + 1) lanes + k]
// for entry e of octave k (zero past the last octave).
struct OctaveLanes {
    std::int32_t lanes = 0;
    std::int32_t octaves = 0;
    std::vector<float> weights;
};

bool same_row_bins(const SparseFilterBank& a, const SparseFilterBank& b);

// The frames the frame kernel of `settings`' vector path sums side by side.
std::int32_t frame_lanes(const RunSettings& settings);

// The weights of banks (at least one, at most the path's frame lanes, every
// one with the first one's size and row bins) for the vector path of
// `settings`.
OctaveLanes lay_out_octaves(std::span<const SparseFilterBank* const> banks, const RunSettings& settings);

// One lone frame of several banks of one size: frame `frame` of `signal`
// into column 0 of the banks' targets (of one frame each).
struct LoneFrame {
    SignalWindow signal;
    std::int32_t hop = 0;
    std::int64_t frame = 0;
    std::span<const BankTarget> banks;
};

// write_frame_range of two lone frames whose banks have one size, on the
// calling thread, with the values it gives them; their transforms may run
// side by side.
void write_two_lone_frames(const LoneFrame& a, const LoneFrame& b, const RunSettings& settings);

// write_frame_range of lone frames of octaves laid out together (`laid`,
// frames[k] of the octave on lane k, one bank each), on the calling thread,
// with the values it gives them.
void write_lone_octaves(std::span<const LoneFrame> frames, const OctaveLanes& laid, const RunSettings& settings);

// The bytes of one frame worker's work areas for a bank of size n_fft.
std::uint64_t frame_worker_bytes(std::int32_t n_fft);

// The number of worker threads an octave of `n_frames` frames runs on when
// `requested` are allowed.
std::int32_t frame_thread_count(std::int64_t n_frames, std::int64_t requested);

}  // namespace zentrova
