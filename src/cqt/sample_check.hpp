// The check of a signal's samples that the transforms make when asked: NaN,
// infinity and samples too loud for the results' float32 values are
// refused, the message saying how many and where the first is, or which is
// the largest and what the bound is.  The whole-signal transforms learn the
// largest magnitude in the first halving, which reads every sample anyway;
// a signal that is not halved, or a stream's block, is read once by
// largest_magnitude_bits.  Where the bad samples are is worked out only
// once a check has failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "cqt/schedule.hpp"

namespace zentrova {

// A sample's magnitude as its bit pattern with the sign cleared.  These
// patterns order as the magnitudes do, with infinity above every finite
// value and NaN above infinity, so that one integer maximum finds both the
// largest magnitude and any NaN or infinity.
inline constexpr std::uint32_t infinity_bits = 0x7f800000u;

// Internal linkage: each vector flavour's kernels compile their own copy
// with their own instructions, which a shared inline function would not
// allow (the linker would keep one flavour's for all).
namespace {

[[maybe_unused]] std::uint32_t largest_magnitude_bits(const float* x, std::int64_t n, std::uint32_t largest = 0) {
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        bits &= 0x7fffffffu;
        largest = bits > largest ? bits : largest;
    }
    return largest;
}

}  // namespace

// largest = the larger of it and bits, from any number of threads at once.
void keep_larger(std::atomic<std::uint32_t>& largest, std::uint32_t bits);

// A sample refused: NaN or infinity, or louder than the bound.
class SampleRefusal : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The largest sample magnitude whose transforms by these plans stay well
// inside float32's range: their values, squared for the magnitudes, and the
// class sums of a chromagram.  Derived from the worst-case gain of the
// halvings and of the widest filter.
float loudness_bound(std::span<const CqtPlan> plans);

// What a check names: the samples (`name`, e.g. "y" or "block"), the rate
// that times them, the bound, and the index of the first sample checked in
// the whole signal (a stream's samples pushed before).
struct SampleCheck {
    const char* name = "y";
    double sr = 0.0;
    float bound = 0.0f;
    std::int64_t start = 0;
};

// Throws SampleRefusal when the n samples at x, whose largest magnitude
// has the bit pattern `largest_bits`, hold NaN or infinity (naming how many
// and the first) or a sample above check.bound (naming the largest, the
// first of them, and the bound).
void refuse_bad_samples(const SampleCheck& check, const float* x, std::int64_t n, std::uint32_t largest_bits);

}  // namespace zentrova
