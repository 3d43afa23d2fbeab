// The adjoint's frame stage, compiled once per vector flavour: a group of
// frames' half spectra gathered from the coefficients through the
// conjugated sparse rows, folded into real sequences whose forward real FFT
// (the forward frames' own, with AVX2 two frames side by side as the
// forward transform sends them) gives each frame's samples, each added at
// its place.  Every lane sees exactly the operations of a lone frame and
// every operation acts lane by lane, so each flavour (and the compiler's own
// vectors within it) gives the same bits.
//
// Why the forward FFT serves: with H the Hermitian spectrum of the frame
// (H[0] = Re Z[0], H[n/2] = Re Z[n/2], H[k] = Z[k] / 2 between, H[n - k] =
// conj H[k]), a = Re H even and b = Im H odd, the samples wanted are x[m] =
// sum_k H[k] e^(2 pi i m k / n) = sum_k (a[k] cos - b[k] sin)(2 pi m k / n).
// The real sequence g = a + b has the transform G[m] = sum_k g[k]
// e^(-2 pi i m k / n), whose real part is sum_k a[k] cos (b is odd, cos
// even) and whose imaginary part is -sum_k b[k] sin (a is even, sin odd):
// x[m] = Re G[m] + Im G[m] and x[n - m] = Re G[m] - Im G[m].
#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/simd.hpp"
#include "cqt/cqt_kernels.hpp"
#include "fft/fft_kernels.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

