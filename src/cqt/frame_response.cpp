// The frame workers: each transforms its frames four at a time, interleaves
// the four spectra by lane and runs every sparse row over them, writing the
// scaled results (pairs or magnitudes) into the caller's target.
#include "cqt/frame_response.hpp"

#include <algorithm>
#include <cstring>

#include "common/aligned_buffer.hpp"
#include "common/interruption.hpp"
#include "common/simd.hpp"
#include "common/worker_threads.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

// Every thread gets at least this many frames, so an octave needs twice as
// many (1024) before it is split at all.
constexpr std::int32_t frames_per_thread = 512;

// What every worker reads (shared, read only) and where it writes (its own
// columns).  Workers get copies; a copy owns nothing.
struct FrameJob {
    SignalWindow signal;
    std::int64_t first_frame;  // the frame of the target's column 0
    std::int32_t hop;
    std::int32_t n_fft;
    std::int32_t n_rows;
    const std::int32_t* row_offsets;
    const std::int32_t* bins;
    const float* values;  // interleaved (re, im) weights
    ResponseTarget target;
};

// Frames go through the sparse product four at a time, one per vector lane:
// every lane sees exactly the operations a lone frame would, so the results
// do not depend on how frames are grouped, while the four independent sums
// hide the latency of the additions.
constexpr std::int32_t lanes = 4;

// One worker's blocks: the frame to transform, the transform's work area,
// the spectra of up to four frames (lane l at l * n_fft, in the transform's
// packed layout) and the same spectra interleaved by lane: bin b's real parts
// of the four frames at floats 8b .. 8b+3, its imaginary parts at
// 8b+4 .. 8b+7, for b = 0 .. n_fft/2.
struct WorkerScratch {
    AlignedFloatBuffer input;
    AlignedFloatBuffer work;
    AlignedFloatBuffer packed;
    AlignedFloatBuffer spectra;

    explicit WorkerScratch(std::int32_t n_fft)
        : input(static_cast<std::uint64_t>(n_fft)),
          work(static_cast<std::uint64_t>(n_fft)),
          packed(lanes * static_cast<std::uint64_t>(n_fft)),
          spectra(2 * lanes * (static_cast<std::uint64_t>(n_fft / 2) + 1)) {}
};

// Frame t is centred on sample t * hop; outside the signal there are zeros.
void load_frame(const FrameJob& job, std::int64_t t, float* frame) {
    const std::int64_t n_fft = job.n_fft;
    const std::int64_t offset = t * job.hop - n_fft / 2;
    const SignalWindow& signal = job.signal;
    if (offset >= 0 && offset + n_fft <= signal.length) {
        std::memcpy(frame, signal.held + (offset - signal.origin), static_cast<std::size_t>(n_fft) * sizeof(float));
        return;
    }
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    const std::int64_t to = std::min<std::int64_t>(offset + n_fft, signal.length);
    std::memset(frame, 0, static_cast<std::size_t>(n_fft) * sizeof(float));
    if (from < to) {
        std::memcpy(frame + (from - offset), signal.held + (from - signal.origin),
                    static_cast<std::size_t>(to - from) * sizeof(float));
    }
}

// Transforms frames first .. first + count - 1 into the packed lanes; lanes
// beyond count are zero.
void transform_frames(const FrameJob& job, const FftSetup& setup, std::int32_t first, std::int32_t count,
                      WorkerScratch& scratch) {
    const std::size_t n_fft = static_cast<std::size_t>(job.n_fft);
    for (std::int32_t lane = 0; lane < lanes; ++lane) {
        float* packed = scratch.packed.data() + static_cast<std::size_t>(lane) * n_fft;
        if (lane < count) {
            load_frame(job, job.first_frame + first + lane, scratch.input.data());
            fft_forward(setup, scratch.input.data(), packed, scratch.work.data());
        } else {
            std::memset(packed, 0, n_fft * sizeof(float));
        }
    }
}

// The real transform packs X[n/2] into the imaginary slot of X[0]; the
// interleaved spectra hold it as a bin of its own, with zero imaginary parts
// at both ends.
void interleave_lanes(const float* packed, std::int32_t n_fft, float* spectra) {
    using namespace simd;
    const std::size_t n = static_cast<std::size_t>(n_fft);
    for (std::size_t j = 0; j < n; j += 4) {
        // Frame l's (re b, im b, re b+1, im b+1), b = j/2, become the four
        // frames' re b, im b, re b+1 and im b+1.
        Vec4 re_b = load4(packed + j);
        Vec4 im_b = load4(packed + n + j);
        Vec4 re_next = load4(packed + 2 * n + j);
        Vec4 im_next = load4(packed + 3 * n + j);
        transpose4(re_b, im_b, re_next, im_next);
        store4(spectra + 4 * j, re_b);
        store4(spectra + 4 * j + 4, im_b);
        store4(spectra + 4 * j + 8, re_next);
        store4(spectra + 4 * j + 12, im_next);
    }
    float* nyquist = spectra + 4 * n;
    store4(nyquist, load4(spectra + 4));
    store4(nyquist + 4, splat4(0.0f));
    store4(spectra + 4, splat4(0.0f));
}

