// The adjoint's frame stage, compiled once per vector flavour: a group of
// frames' half spectra gathered from the coefficients through the
// conjugated sparse rows, packed for a complex FFT of half the size, and
// each inverse-transformed and added at its place.  Every lane sees exactly
// the operations of a lone frame and every operation acts lane by lane, so
// each flavour (and the compiler's own vectors within it) gives the same
// bits.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/simd.hpp"
#include "cqt/cqt_kernels.hpp"

namespace zentrova::ZENTROVA_FLAVOUR {

namespace {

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
// 2 lanes b .. 2 lanes b + lanes - 1, its imaginary parts right after.
void gather_spectra(const AdjointFrames& job, std::int64_t first, std::int32_t count, float* __restrict z) {
    std::memset(z, 0, lanes * (static_cast<std::size_t>(job.n_fft) + 2) * sizeof(float));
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

// The FFT inputs of the group's frames, x[m] = Re sum_{k=0}^{n/2} Z[k]
// e^(2 pi i m k / n) being wanted.  With H the Hermitian spectrum (H[0] =
// Re Z[0], H[n/2] = Re Z[n/2], H[k] = Z[k] / 2 between), z[p] = x[2p] +
// i x[2p+1] is the inverse DFT of n / 2 points of G[k] = (H[k] + conj
// H[n/2-k]) + i (H[k] - conj H[n/2-k]) e^(2 pi i k / n); conj G goes in, so
// that the forward FFT gives conj z.  Float j of frame l's input is packed[j
// lanes + l].
void pack_inputs(const AdjointFrames& job, const float* __restrict z, float* __restrict packed) {
    using simd::load;
    using simd::splat;
    using simd::store;
    const std::int32_t half = job.n_fft / 2;
    const float* __restrict tw = job.twiddles;
    const float* z_half = z + 2 * lanes * static_cast<std::size_t>(half);
    // Negation as a product by -1, exact for every value, zeros' signs included.
    const Widest minus = splat<Widest>(-1.0f);
    const Widest zero = splat<Widest>(0.0f);
    const Widest halving = splat<Widest>(0.5f);
    for (int v = 0; v < vectors; ++v) {
        const Widest ar = load<Widest>(z + width * v), br = load<Widest>(z_half + width * v);
        const Widest sr = ar + br, dr = ar - br;
        const Widest c = splat<Widest>(tw[0]), s = splat<Widest>(tw[1]);
        store(packed + width * v, sr - (dr * s + zero * c));
        store(packed + lanes + width * v, (zero + (dr * c - zero * s)) * minus);
    }
    for (std::int32_t k = 1; k < half; ++k) {
        const float* a = z + 2 * lanes * static_cast<std::size_t>(k);
        const float* b = z + 2 * lanes * static_cast<std::size_t>(half - k);
        const Widest c = splat<Widest>(tw[2 * k]), s = splat<Widest>(tw[2 * k + 1]);
        float* out = packed + 2 * lanes * static_cast<std::size_t>(k);
        for (int v = 0; v < vectors; ++v) {
            const Widest ar = halving * load<Widest>(a + width * v);
            const Widest ai = halving * load<Widest>(a + lanes + width * v);
            const Widest br = halving * load<Widest>(b + width * v);
            const Widest bi = (halving * load<Widest>(b + lanes + width * v)) * minus;
            const Widest sr = ar + br, si = ai + bi;
            const Widest dr = ar - br, di = ai - bi;
            store(out + width * v, sr - (dr * s + di * c));
            store(out + lanes + width * v, (si + (dr * c - di * s)) * minus);
        }
    }
}

// Float j of lane l's input from packed[j lanes + l] to lanes[l n_fft + j],
// four floats of four lanes at a time (n_fft is a multiple of four).
void unpack_lanes(const float* packed, std::int32_t n_fft, float* lanes_out) {
    using namespace simd;
    const auto n = static_cast<std::size_t>(n_fft);
    for (std::size_t j = 0; j < n; j += 4) {
        for (std::size_t l = 0; l < lanes; l += 4) {
            Vec4 r0 = load4(packed + j * lanes + l);
            Vec4 r1 = load4(packed + (j + 1) * lanes + l);
            Vec4 r2 = load4(packed + (j + 2) * lanes + l);
            Vec4 r3 = load4(packed + (j + 3) * lanes + l);
            transpose4(r0, r1, r2, r3);
            store4(lanes_out + l * n + j, r0);
            store4(lanes_out + (l + 1) * n + j, r1);
            store4(lanes_out + (l + 2) * n + j, r2);
            store4(lanes_out + (l + 3) * n + j, r3);
        }
    }
}

// to[i] += out[p], p = from + i - frame_from, negated at odd p: samples
// from .. end - 1 of the frame starting at frame_from, the conjugate of the
// FFT's output.  Negating is exact, so the vectors and the lone samples at
// either end give the same bits.
void add_conjugate(const float* out, std::int64_t frame_from, std::int64_t from, std::int64_t end, float* to) {
    using namespace simd;
    static constexpr std::array<float, 4> signs{1.0f, -1.0f, 1.0f, -1.0f};
    const Vec4 conjugate = load4_unaligned(signs.data());
    const std::int64_t first = from - frame_from;
    const std::int64_t p_end = end - frame_from;
    std::int64_t p = first;
    for (; p < p_end && p % 4 != 0; ++p) to[p - first] = to[p - first] + (p % 2 == 0 ? out[p] : -out[p]);
    for (; p + 4 <= p_end; p += 4) {
        store4_unaligned(to + (p - first), load4_unaligned(to + (p - first)) + load4(out + p) * conjugate);
    }
    for (; p < p_end; ++p) to[p - first] = to[p - first] + (p % 2 == 0 ? out[p] : -out[p]);
}

// The frame's samples at .. at + n_fft - 1 added where the target takes them.
void add_frame(const float* out, std::int32_t n_fft, std::int64_t at, const AdjointTarget& target) {
    const std::int64_t from = at > 0 ? at : 0;
    const std::int64_t end = at + n_fft < target.length ? at + n_fft : target.length;
    if (from >= end) return;
    const std::int64_t split = target.owned_from < from ? from : (target.owned_from > end ? end : target.owned_from);
    if (from < split) add_conjugate(out, at, from, split, target.head + (from - target.head_from));
    if (split < end) add_conjugate(out, at, split, end, target.signal + split);
}

// Every lane of bin b, real and imaginary parts, times gain[b].
void apply_gain(const AdjointFrames& job, float* __restrict z) {
    const std::int32_t bins = job.n_fft / 2 + 1;
    for (std::int32_t b = 0; b < bins; ++b) {
        const Widest g = simd::splat<Widest>(job.gain[b]);
        float* bin = z + 2 * lanes * static_cast<std::size_t>(b);
        for (int v = 0; v < 2 * vectors; ++v) simd::store(bin + width * v, simd::load<Widest>(bin + width * v) * g);
    }
}

}  // namespace

void adjoint_frames(const AdjointFrames& job, const AdjointScratch& scratch, std::int64_t first, std::int32_t count,
                    const AdjointTarget& target) {
    gather_spectra(job, first, count, scratch.spectra);
    if (job.gain != nullptr) apply_gain(job, scratch.spectra);
    pack_inputs(job, scratch.spectra, scratch.packed);
    const std::int32_t n_fft = job.n_fft;
    unpack_lanes(scratch.packed, n_fft, scratch.inputs);
    for (std::int32_t l = 0; l < count; ++l) {
        const float* input = scratch.inputs + static_cast<std::size_t>(l) * static_cast<std::size_t>(n_fft);
        fft_forward(*job.setup, input, scratch.output, scratch.work, job.path);
        add_frame(scratch.output, n_fft, (first + l) * job.hop - n_fft / 2, target);
    }
}

}  // namespace zentrova::ZENTROVA_FLAVOUR