namespace {

using simd::Vec4;
using simd::Widest;

constexpr std::int32_t lanes = adjoint_lanes;
// The group's lanes in the widest vectors: each bin's real parts fill
// `vectors` of them, its imaginary parts as many more.
constexpr int width = simd::lanes_of<Widest>;
constexpr int vectors = lanes / width;
static_assert(lanes % width == 0);

// The real and imaginary parts of a row's values of the group's frames, each
// times `scale`, lane l frame l (zeros beyond count).  A whole group is split
// in registers: written one float at a time and read back as a vector, it
// would wait for the stores at every row.
void scaled_row(const std::complex<float>* values, std::int32_t count, float scale, Widest* vr, Widest* vi) {
    if (count == lanes) {
        const auto* floats = reinterpret_cast<const float*>(values);
        const simd::Vec4 factor = simd::splat4(scale);
        simd::Vec4 re[lanes / 4], im[lanes / 4];
        for (int q = 0; q < lanes / 4; ++q) {
            const simd::Vec4 first = simd::load4_unaligned(floats + 8 * q);
            const simd::Vec4 second = simd::load4_unaligned(floats + 8 * q + 4);
            re[q] = simd::even_lanes(first, second) * factor;
            im[q] = simd::odd_lanes(first, second) * factor;
        }
#if defined(ZENTROVA_SIMD_AVX2)
        static_assert(vectors == 1 && lanes == 8);
        vr[0] = simd::join(re[0], re[1]);
        vi[0] = simd::join(im[0], im[1]);
#else
        for (int v = 0; v < vectors; ++v) {
            vr[v] = re[v];
            vi[v] = im[v];
        }
#endif
        return;
    }
    alignas(64) float yr[lanes], yi[lanes];
    for (std::int32_t l = 0; l < lanes; ++l) {
        yr[l] = l < count ? values[l].real() * scale : 0.0f;
        yi[l] = l < count ? values[l].imag() * scale : 0.0f;
    }
    for (int v = 0; v < vectors; ++v) {
        vr[v] = simd::load<Widest>(yr + width * v);
        vi[v] = simd::load<Widest>(yi + width * v);
    }
}

// Z[b] += conj(w) * s_r * C[r, t] over every bank's rows, in bank, row and
// entry order, for frames t = first .. first + count - 1 (lane t - first;
// the lanes beyond count get zeros).  Bin b's real parts are floats
// 2 lanes b .. 2 lanes b + lanes - 1, its imaginary parts right after; only
// the bins the rows read are written.
void gather_spectra(const AdjointFrames& job, std::int64_t first, std::int32_t count, float* __restrict z) {
    std::memset(z + 2 * lanes * static_cast<std::size_t>(job.first_bin), 0,
                2 * lanes * static_cast<std::size_t>(job.end_bin - job.first_bin) * sizeof(float));
    for (std::int32_t k = 0; k < job.n_banks; ++k) {
        const AdjointBank& bank = job.banks[k];
        const float* __restrict weights = bank.values;
        const std::int32_t* __restrict bins = bank.bins;
        const std::int32_t* __restrict offsets = bank.row_offsets;
        for (std::int32_t r = 0; r < bank.n_rows; ++r) {
            const std::int64_t row = bank.first_row + r;
            const std::complex<float>* values = job.coefficients + row * job.n_frames + first;
            Widest vr[vectors], vi[vectors];
            scaled_row(values, count, job.row_scales[row], vr, vi);
            const std::int32_t end = offsets[r + 1];
            for (std::int32_t e = offsets[r]; e < end; ++e) {
                float* __restrict bin = z + 2 * lanes * static_cast<std::size_t>(bins[e]);
                const Widest wr = simd::splat<Widest>(weights[2 * static_cast<std::size_t>(e)]);
                const Widest wi = simd::splat<Widest>(weights[2 * static_cast<std::size_t>(e) + 1]);
                for (int v = 0; v < vectors; ++v) {
                    float* re = bin + width * v;
                    float* im = bin + lanes + width * v;
                    simd::store(re, simd::load<Widest>(re) + (wr * vr[v] + wi * vi[v]));
                    simd::store(im, simd::load<Widest>(im) + (wr * vi[v] - wi * vr[v]));
                }
            }
        }
    }
}

// g[j] (the header's) on every lane of the group, into `out` (lanes
// floats): from bin j up to n / 2, from bin n - j above, zero at the bins
// the rows do not read.  Each bin's value is first multiplied by its gain
// (1 without one: exact).
void fold_sample(const AdjointFrames& job, const float* z, std::int32_t j, float* out) {
    using simd::load;
    using simd::splat;
    using simd::store;
    const std::int32_t half = job.n_fft / 2;
    const std::int32_t k = j <= half ? j : job.n_fft - j;
    if (k < job.first_bin || k >= job.end_bin) {
        for (int v = 0; v < vectors; ++v) store(out + width * v, splat<Widest>(0.0f));
        return;
    }
    const float* bin = z + 2 * lanes * static_cast<std::size_t>(k);
    const Widest gain = splat<Widest>(job.gain != nullptr ? job.gain[k] : 1.0f);
    const Widest halving = splat<Widest>(0.5f);
    for (int v = 0; v < vectors; ++v) {
        const Widest re = load<Widest>(bin + width * v) * gain;
        const Widest im = load<Widest>(bin + lanes + width * v) * gain;
        Widest value = re;  // H's ends are real and not halved
        if (k != 0 && k != half) value = (j == k ? re + im : re - im) * halving;
        store(out + width * v, value);
    }
}

// Samples first .. end - 1 of the FFT inputs where any can be nonzero: at
// most two stretches of whole vectors, the bins the rows read and their
// mirror images; the rest of the inputs stays zero.
struct Stretch {
    std::int32_t from = 0;
    std::int32_t to = 0;
};

std::int32_t whole_vectors_to(std::int32_t end) { return (end + 3) & ~3; }

std::array<Stretch, 2> input_stretches(const AdjointFrames& job) {
    const std::int32_t n = job.n_fft, half = n / 2;
    Stretch low{job.first_bin & ~3, std::min(whole_vectors_to(job.end_bin), n)};
    Stretch high;
    const std::int32_t mirror_first = std::max(job.first_bin, 1), mirror_end = std::min(job.end_bin, half);
    if (mirror_first < mirror_end) high = {(n - mirror_end + 1) & ~3, std::min(whole_vectors_to(n - mirror_first + 1), n)};
    // high starts at or above half, low at or below it.
    if (high.from < low.to) {
        low.to = std::max(low.to, high.to);
        high = {};
    }
    return {low, high};
}

// Vector j (floats j .. j + 3) of lane l's FFT input or output, n floats
// each: one lane after another, or (AVX2) lanes 2p and 2p + 1 side by side
// in the paired transform's layout (fft_transform_two).  A flavour uses
// one of the two.
[[maybe_unused]] float* lane_vector(float* area, std::size_t n, std::size_t l, std::size_t j) {
    return area + l * n + j;
}
[[maybe_unused]] float* paired_lane_vector(float* area, std::size_t n, std::size_t l, std::size_t j) {
    return area + (l - l % 2) * n + 2 * j + 4 * (l % 2);
}

// The group's FFT inputs at samples from .. to - 1 (whole vectors), four
// samples of every lane at a time, transposed to where the transform reads
// them.
template <auto vector_at>
void fold_inputs(const AdjointFrames& job, const float* z, Stretch stretch, float* inputs) {
    using namespace simd;
    const auto n = static_cast<std::size_t>(job.n_fft);
    alignas(64) float block[4 * lanes];
    for (std::int32_t j = stretch.from; j < stretch.to; j += 4) {
        for (std::int32_t i = 0; i < 4; ++i) fold_sample(job, z, j + i, block + i * lanes);
        for (std::size_t l = 0; l < lanes; l += 4) {
            Vec4 r0 = load4(block + l);
            Vec4 r1 = load4(block + lanes + l);
            Vec4 r2 = load4(block + 2 * lanes + l);
            Vec4 r3 = load4(block + 3 * lanes + l);
            transpose4(r0, r1, r2, r3);
            const auto at = static_cast<std::size_t>(j);
            store4(vector_at(inputs, n, l, at), r0);
            store4(vector_at(inputs, n, l + 1, at), r1);
            store4(vector_at(inputs, n, l + 2, at), r2);
            store4(vector_at(inputs, n, l + 3, at), r3);
        }
    }
}

// Lane l's samples x (n_fft floats) from its transform G (the real FFT's
// packed spectrum: X[0], X[n/2], then (re, im) of X[1] ..): x[m] = Re G[m] +
// Im G[m] from the bottom up, x[n - m] = Re G[m] - Im G[m] from the top
// down, x[n/2] = X[n/2]; put(i, v) takes samples i .. i + 3.
template <auto vector_at, class Put>
void unfold_samples(float* output, std::int32_t n_fft, std::size_t l, const Put& put) {
    using namespace simd;
    const auto n = static_cast<std::size_t>(n_fft);
    const std::int32_t half = n_fft / 2;
    Vec4 above = with_lane0(splat4(0.0f), vector_at(output, n, l, 0)[1]);
    for (std::int32_t m = half - 4; m >= 0; m -= 4) {
        const auto at = static_cast<std::size_t>(m);
        const Vec4 first = load4(vector_at(output, n, l, 2 * at));
        const Vec4 second = load4(vector_at(output, n, l, 2 * at + 4));
        const Vec4 re = even_lanes(first, second);
        Vec4 im = odd_lanes(first, second);
        if (m == 0) im = with_lane0(im, 0.0f);  // X[0] is real; its slot holds X[n/2]
        const Vec4 difference = re - im;
        put(at, re + im);
        put(n - at - 4, lane0_then_reversed_high(above, difference));
        above = difference;
    }
}

// to[i] += x[p], p = from + i - frame_from: samples from .. end - 1 of the
// frame starting at frame_from.
void add_samples(const float* x, std::int64_t frame_from, std::int64_t from, std::int64_t end, float* to) {
    const std::int64_t first = from - frame_from;
    for (std::int64_t p = first; p < end - frame_from; ++p) to[p - first] = to[p - first] + x[p];
}

// Lane l's frame, starting at sample `at`, added where the target takes it:
// a frame within the block's own samples straight from the transform, any
// other through `frame` (n_fft floats), then in parts.  Each sample gets the
// same one addition either way.
template <auto vector_at>
void add_frame(float* output, std::int32_t n_fft, std::size_t l, std::int64_t at, const AdjointTarget& target,
               float* frame) {
    using namespace simd;
    if (at >= target.owned_from && at + n_fft <= target.length) {
        float* to = target.signal + at;
        unfold_samples<vector_at>(output, n_fft, l, [to](std::size_t i, Vec4 v) {
            store4_unaligned(to + i, load4_unaligned(to + i) + v);
        });
        return;
    }
    unfold_samples<vector_at>(output, n_fft, l, [frame](std::size_t i, Vec4 v) { store4(frame + i, v); });
    const std::int64_t from = at > 0 ? at : 0;
    const std::int64_t end = at + n_fft < target.length ? at + n_fft : target.length;
    if (from >= end) return;
    const std::int64_t split = target.owned_from < from ? from : (target.owned_from > end ? end : target.owned_from);
    if (from < split) add_samples(frame, at, from, split, target.head + (from - target.head_from));
    if (split < end) add_samples(frame, at, split, end, target.signal + split);
}

}  // namespace

