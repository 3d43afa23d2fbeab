// The frame stage's kernel, compiled once per vector flavour: centred frames
// transformed by the flavour's FFT (with AVX2, two at a time side by side),
// their spectra interleaved by frame, and the sparse rows applied to as many
// frames at once as the widest vector has lanes (four, or eight with AVX2).
// Every lane sees exactly the operations a lone frame would, so the results
// do not depend on how frames are grouped, while the independent sums hide
// the latency of the additions.  A job may carry several banks of one size
// (transforms that meet at one rate): each frame's spectrum serves them all.
// A lone frame (a stream's push of one hop) has no frames of its own to share
// the lanes with: the lone frames of other octaves whose banks' rows read the
// same bins share them (OctaveLanes), each lane with its own bank's weights,
// or else the frame's rows share them (RowLanes), each lane summing its row
// in the same order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/interruption.hpp"
#include "common/simd.hpp"
#include "cqt/cqt_kernels.hpp"
#include "fft/fft_kernels.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

std::uint32_t halve_outputs(const SignalWindow& x, std::int64_t first, std::int64_t last, const HalfbandFilter& filter,
                   float* out);
void undecimate_outputs(const float* v, const float* even, std::int64_t count, const HalfbandFilter& filter,
                        float* out);
std::uint32_t largest_sample_bits(const float* x, std::int64_t n);
void adjoint_frames(const AdjointFrames& job, const AdjointScratch& scratch, std::int64_t first, std::int32_t count,
                    const AdjointTarget& target);