// The first `count` lanes of v to p.
void store_lanes(float* p, simd::Vec4 v, std::int32_t count) {
    if (count == lanes) {
        simd::store4_unaligned(p, v);
        return;
    }
    alignas(16) float out[lanes];
    simd::store4(out, v);
    std::memcpy(p, out, static_cast<std::size_t>(count) * sizeof(float));
}

// Frames first .. first+count-1 of filter r, already scaled, in the target's form.
template <ResponseForm form>
void store_frames(const ResponseTarget& target, std::int32_t r, std::int32_t first, std::int32_t count,
                  simd::Vec4 re, simd::Vec4 im) {
    using namespace simd;
    const std::size_t at = static_cast<std::size_t>(r) * target.stride + static_cast<std::size_t>(first);
    if constexpr (form == ResponseForm::Pairs) {
        store_lanes(target.values + 2 * at, interleave_low(re, im), std::min(2 * count, lanes));
        if (count > 2) store_lanes(target.values + 2 * at + 4, interleave_high(re, im), 2 * count - lanes);
    } else {
        store_lanes(target.values + at, sqrt4(re * re + im * im), count);
    }
}

// Each lane's sums add one rounded product at a time in stored order, as a
// lone frame's would; the row's scale is one rounded product after them.
template <ResponseForm form>
void multiply_rows(const FrameJob& job, const float* spectra, std::int32_t first, std::int32_t count) {
    using namespace simd;
    for (std::int32_t r = 0; r < job.n_rows; ++r) {
        Vec4 sum_re = splat4(0.0f);
        Vec4 sum_im = splat4(0.0f);
        const std::int32_t end = job.row_offsets[r + 1];
        for (std::int32_t e = job.row_offsets[r]; e < end; ++e) {
            const float* bin = spectra + 8 * static_cast<std::size_t>(job.bins[e]);
            const Vec4 wr = splat4(job.values[2 * static_cast<std::size_t>(e)]);
            const Vec4 wi = splat4(job.values[2 * static_cast<std::size_t>(e) + 1]);
            const Vec4 re = load4(bin);
            const Vec4 im = load4(bin + 4);
            sum_re = sum_re + (re * wr - im * wi);
            sum_im = sum_im + (im * wr + re * wi);
        }
        const Vec4 scale = splat4(job.target.row_scales[r]);
        store_frames<form>(job.target, r, first, count, sum_re * scale, sum_im * scale);
    }
}

template <ResponseForm form>
void process_frames(const FrameJob& job, std::int32_t first, std::int32_t last) {
    const FftSetup& setup = bank_fft_setup(job.n_fft, FftKind::Real);
    WorkerScratch scratch(job.n_fft);
    std::int32_t t = first;
    while (t < last) {
        throw_if_interrupted();
        const std::int32_t count = std::min(lanes, last - t);
        transform_frames(job, setup, t, count, scratch);
        interleave_lanes(scratch.packed.data(), job.n_fft, scratch.spectra.data());
        multiply_rows<form>(job, scratch.spectra.data(), t, count);
        t += count;
    }
}

void process_frames_in_form(const FrameJob& job, std::int32_t first, std::int32_t last) {
    switch (job.target.form) {
        case ResponseForm::Pairs: return process_frames<ResponseForm::Pairs>(job, first, last);
        case ResponseForm::Magnitudes: return process_frames<ResponseForm::Magnitudes>(job, first, last);
    }
}

}  // namespace

std::uint64_t frame_worker_bytes(std::int32_t n_fft) {
    const auto n = static_cast<std::uint64_t>(n_fft);
    return ((2 + lanes) * n + 2 * lanes * (n / 2 + 1)) * sizeof(float);
}

ResponseTarget rows_from(const ResponseTarget& whole, std::int32_t row) {
    ResponseTarget part = whole;
    const std::size_t skipped = static_cast<std::size_t>(row) * whole.stride;
    part.values += whole.form == ResponseForm::Pairs ? 2 * skipped : skipped;
    part.row_scales += row;
    return part;
}

std::int32_t frame_thread_count(std::int32_t n_frames) { return worker_thread_count(n_frames, frames_per_thread); }

void write_frame_response(const float* signal, std::int32_t length, std::int32_t hop, const SparseFilterBank& bank,
                          const ResponseTarget& target) {
    write_frame_range(SignalWindow{.held = signal, .origin = 0, .length = length}, hop, 0, bank, target);
}

void write_frame_range(const SignalWindow& signal, std::int32_t hop, std::int64_t first_frame,
                       const SparseFilterBank& bank, const ResponseTarget& target) {
    const FrameJob job{signal,
                       first_frame,
                       hop,
                       bank.n_fft,
                       bank.n_rows,
                       bank.row_offsets.data(),
                       bank.bins.data(),
                       reinterpret_cast<const float*>(bank.values.data()),
                       target};
    run_in_ranges(target.frames, frame_thread_count(target.frames), [&job](std::int64_t first, std::int64_t last) {
        process_frames_in_form(job, static_cast<std::int32_t>(first), static_cast<std::int32_t>(last));
    });
}

}  // namespace zentrova