void adjoint_frames(const AdjointFrames& job, const AdjointScratch& scratch, std::int64_t first, std::int32_t count,
                    const AdjointTarget& target) {
    if (job.first_bin >= job.end_bin) return;
    gather_spectra(job, first, count, scratch.spectra);
    const std::int32_t n_fft = job.n_fft;
    const auto n = static_cast<std::size_t>(n_fft);
    const auto place = [&](std::int32_t l) { return (first + l) * job.hop - n_fft / 2; };
#if defined(ZENTROVA_SIMD_AVX2)
    for (const Stretch& stretch : input_stretches(job)) {
        fold_inputs<paired_lane_vector>(job, scratch.spectra, stretch, scratch.inputs);
    }
    for (std::int32_t l = 0; l < count; l += 2) {
        fft_transform_two(*job.setup, scratch.inputs + static_cast<std::size_t>(l) * n, scratch.output, scratch.work);
        for (std::int32_t f = l; f < l + 2 && f < count; ++f) {
            add_frame<paired_lane_vector>(scratch.output, n_fft, static_cast<std::size_t>(f % 2), place(f), target,
                                          scratch.frame);
        }
    }
#else
    for (const Stretch& stretch : input_stretches(job)) {
        fold_inputs<lane_vector>(job, scratch.spectra, stretch, scratch.inputs);
    }
    for (std::int32_t l = 0; l < count; ++l) {
        fft_transform(*job.setup, scratch.inputs + static_cast<std::size_t>(l) * n, scratch.output, scratch.work);
        add_frame<lane_vector>(scratch.output, n_fft, 0, place(l), target, scratch.frame);
    }
#endif
}

}  // namespace zentrova::ZENTROVA_FLAVOUR
