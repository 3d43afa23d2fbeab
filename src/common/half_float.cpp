// The conversion of half_float.hpp: a scalar rounding of the bit patterns,
// and on x86-64 the processor's own conversion where it has one, compiled
// for that instruction set alone and chosen at run time, so that the module
// still runs on any processor of its architecture.
#include "common/half_float.hpp"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zentrova {

namespace {

constexpr std::uint32_t magnitude_mask = 0x7fffffffu;
constexpr std::uint32_t float_infinity = 0x7f800000u;
// 65520: halfway from the largest half (65504) to the next power of two; from it up a value rounds to infinity.
constexpr std::uint32_t rounds_to_infinity = 0x477ff000u;
// 2^-14, the least normal half.
constexpr std::uint32_t least_normal = 0x38800000u;
// 2^-25, half the least subnormal half: up to it a value rounds to zero.
constexpr std::uint32_t rounds_to_zero = 0x33000000u;
constexpr std::uint16_t half_infinity = 0x7c00u;
constexpr std::uint16_t half_quiet_bit = 0x0200u;

// The subnormal half m * 2^-24 nearest to a float of biased exponent 102 .. 112.
std::uint16_t subnormal_half(std::uint32_t magnitude) {
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x007fffffu) | 0x00800000u;
    const std::uint32_t shift = 126 - exponent;
    std::uint32_t m = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (m & 1u) != 0)) ++m;  // m may reach 1024: the least normal half
    return static_cast<std::uint16_t>(m);
}

#if defined(__x86_64__)
bool processor_converts_halves() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
}

__attribute__((target("avx,f16c"))) std::size_t convert_by_eights(const float* in, std::size_t n,
                                                                   std::uint16_t* out) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves);
    }
    return i;
}
#endif

}  // namespace

std::uint16_t half_of(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & magnitude_mask;
    if (magnitude > float_infinity) {
        return static_cast<std::uint16_t>(sign | half_infinity | half_quiet_bit | ((magnitude >> 13) & 0x03ffu));
    }
    if (magnitude >= rounds_to_infinity) return sign | half_infinity;
    if (magnitude >= least_normal) {
        // Rounded at the 13 bits a half drops, ties to even; a carry into the exponent is the right half.
        const std::uint32_t rounded = magnitude + 0x0fffu + ((magnitude >> 13) & 1u);
        return static_cast<std::uint16_t>(sign | ((rounded - ((127u - 15u) << 23)) >> 13));
    }
    if (magnitude <= rounds_to_zero) return sign;
    return static_cast<std::uint16_t>(sign | subnormal_half(magnitude));
}

void to_half_floats(const float* in, std::size_t n, std::uint16_t* out, VectorPath path) {
    std::size_t done = 0;
#if defined(__x86_64__)
    static const bool converts = processor_converts_halves();
    if (path == VectorPath::Avx2 && converts) done = convert_by_eights(in, n, out);
#else
    (void)path;
#endif
    for (std::size_t i = done; i < n; ++i) out[i] = half_of(in[i]);
}

}  // namespace zentrova