namespace {

using simd::Vec4;
using simd::Widest;

constexpr std::int32_t lanes = simd::lanes_of<Widest>;

// Column t is frame first_frame + t, centred on its sample (first_frame + t)
// * hop; outside the signal there are zeros.  A frame wholly inside the
// signal is read where it lies when it starts on a vector boundary (the
// transform's loads need 16 bytes); any other is copied into `frame` first.
const float* frame_at(const FrameJob& job, std::int32_t t, float* frame) {
    const std::int64_t n_fft = job.n_fft;
    const SignalWindow& signal = job.signal;
    const std::int64_t offset = (job.first_frame + t) * job.hop - n_fft / 2;
    if (offset >= 0 && offset + n_fft <= signal.length) {
        const float* inside = signal.held + (offset - signal.origin);
        if (reinterpret_cast<std::uintptr_t>(inside) % 16 == 0) return inside;
        std::memcpy(frame, inside, static_cast<std::size_t>(n_fft) * sizeof(float));
        return frame;
    }
    const std::int64_t from = offset > 0 ? offset : 0;
    const std::int64_t to = offset + n_fft < signal.length ? offset + n_fft : signal.length;
    std::memset(frame, 0, static_cast<std::size_t>(n_fft) * sizeof(float));
    if (from < to) {
        std::memcpy(frame + (from - offset), signal.held + (from - signal.origin),
                    static_cast<std::size_t>(to - from) * sizeof(float));
    }
    return frame;
}

#if !defined(ZENTROVA_SIMD_AVX2)
// Transforms frames first .. first + count - 1 into the packed lanes; lanes
// beyond count are zero.
void transform_frames(const FrameJob& job, std::int32_t first, std::int32_t count, const FrameScratch& scratch) {
    const std::size_t n_fft = static_cast<std::size_t>(job.n_fft);
    for (std::int32_t lane = 0; lane < lanes; ++lane) {
        float* packed = scratch.packed + static_cast<std::size_t>(lane) * n_fft;
        if (lane < count) {
            fft_transform(*job.setup, frame_at(job, first + lane, scratch.frame), packed, scratch.work);
        } else {
            std::memset(packed, 0, n_fft * sizeof(float));
        }
    }
}

// Where vector j (floats j .. j + 3) of frame f's spectrum lies in the
// packed lanes.
const float* spectrum_vector(const float* packed, std::size_t n_fft, std::size_t f, std::size_t j) {
    return packed + f * n_fft + j;
}

#else
// With eight lanes, frames go through the FFT two at a time, side by side
// (fft_transform_two): the spectra of frames 2p and 2p + 1 share the packed
// area of lanes 2p and 2p + 1, vector by vector.  Lanes beyond count hold
// whatever a zero frame gives; nothing reads them.
void transform_frame_pairs(const FrameJob& job, std::int32_t first, std::int32_t count,
                           const FrameScratch& scratch) {
    using namespace simd;
    const std::size_t n_fft = static_cast<std::size_t>(job.n_fft);
    float* two_frames = scratch.work + 2 * n_fft;
    for (std::int32_t pair = 0; 2 * pair < lanes; ++pair) {
        float* packed = scratch.packed + 2 * static_cast<std::size_t>(pair) * n_fft;
        const std::int32_t lane = 2 * pair;
        if (lane >= count) {
            std::memset(packed, 0, 2 * n_fft * sizeof(float));
            continue;
        }
        const float* a = frame_at(job, first + lane, scratch.frame);
        const float* b = scratch.frame + n_fft;
        if (lane + 1 < count) {
            b = frame_at(job, first + lane + 1, scratch.frame + n_fft);
        } else {
            std::memset(scratch.frame + n_fft, 0, n_fft * sizeof(float));
        }
        for (std::size_t v = 0; v < n_fft; v += 4) store8(two_frames + 2 * v, join(load4(a + v), load4(b + v)));
        fft_transform_two(*job.setup, two_frames, packed, scratch.work);
    }
}

const float* spectrum_vector_of_pairs(const float* packed, std::size_t n_fft, std::size_t f, std::size_t j) {
    return packed + (f - f % 2) * n_fft + 2 * j + 4 * (f % 2);
}
#endif

// The vectors of a packed spectrum (vector j holds bins j/2 and j/2 + 1)
// that hold the bins the job's rows read: an octave's rows read about a
// quarter of the spectrum, and only those are interleaved.  The ends (bin 0,
// whose imaginary slot holds bin n/2) are unpacked only when read.
struct BinVectors {
    std::size_t from;
    std::size_t to;
    bool ends;
};

BinVectors bin_vectors(const FrameJob& job) {
    const std::int32_t half = job.n_fft / 2;
    std::int32_t first = half + 1;
    std::int32_t end = 0;
    for (std::int32_t p = 0; p < job.n_products; ++p) {
        first = job.products[p].first_bin < first ? job.products[p].first_bin : first;
        end = job.products[p].end_bin > end ? job.products[p].end_bin : end;
    }
    const auto n = static_cast<std::size_t>(job.n_fft);
    if (first >= end) return {0, 0, false};
    if (first == 0 || end > half) return {0, n, true};
    const auto to = (2 * static_cast<std::size_t>(end) + 3) & ~std::size_t{3};
    return {(2 * static_cast<std::size_t>(first)) & ~std::size_t{3}, to < n ? to : n, false};
}

// The real transform packs X[n/2] into the imaginary slot of X[0]; the
// interleaved spectra hold it as a bin of its own, with zero imaginary parts
// at both ends.  Bin b's real parts of the frames are at floats
// 2 lanes b .. 2 lanes b + lanes - 1, its imaginary parts right after them.
// Bins outside `read` are left as they were.
template <auto vector_at>
void interleave_lanes(const float* packed, std::int32_t n_fft, const BinVectors& read, float* spectra) {
    using namespace simd;
    const std::size_t n = static_cast<std::size_t>(n_fft);
    for (std::size_t group = 0; group < lanes; group += 4) {
        float* out = spectra + group;
        for (std::size_t j = read.from; j < read.to; j += 4) {
            // Frame l's (re b, im b, re b+1, im b+1), b = j/2, become the four
            // frames' re b, im b, re b+1 and im b+1.
            Vec4 re_b = load4(vector_at(packed, n, group, j));
            Vec4 im_b = load4(vector_at(packed, n, group + 1, j));
            Vec4 re_next = load4(vector_at(packed, n, group + 2, j));
            Vec4 im_next = load4(vector_at(packed, n, group + 3, j));
            transpose4(re_b, im_b, re_next, im_next);
            float* bin = out + lanes * j;
            store4(bin, re_b);
            store4(bin + lanes, im_b);
            store4(bin + 2 * lanes, re_next);
            store4(bin + 3 * lanes, im_next);
        }
    }
    if (!read.ends) return;
    float* nyquist = spectra + lanes * n;
    for (std::size_t group = 0; group < lanes; group += 4) {
        store4(nyquist + group, load4(spectra + lanes + group));
        store4(nyquist + lanes + group, splat4(0.0f));
        store4(spectra + lanes + group, splat4(0.0f));
    }
}

// The first `count` lanes of v to p.
template <class V>
void store_lanes(float* p, V v, std::int32_t count) {
    if (count == simd::lanes_of<V>) {
        simd::store_unaligned(p, v);
        return;
    }
    alignas(32) float out[simd::lanes_of<V>];
    simd::store_unaligned(out, v);
    std::memcpy(p, out, static_cast<std::size_t>(count) * sizeof(float));
}

// Frames first .. first+count-1 of filter r, already scaled, in the target's form.
template <ResponseForm form>
void store_frames(const ResponseTarget& target, std::int32_t r, std::int32_t first, std::int32_t count, Vec4 re,
                  Vec4 im) {
    using namespace simd;
    const std::size_t at = static_cast<std::size_t>(r) * target.stride + static_cast<std::size_t>(first);
    if constexpr (form == ResponseForm::Pairs) {
        store_lanes(target.values + 2 * at, interleave_low(re, im), count < 2 ? 2 * count : 4);
        if (count > 2) store_lanes(target.values + 2 * at + 4, interleave_high(re, im), 2 * count - 4);
    } else {
        store_lanes(target.values + at, sqrt4(re * re + im * im), count);
    }
}

#if defined(ZENTROVA_SIMD_AVX2)
// Eight frames: magnitudes on all eight lanes at once, the other forms as
// two groups of four.
template <ResponseForm form>
void store_frames(const ResponseTarget& target, std::int32_t r, std::int32_t first, std::int32_t count,
                  simd::Vec8 re, simd::Vec8 im) {
    using namespace simd;
    if constexpr (form == ResponseForm::Magnitudes) {
        const std::size_t at = static_cast<std::size_t>(r) * target.stride + static_cast<std::size_t>(first);
        store_lanes(target.values + at, sqrt_of(re * re + im * im), count);
    } else {
        store_frames<form>(target, r, first, count < 4 ? count : 4, low_half(re), low_half(im));
        if (count > 4) store_frames<form>(target, r, first + 4, count - 4, high_half(re), high_half(im));
    }
}
#endif

// Row r of `rows` summed on every lane of interleaved spectra (lanes
// vectors of real parts, then of imaginary parts, per bin), entry e's
// weights on the lanes given by weight_of(e): one rounded product at a
// time, in stored order.
template <class WeightOf>
std::pair<simd::Widest, simd::Widest> sum_row_on_lanes(const FrameProducts& rows, std::int32_t r, const float* spectra,
                                                       const WeightOf& weight_of) {
    using namespace simd;
    Widest sum_re = splat<Widest>(0.0f);
    Widest sum_im = splat<Widest>(0.0f);
    const std::int32_t end = rows.row_offsets[r + 1];
    for (std::int32_t e = rows.row_offsets[r]; e < end; ++e) {
        const float* bin = spectra + 2 * lanes * static_cast<std::size_t>(rows.bins[e]);
        const auto [wr, wi] = weight_of(static_cast<std::size_t>(e));
        const Widest re = load<Widest>(bin);
        const Widest im = load<Widest>(bin + lanes);
        sum_re = sum_re + (re * wr - im * wi);
        sum_im = sum_im + (im * wr + re * wi);
    }
    return {sum_re, sum_im};
}

// Each lane's sums add one rounded product at a time in stored order, as a
// lone frame's would; the row's scale is one rounded product after them.
template <ResponseForm form>
void multiply_rows(const FrameProducts& rows, const float* spectra, std::int32_t first, std::int32_t count) {
    using namespace simd;
    for (std::int32_t r = 0; r < rows.n_rows; ++r) {
        const auto [sum_re, sum_im] = sum_row_on_lanes(rows, r, spectra, [&](std::size_t e) {
            return std::pair{splat<Widest>(rows.values[2 * e]), splat<Widest>(rows.values[2 * e + 1])};
        });
        const Widest scale = splat<Widest>(rows.target.row_scales[r]);
        store_frames<form>(rows.target, r, first, count, sum_re * scale, sum_im * scale);
    }
}

template <ResponseForm form>
void multiply_all_rows(const FrameJob& job, const float* spectra, std::int32_t first, std::int32_t count) {
    for (std::int32_t p = 0; p < job.n_products; ++p) {
        multiply_rows<form>(job.products[p], spectra, first, count);
    }
}

// A lone frame (a stream's push of one hop, a run's last frame) skips the
// lanes: its spectrum is read where the transform leaves it, and each row
// is summed with the very operations one lane of multiply_rows does, so the
// bits are a group's.  Interleaving eight lanes for one frame cost more
// than the frame's products.
template <ResponseForm form>
void store_lone_frame(const ResponseTarget& target, std::int32_t r, std::int32_t t, float re, float im) {
    const std::size_t at = static_cast<std::size_t>(r) * target.stride + static_cast<std::size_t>(t);
    if constexpr (form == ResponseForm::Pairs) {
        target.values[2 * at] = re;
        target.values[2 * at + 1] = im;
    } else {
        target.values[at] = std::sqrt(re * re + im * im);  // correctly rounded, as the vector square roots
    }
}

template <ResponseForm form>
void multiply_rows_of_lone_frame(const FrameProducts& rows, const float* spectrum, std::int32_t t) {
    for (std::int32_t r = 0; r < rows.n_rows; ++r) {
        float sum_re = 0.0f;
        float sum_im = 0.0f;
        const std::int32_t end = rows.row_offsets[r + 1];
        for (std::int32_t e = rows.row_offsets[r]; e < end; ++e) {
            const float* bin = spectrum + 2 * static_cast<std::size_t>(rows.bins[e]);
            const float wr = rows.values[2 * static_cast<std::size_t>(e)];
            const float wi = rows.values[2 * static_cast<std::size_t>(e) + 1];
            sum_re = sum_re + (bin[0] * wr - bin[1] * wi);
            sum_im = sum_im + (bin[1] * wr + bin[0] * wi);
        }
        const float scale = rows.target.row_scales[r];
        store_lone_frame<form>(rows.target, r, t, sum_re * scale, sum_im * scale);
    }
}

// The lanes' responses in the form: magnitudes into out_re, or the pairs'
// parts into out_re and out_im.
template <ResponseForm form, class V>
void store_response_lanes(V re, V im, float* out_re, float* out_im) {
    using namespace simd;
    if constexpr (form == ResponseForm::Magnitudes) {
        store(out_re, sqrt_of(re * re + im * im));
    } else {
        store(out_re, re);
        store(out_im, im);
    }
}

// Lane l of what store_response_lanes stored, as the value at `at` of a result.
template <ResponseForm form>
void put_response_lane(float* values, std::size_t at, const float* out_re, const float* out_im, std::int32_t l) {
    if constexpr (form == ResponseForm::Magnitudes) {
        values[at] = out_re[l];
    } else {
        values[2 * at] = out_re[l];
        values[2 * at + 1] = out_im[l];
    }
}

// Rows first .. first + count - 1 of the lone frame t, already scaled, one
// per lane.
template <ResponseForm form, class V>
void store_lone_rows(const ResponseTarget& target, std::int32_t first, std::int32_t count, std::int32_t t, V re,
                     V im) {
    using namespace simd;
    if (target.stride == 1) {
        // A result of one frame (a push of one hop): its rows lie side by side as a row's frames do.
        store_frames<form>(target, 0, first + t, count, re, im);
        return;
    }
    alignas(32) float out_re[lanes_of<V>];
    alignas(32) float out_im[lanes_of<V>];
    store_response_lanes<form>(re, im, out_re, out_im);
    for (std::int32_t l = 0; l < count; ++l) {
        const std::size_t at = static_cast<std::size_t>(first + l) * target.stride + static_cast<std::size_t>(t);
        put_response_lane<form>(target.values, at, out_re, out_im, l);
    }
}

// One group of a lone frame's laid out rows (RowLanes), from rows.first on,
// on V's lanes; `at` is the group's first entry of the layout, and the
// next group's is returned.  Each lane runs the very operations of
// multiply_rows_of_lone_frame in the same order, so the bits are a group's.
// A padded step adds +0 products: a sum that starts at +0 is never -0, and
// adding +0 leaves it as it was.
template <ResponseForm form, class V>
std::size_t multiply_row_group(const FrameProducts& rows, const RowLanes& laid, std::size_t at, std::int32_t first,
                               std::int32_t steps, const float* spectrum, std::int32_t t) {
    using namespace simd;
    constexpr std::int32_t width = lanes_of<V>;
    const std::int32_t* positions = laid.positions.data();
    const float* weights = laid.weights.data();
    V sum_re = splat<V>(0.0f);
    V sum_im = splat<V>(0.0f);
    for (std::int32_t s = 0; s < steps; ++s, at += width) {
        V re;
        V im;
        gather_pairs(spectrum, positions + at, re, im);
        const V wr = load_unaligned<V>(weights + 2 * at);
        const V wi = load_unaligned<V>(weights + 2 * at + width);
        sum_re = sum_re + (re * wr - im * wi);
        sum_im = sum_im + (im * wr + re * wi);
    }
    const std::int32_t count = rows.n_rows - first < width ? rows.n_rows - first : width;
    alignas(32) float scales[width] = {};
    for (std::int32_t l = 0; l < count; ++l) scales[l] = rows.target.row_scales[first + l];
    const V scale = load<V>(scales);
    store_lone_rows<form>(rows.target, first, count, t, sum_re * scale, sum_im * scale);
    return at;
}

template <ResponseForm form>
void multiply_laid_out_rows(const FrameProducts& rows, const RowLanes& laid, const float* spectrum, std::int32_t t) {
    std::size_t at = 0;
    std::int32_t first = 0;
    for (const RowLanes::Group& group : laid.groups) {
        if (group.lanes == lanes) {
            at = multiply_row_group<form, Widest>(rows, laid, at, first, group.steps, spectrum, t);
        } else {
            at = multiply_row_group<form, Vec4>(rows, laid, at, first, group.steps, spectrum, t);
        }
        first += group.lanes;
    }
}

// The rows of frame t from its packed spectrum (n_fft + 4 floats), made
// there bins 0 .. n/2 of (re, im), the ends' imaginary parts zero, with a
// zero slot after them for the padding of laid out rows.
template <ResponseForm form>
void multiply_lone_frame(const FrameJob& job, float* spectrum, std::int32_t t) {
    const std::size_t n = static_cast<std::size_t>(job.n_fft);
    spectrum[n] = spectrum[1];
    spectrum[n + 1] = 0.0f;
    spectrum[1] = 0.0f;
    spectrum[n + 2] = 0.0f;
    spectrum[n + 3] = 0.0f;
    for (std::int32_t p = 0; p < job.n_products; ++p) {
        const FrameProducts& rows = job.products[p];
        if (rows.lone_rows != nullptr && rows.lone_rows->lanes == lanes) {
            multiply_laid_out_rows<form>(rows, *rows.lone_rows, spectrum, t);
        } else {
            multiply_rows_of_lone_frame<form>(rows, spectrum, t);
        }
    }
}

// The spectrum in `spectra` (which has room for eight lanes of them).
template <ResponseForm form>
void respond_lone_frame(const FrameJob& job, const FrameScratch& scratch, std::int32_t t) {
    fft_transform(*job.setup, frame_at(job, t, scratch.frame), scratch.spectra, scratch.work);
    multiply_lone_frame<form>(job, scratch.spectra, t);
}

template <ResponseForm form>
void respond_in_form(const FrameJob& job, const FrameScratch& scratch, std::int32_t first, std::int32_t last) {
    const BinVectors read = bin_vectors(job);
    for (std::int32_t t = first; t < last; t += lanes) {
        throw_if_interrupted();
        const std::int32_t count = last - t < lanes ? last - t : lanes;
        if (count == 1) {
            respond_lone_frame<form>(job, scratch, t);
            continue;
        }
#if defined(ZENTROVA_SIMD_AVX2)
        transform_frame_pairs(job, t, count, scratch);
        interleave_lanes<spectrum_vector_of_pairs>(scratch.packed, job.n_fft, read, scratch.spectra);
#else
        transform_frames(job, t, count, scratch);
        interleave_lanes<spectrum_vector>(scratch.packed, job.n_fft, read, scratch.spectra);
#endif
        multiply_all_rows<form>(job, scratch.spectra, t, count);
    }
}

// Every bank of a job writes the same form: the first one's.
void respond_frames(const FrameJob& job, const FrameScratch& scratch, std::int32_t first, std::int32_t last) {
    if (job.n_products == 0) return;
    switch (job.products[0].target.form) {
        case ResponseForm::Pairs: return respond_in_form<ResponseForm::Pairs>(job, scratch, first, last);
        case ResponseForm::Magnitudes: return respond_in_form<ResponseForm::Magnitudes>(job, scratch, first, last);
    }
}

template <ResponseForm form>
void respond_two_lone_frames_in_form(const FrameJob& a, const FrameJob& b, const FrameScratch& scratch) {
    throw_if_interrupted();
#if defined(ZENTROVA_SIMD_AVX2)
    // Side by side through the transform, as transform_frame_pairs sends a
    // group's frames, then each spectrum unpacked on its own.
    using namespace simd;
    const std::size_t n = static_cast<std::size_t>(a.n_fft);
    float* two_frames = scratch.work + 2 * n;
    const float* first = frame_at(a, 0, scratch.frame);
    const float* second = frame_at(b, 0, scratch.frame + n);
    for (std::size_t v = 0; v < n; v += 4) store8(two_frames + 2 * v, join(load4(first + v), load4(second + v)));
    fft_transform_two(*a.setup, two_frames, scratch.packed, scratch.work);
    float* spectrum_a = scratch.spectra;
    float* spectrum_b = scratch.spectra + n + 8;
    for (std::size_t j = 0; j < n; j += 4) {
        store4(spectrum_a + j, load4(spectrum_vector_of_pairs(scratch.packed, n, 0, j)));
        store4(spectrum_b + j, load4(spectrum_vector_of_pairs(scratch.packed, n, 1, j)));
    }
    multiply_lone_frame<form>(a, spectrum_a, 0);
    multiply_lone_frame<form>(b, spectrum_b, 0);
#else
    respond_lone_frame<form>(a, scratch, 0);
    respond_lone_frame<form>(b, scratch, 0);
#endif
}

// Both jobs write the same form: the first one's.
void respond_two_lone_frames(const FrameJob& a, const FrameJob& b, const FrameScratch& scratch) {
    if (a.n_products == 0 || b.n_products == 0) {
        respond_frames(a, scratch, 0, 1);
        respond_frames(b, scratch, 0, 1);
        return;
    }
    switch (a.products[0].target.form) {
        case ResponseForm::Pairs: return respond_two_lone_frames_in_form<ResponseForm::Pairs>(a, b, scratch);
        case ResponseForm::Magnitudes:
            return respond_two_lone_frames_in_form<ResponseForm::Magnitudes>(a, b, scratch);
    }
}

// The lone frames of `count` jobs (at most `lanes`) into packed lanes
// 0 .. count - 1, as a group's frames go (lanes beyond count are zero), and
// interleaved by lane.
void transform_lone_frames(const FrameJob* jobs, std::int32_t count, const FrameScratch& scratch) {
    const std::size_t n = static_cast<std::size_t>(jobs[0].n_fft);
#if defined(ZENTROVA_SIMD_AVX2)
    using namespace simd;
    float* two_frames = scratch.work + 2 * n;
    for (std::int32_t lane = 0; lane < lanes; lane += 2) {
        float* packed = scratch.packed + static_cast<std::size_t>(lane) * n;
        if (lane >= count) {
            std::memset(packed, 0, 2 * n * sizeof(float));
            continue;
        }
        const float* a = frame_at(jobs[lane], 0, scratch.frame);
        const float* b = scratch.frame + n;
        if (lane + 1 < count) {
            b = frame_at(jobs[lane + 1], 0, scratch.frame + n);
        } else {
            std::memset(scratch.frame + n, 0, n * sizeof(float));
        }
        for (std::size_t v = 0; v < n; v += 4) store8(two_frames + 2 * v, join(load4(a + v), load4(b + v)));
        fft_transform_two(*jobs[0].setup, two_frames, packed, scratch.work);
    }
    interleave_lanes<spectrum_vector_of_pairs>(scratch.packed, jobs[0].n_fft, bin_vectors(jobs[0]), scratch.spectra);
#else
    for (std::int32_t lane = 0; lane < lanes; ++lane) {
        float* packed = scratch.packed + static_cast<std::size_t>(lane) * n;
        if (lane < count) {
            fft_transform(*jobs[0].setup, frame_at(jobs[lane], 0, scratch.frame), packed, scratch.work);
        } else {
            std::memset(packed, 0, n * sizeof(float));
        }
    }
    interleave_lanes<spectrum_vector>(scratch.packed, jobs[0].n_fft, bin_vectors(jobs[0]), scratch.spectra);
#endif
}

// Row r of each job on its lane: multiply_rows with a weight per lane.
template <ResponseForm form>
void multiply_lone_octaves(const FrameJob* jobs, std::int32_t count, const float* weights, const float* spectra) {
    using namespace simd;
    const FrameProducts& rows = jobs[0].products[0];
    for (std::int32_t r = 0; r < rows.n_rows; ++r) {
        const auto [sum_re, sum_im] = sum_row_on_lanes(rows, r, spectra, [&](std::size_t e) {
            const float* weight = weights + 2 * lanes * e;
            return std::pair{load_unaligned<Widest>(weight), load_unaligned<Widest>(weight + lanes)};
        });
        alignas(32) float scales[lanes] = {};
        for (std::int32_t k = 0; k < count; ++k) scales[k] = jobs[k].products[0].target.row_scales[r];
        const Widest scale = load<Widest>(scales);
        const Widest re = sum_re * scale;
        const Widest im = sum_im * scale;
        alignas(32) float out_re[lanes];
        alignas(32) float out_im[lanes];
        store_response_lanes<form>(re, im, out_re, out_im);
        for (std::int32_t k = 0; k < count; ++k) {
            const ResponseTarget& target = jobs[k].products[0].target;
            put_response_lane<form>(target.values, static_cast<std::size_t>(r) * target.stride, out_re, out_im, k);
        }
    }
}

// Column 0 of every job, one job per lane (OctaveLanes): the spectra of a
// group of frames, and each row summed with the very operations of a
// group's lane, its own weights on each lane.
void respond_lone_octaves(const FrameJob* jobs, std::int32_t count, const float* weights,
                          const FrameScratch& scratch) {
    throw_if_interrupted();
    transform_lone_frames(jobs, count, scratch);
    switch (jobs[0].products[0].target.form) {
        case ResponseForm::Pairs:
            return multiply_lone_octaves<ResponseForm::Pairs>(jobs, count, weights, scratch.spectra);
        case ResponseForm::Magnitudes:
            return multiply_lone_octaves<ResponseForm::Magnitudes>(jobs, count, weights, scratch.spectra);
    }
}

}  // namespace

extern const CqtKernels cqt_kernels{lanes,
                                    halve_outputs,
                                    respond_frames,
                                    respond_two_lone_frames,
                                    respond_lone_octaves,
                                    undecimate_outputs,
                                    adjoint_frames,
                                    largest_sample_bits};

}  // namespace zentrova::ZENTROVA_FLAVOUR
