#include "fft/fft.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/vector_path.hpp"
#include "fft/fft_kernels.hpp"

namespace zentrova {

namespace {

using Index = std::ptrdiff_t;

constexpr std::uint64_t fft_block_alignment = 64;
constexpr float two_pi = 6.2831855f;
// The single-precision values nearest to -2 pi m for m = 1, 2, 3.
constexpr float finish_angle_steps[3] = {-6.2831855f, -12.566371f, -18.849556f};

// ---------------------------------------------------------------- setup --

bool size_is_refused_early(std::int32_t size, std::int32_t kind) {
    if (static_cast<std::uint32_t>(size) > static_cast<std::uint32_t>(fft_max_size)) return true;
    if (size <= 0) return true;
    const std::int32_t multiple = kind == Real ? 32 : 16;
    return size % multiple != 0;
}

void append_radix(FftFactors& factors, std::int32_t radix) {
    factors.radix[factors.count] = radix;
    ++factors.count;
    if (radix == 2 && factors.count > 1) {
        // The list keeps its radix 2 in front.
        for (std::int32_t at = factors.count - 1; at > 0; --at) factors.radix[at] = factors.radix[at - 1];
        factors.radix[0] = 2;
    }
}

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

std::int64_t radix_product(const FftFactors& factors) {
    std::int64_t product = 1;
    for (std::int32_t at = 0; at < factors.count; ++at) product *= factors.radix[at];
    return product;
}

void fill_finish_twiddles(std::int32_t size, std::int32_t n_cvec, float* table) {
    const float inverse_size = 1.0f / static_cast<float>(size);
    for (std::int32_t k = 0; k < n_cvec; ++k) {
        const std::int32_t block = k / 4, lane = k % 4;
        for (std::int32_t m = 1; m <= 3; ++m) {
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

void real_pass_twiddles(const FftFactors& factors, float* table) {
    const std::int32_t n = factors.sub_size;
    const float argh = two_pi / static_cast<float>(n);
    std::int32_t position = 0, l1 = 1;
    for (std::int32_t at = 0; at + 1 < factors.count; ++at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l2 = l1 * ip, ido = n / l2;
        for (std::int32_t j = 1; j < ip; ++j) {
            const float angle_step = static_cast<float>(j * l1) * argh;
            for (std::int32_t i = 1; i <= (ido - 1) / 2; ++i)
                put_twiddle_pair(table + position + 2 * (i - 1), i, angle_step);
            position += ido;
        }
        l1 = l2;
    }
}

void complex_pass_twiddles(const FftFactors& factors, float* table) {
    const std::int32_t n = factors.sub_size;
    const float argh = two_pi / static_cast<float>(n);
    std::int32_t position = 0, l1 = 1;
    for (std::int32_t at = 0; at < factors.count; ++at) {
        const std::int32_t ip = factors.radix[at];
        const std::int32_t l2 = l1 * ip, ido = n / l2;
        for (std::int32_t j = 1; j < ip; ++j) {
            const float angle_step = static_cast<float>(j * l1) * argh;
            // The pair for i = ido spills into the next group's first slot,
            // which that group then overwrites with (1, 0).
            table[position] = 1.0f;
            table[position + 1] = 0.0f;
            for (std::int32_t i = 1; i <= ido; ++i) put_twiddle_pair(table + position + 2 * i, i, angle_step);
            position += 2 * ido;
        }
        l1 = l2;
    }
}

}  // namespace

// ------------------------------------------------------------ interface --

void* fft_alloc_aligned(std::uint64_t bytes) noexcept {
    if (bytes > SIZE_MAX - fft_block_alignment) return nullptr;
    void* heap = std::malloc(static_cast<std::size_t>(bytes + fft_block_alignment));
    if (heap == nullptr) return nullptr;
    const std::uintptr_t aligned =
        (reinterpret_cast<std::uintptr_t>(heap) & ~std::uintptr_t{fft_block_alignment - 1}) + fft_block_alignment;
    void* block = reinterpret_cast<void*>(aligned);
    std::memcpy(static_cast<char*>(block) - sizeof(void*), &heap, sizeof(void*));
    return block;
}

void fft_free_aligned(void* block) noexcept {
    if (block == nullptr) return;
    void* heap = nullptr;
    std::memcpy(&heap, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
    std::free(heap);
}

FftBlock fft_alloc_floats(std::uint64_t count) {
    if (count > (SIZE_MAX - fft_block_alignment) / sizeof(float)) throw std::bad_alloc();
    float* block = static_cast<float*>(fft_alloc_aligned(count * sizeof(float)));
    if (block == nullptr) throw std::bad_alloc();
    return FftBlock(block);
}

void FftSetupDeleter::operator()(FftSetup* setup) const noexcept {
    if (setup == nullptr) return;
    fft_free_aligned(setup->storage);
    delete setup;
}

FftSetupPtr create_fft_setup(std::int32_t size, std::int32_t kind) {
    if (size_is_refused_early(size, kind)) return nullptr;
    FftSetupPtr setup(new FftSetup{});
    setup->size = size;
    setup->kind = kind;
    const std::uint32_t unsigned_size = static_cast<std::uint32_t>(size);
    setup->n_cvec = static_cast<std::int32_t>(kind == Real ? unsigned_size >> 3 : unsigned_size >> 2);
    setup->storage = static_cast<float*>(fft_alloc_aligned(32 * static_cast<std::uint64_t>(setup->n_cvec)));
    if (setup->storage == nullptr) throw std::bad_alloc();
    setup->finish_twiddles = setup->storage;
    setup->pass_twiddles = setup->storage + 4 * ((6 * setup->n_cvec) / 4);
    fill_finish_twiddles(size, setup->n_cvec, setup->finish_twiddles);

    const std::int32_t n = static_cast<std::int32_t>(unsigned_size >> 2);
    static constexpr std::int32_t real_trials[4] = {4, 2, 3, 5};
    static constexpr std::int32_t complex_trials[4] = {5, 3, 4, 2};
    setup->factors = factorize(n, kind == Real ? real_trials : complex_trials);
    if (radix_product(setup->factors) != n) return nullptr;
    if (kind == Real) {
        real_pass_twiddles(setup->factors, setup->pass_twiddles);
    } else {
        complex_pass_twiddles(setup->factors, setup->pass_twiddles);
    }
    return setup;
}

void fft_forward(const FftSetup& setup, const float* input, float* output, float* work) {
    const FftTransform transform = fft_transform_for(selected_vector_path());
    FftBlock scratch;
    if (work == nullptr) {
        const Index floats = setup.kind == Real ? Index{setup.size} : 2 * Index{setup.size};
        scratch = fft_alloc_floats(static_cast<std::uint64_t>(floats));
        work = scratch.get();
    }
    transform(setup, input, output, work);
}

}  // namespace zentrova
