// The FFT engine's setups (factorisation and twiddle tables) and its entry
// point, which runs the vector path's transform (fft_transform_kernels.cpp:
// the radix passes by turns between two buffers, then the finishing step).
#include "fft/fft.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/interruption.hpp"
#include "common/vector_path.hpp"
#include "fft/fft_kernels.hpp"

namespace zentrova {

namespace {

using Index = std::ptrdiff_t;

constexpr float two_pi = 6.2831855f;
// The single-precision values nearest to -2 pi m for m = 1, 2, 3.
constexpr float finish_angle_steps[3] = {-6.2831855f, -12.566371f, -18.849556f};

// Setups from this size up take long enough (milliseconds, up to seconds at
// 2^26) that their loops look for stop requests; smaller ones finish before
// anyone could notice.
void check_stop_if_long(std::int32_t size) {
    if (size >= fft_interruptible_size) throw_if_interrupted();
}

// ---------------------------------------------------------------- setup --

bool size_is_refused_early(std::int32_t size, FftKind kind) {
    // The unsigned comparison also refuses negative sizes: -16 turns into 4294967280, far above
    // 2^26, so only zero is left for the next test.
    if (static_cast<std::uint32_t>(size) > static_cast<std::uint32_t>(fft_max_size)) return true;
    if (size <= 0) return true;
    // These multiples make n_cvec divisible by 4 for both kinds, so the finishing twiddles fill
    // whole blocks of four lanes.
    const std::int32_t multiple = kind == FftKind::Real ? 32 : 16;
    return size % multiple != 0;
}

// The caller makes sure there is room for one more radix. Appending 2 to {4, 4} shifts both fours
// up over the new entry and gives {2, 4, 4}.
void append_radix(FftFactors& factors, std::int32_t radix) {
    factors.radix[factors.count] = radix;
    ++factors.count;
    if (radix == 2 && factors.count > 1) {
        // The list keeps its radix 2 in front.
        for (std::int32_t at = factors.count - 1; at > 0; --at) factors.radix[at] = factors.radix[at - 1];
        factors.radix[0] = 2;
    }
}

// Divides out each trial radix as often as it goes, in the order given, which sets the order of
// the passes apart from a leading 2. For n = 24 the real trials give {2, 4, 3} and the complex
// ones {2, 3, 4}. A remainder with other primes is dropped silently, so the caller has to compare
// radix_product with n.
FftFactors factorize(std::int32_t n, const std::int32_t (&trial)[4]) {
    FftFactors factors;
    factors.sub_size = n;
    std::int32_t rest = n;
    constexpr std::int32_t capacity = sizeof(factors.radix) / sizeof(factors.radix[0]);
    for (const std::int32_t t : trial) {
        while (rest != 1 && rest % t == 0 && factors.count < capacity) {
            append_radix(factors, t);
            rest /= t;
        }
    }
    return factors;
}

// Equals n only if factorize left no remainder: n = 56 yields {2, 4}, whose product 8 exposes the
// leftover 7.
std::int64_t radix_product(const FftFactors& factors) {
    std::int64_t product = 1;
    for (std::int32_t at = 0; at < factors.count; ++at) product *= factors.radix[at];
    return product;
}

// Each block of 24 floats serves four consecutive k: for m = 1, 2, 3 in turn, four cosines and
// then four sines. With k = 5 and m = 2 the cosine lands at 24 + 8 + 1 = 33 and the sine at 37.
void fill_finish_twiddles(std::int32_t size, std::int32_t n_cvec, float* table) {
    const float inverse_size = 1.0f / static_cast<float>(size);
    for (std::int32_t k = 0; k < n_cvec; ++k) {
        if (k % fft_interruptible_size == 0) check_stop_if_long(size);
        const std::int32_t block = k / 4, lane = k % 4;
        for (std::int32_t m = 1; m <= 3; ++m) {
            // The grouping fixes how the single-precision products round; regrouping them can
            // change the low bits of the table.
            const float angle = (static_cast<float>(k) * finish_angle_steps[m - 1]) * inverse_size;
            float* entry = table + 24 * block + 8 * (m - 1) + lane;
            entry[0] = std::cos(angle);
            entry[4] = std::sin(angle);
        }
    }
}

void put_twiddle_pair(float* at, std::int32_t i, float angle_step) {
    const float angle = static_cast<float>(i) * angle_step;
    at[0] = std::cos(angle);
    at[1] = std::sin(angle);
}

// Each pass gets ip - 1 groups of ido floats, one per j. The last radix is left out because its
// ido is 1, which has no interior columns to twiddle. For n = 24 with {2, 4, 3} that is one group
// of 12 and three of 3, 21 floats in all.
void real_pass_twiddles(const FftFactors& factors, float* table) {
    const std::int32_t n = factors.sub_size;
    const float radians_per_point = two_pi / static_cast<float>(n);
    std::int32_t position = 0, l1 = 1;
    for (std::int32_t at = 0; at + 1 < factors.count; ++at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l2 = l1 * ip, ido = n / l2;
        for (std::int32_t j = 1; j < ip; ++j) {
            // The test takes the run length ido, not the transform size, so passes with short runs
            // skip the stop check even in a large setup.
            check_stop_if_long(ido);
            const float angle_step = static_cast<float>(j * l1) * radians_per_point;
            for (std::int32_t i = 1; i <= (ido - 1) / 2; ++i) {
                if (i % fft_interruptible_size == 0) check_stop_if_long(ido);
                // Pair i sits at 2 * (i - 1) because the real passes read the twiddle of column 2i
                // at offset 2i - 2.
                put_twiddle_pair(table + position + 2 * (i - 1), i, angle_step);
            }
            position += ido;
        }
        l1 = l2;
    }
}

// Unlike the real table, this one covers the last radix too, and each group holds 2 * ido floats
// that open with (1, 0), so element i of a run finds its pair at offset 2i.
void complex_pass_twiddles(const FftFactors& factors, float* table) {
    const std::int32_t n = factors.sub_size;
    const float radians_per_point = two_pi / static_cast<float>(n);
    std::int32_t position = 0, l1 = 1;
    for (std::int32_t at = 0; at < factors.count; ++at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l2 = l1 * ip, ido = n / l2;
        for (std::int32_t j = 1; j < ip; ++j) {
            check_stop_if_long(ido);
            const float angle_step = static_cast<float>(j * l1) * radians_per_point;
            // The pair for i = ido spills into the next group's first slot,
            // which that group then overwrites with (1, 0).
            table[position] = 1.0f;
            table[position + 1] = 0.0f;
            // After the very last group the spilled pair has no successor and stays in the table,
            // which therefore takes 2n floats: for n = 4 with {4}, groups at 0, 2 and 4 and the
            // spill at 6 and 7.
            for (std::int32_t i = 1; i <= ido; ++i) {
                if (i % fft_interruptible_size == 0) check_stop_if_long(ido);
                put_twiddle_pair(table + position + 2 * i, i, angle_step);
            }
            position += 2 * ido;
        }
        l1 = l2;
    }
}

}  // namespace

// ------------------------------------------------------------ interface --

std::uint64_t fft_setup_bytes(std::int32_t size, FftKind kind) {
    // 32 floats per complex vector of the setup: twiddles of the passes and
    // of the finishing step.
    const std::uint64_t n_cvec = static_cast<std::uint64_t>(size) / (kind == FftKind::Real ? 8 : 4);
    // Has to stay in step with the storage size allocated in create_fft_setup.
    return 32 * n_cvec * sizeof(float) + sizeof(FftSetup);
}

std::uint64_t fft_floats(std::int32_t size, FftKind kind) {
    const auto points = static_cast<std::uint64_t>(size);
    return kind == FftKind::Real ? points : 2 * points;
}

FftSetupPtr create_fft_setup(std::int32_t size, FftKind kind) {
    if (size_is_refused_early(size, kind)) return nullptr;
    FftSetupPtr setup(new FftSetup{});
    setup->size = size;
    setup->kind = kind;
    const std::uint32_t unsigned_size = static_cast<std::uint32_t>(size);
    setup->n_cvec = static_cast<std::int32_t>(kind == FftKind::Real ? unsigned_size >> 3 : unsigned_size >> 2);
    setup->storage = AlignedFloatBuffer(32 * static_cast<std::uint64_t>(setup->n_cvec));
    setup->finish_twiddles = setup->storage.data();
    // The pass twiddles start right behind the finishing ones, which take 6 floats per k: for Real
    // N = 96, n_cvec is 12 and the offset 72, three blocks of 24.
    setup->pass_twiddles = setup->storage.data() + 4 * ((6 * setup->n_cvec) / 4);
    fill_finish_twiddles(size, setup->n_cvec, setup->finish_twiddles);

    const std::int32_t n = static_cast<std::int32_t>(unsigned_size >> 2);
    static constexpr std::int32_t real_trials[4] = {4, 2, 3, 5};
    static constexpr std::int32_t complex_trials[4] = {5, 3, 4, 2};
    setup->factors = factorize(n, kind == FftKind::Real ? real_trials : complex_trials);
    // Sizes with a prime factor above 5 are refused only here, after the allocation; returning
    // null lets the unique_ptr free the setup. The pass tables below rely on the radices
    // multiplying to n.
    if (radix_product(setup->factors) != n) return nullptr;
    if (kind == FftKind::Real) {
        real_pass_twiddles(setup->factors, setup->pass_twiddles);
    } else {
        complex_pass_twiddles(setup->factors, setup->pass_twiddles);
    }
    return setup;
}

void fft_forward(const FftSetup& setup, const float* input, float* output, float* work, VectorPath path) {
    const FftTransform transform = fft_transform_for(path);
    AlignedFloatBuffer scratch;
    // The scratch buffer is declared outside this block so that it outlives the transform call
    // that writes through work.
    if (work == nullptr) {
        scratch = AlignedFloatBuffer(fft_floats(setup.size, setup.kind));
        work = scratch.data();
    }
    transform(setup, input, output, work);
}

}  // namespace zentrova
