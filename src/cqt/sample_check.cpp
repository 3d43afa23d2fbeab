// The bound on a sample's magnitude that a plan's float32 results allow,
// and the refusal of bad samples with the message that says where they are.
#include "cqt/sample_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace zentrova {

namespace {

// The sum of the magnitudes of the filter that any number of halvings make
// together, gain sqrt(2) per halving left aside: 1.695 for one, converging
// to 1.8983 (each halving adds about a quarter of what the one before
// added).  No halved sample is larger than this times sqrt(2) per halving
// times the largest input magnitude.
constexpr double halvings_gain = 1.9;
// Below float32's largest value by this factor, the results are far from
// overflowing: room for the rounding of long sums, for the transforms'
// intermediate values and for a chromagram's class sums of magnitudes.
constexpr double margin = 16.0;

std::string shortest(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// "sample I (T s)", I counted from the start of the whole signal.
std::string sample_place(const SampleCheck& check, std::int64_t i) {
    const std::int64_t index = check.start + i;
    return "sample " + std::to_string(index) + " (" + shortest(static_cast<double>(index) / check.sr) + " s)";
}

float magnitude_of(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t magnitude_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits & 0x7fffffffu;
}

[[noreturn]] void refuse_non_finite(const SampleCheck& check, const float* x, std::int64_t n) {
    std::int64_t count = 0;
    std::int64_t first = -1;
    for (std::int64_t i = 0; i < n; ++i) {
        if (magnitude_bits(x[i]) >= infinity_bits) {
            if (first < 0) first = i;
            ++count;
        }
    }
    throw SampleRefusal(std::string(check.name) + " holds " + std::to_string(count) + " non-finite sample" +
                        (count != 1 ? "s" : "") + " (NaN or infinity), the first at " + sample_place(check, first));
}

[[noreturn]] void refuse_loud(const SampleCheck& check, const float* x, std::int64_t n, std::uint32_t largest_bits) {
    std::int64_t first = 0;
    while (first < n && magnitude_bits(x[first]) != largest_bits) ++first;
    // The place comes last, where the package adds the channel of a stack.
    throw SampleRefusal(std::string(check.name) +
                        " is too loud for the float32 results of these parameters: its largest sample, of magnitude " +
                        shortest(magnitude_of(largest_bits)) + ", passes the bound " + shortest(check.bound) +
                        " (scale the signal down), at " + sample_place(check, first));
}

}  // namespace

void keep_larger(std::atomic<std::uint32_t>& largest, std::uint32_t bits) {
    std::uint32_t seen = largest.load(std::memory_order_relaxed);
    while (bits > seen && !largest.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}

float loudness_bound(std::span<const CqtPlan> plans) {
    // A bin's value is its filter's inner product with the signal at its
    // octave's rate, scaled by 1 / sqrt(filter length): at most the largest
    // input magnitude times halvings_gain times the square root of the
    // filter's length at the input rate.  Squared for a magnitude, it must
    // stay below float32's largest value.
    double widest = 1.0;
    for (const CqtPlan& plan : plans) {
        const double early = std::ldexp(1.0, plan.early_halvings);
        for (const float scale : plan.row_scales) widest = std::max(widest, std::sqrt(early) / scale);
    }
    const double largest_value = std::sqrt(static_cast<double>(std::numeric_limits<float>::max()) / 2.0);
    const double bound = largest_value / (margin * halvings_gain * widest);
    // Rounded down, so that a sample equal to the bound is within it.
    const auto rounded = static_cast<float>(bound);
    return static_cast<double>(rounded) > bound ? std::nextafter(rounded, 0.0f) : rounded;
}

void refuse_bad_samples(const SampleCheck& check, const float* x, std::int64_t n, std::uint32_t largest_bits) {
    if (largest_bits >= infinity_bits) refuse_non_finite(check, x, n);
    if (largest_bits > magnitude_bits(check.bound)) refuse_loud(check, x, n, largest_bits);
}

}  // namespace zentrova
