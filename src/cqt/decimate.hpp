// Halving of a signal's sample rate: a 65-tap Kaiser-windowed half-band
// low-pass (cut-off at a quarter of the input rate), every second sample
// kept, gain sqrt(2).  The filter is designed once per process.  The outputs
// of a long signal (2^16 or more) are shared among worker threads as the
// call's RunSettings::threads allows; the result does not depend on their
// number.
#pragma once

#include <cstdint>

#include "common/aligned_buffer.hpp"
#include "common/run_settings.hpp"
#include "cqt/signal_window.hpp"

namespace zentrova {

struct HalfbandFilter {
    float centre_tap = 0.0f;  // h[32]
    float odd_taps[32] = {};  // odd_taps[m] = h[2m + 1] == odd_taps[31 - m]: the design is symmetric to the bit
};

HalfbandFilter design_halfband_filter();

// (n + 1) / 2, without overflow for n = 2^31 - 1.
constexpr std::int32_t halved_length(std::int32_t n) { return n / 2 + n % 2; }
constexpr std::int64_t halved_length(std::int64_t n) { return n / 2 + n % 2; }

// Output k reads input samples 2k - halving_reach .. 2k + halving_reach (the
// taps further out are zero).
inline constexpr std::int64_t halving_reach = 31;

// The process-wide filter, designed on first use (thread-safe).
const HalfbandFilter& halfband_filter();

// output[k] = sqrt(2) * sum_i h[i] x[2k + i - 32], x zero outside 0 .. n-1;
// output is resized to (n + 1) / 2 and every element written.  x must not
// point into output.  Every sample of x is read: returns the largest
// magnitude's bits (sample_check.hpp) of them.
std::uint32_t decimate_by_two(const float* x, std::int32_t n, AlignedFloatBuffer& output, const RunSettings& settings);

// Outputs from .. from+n_outputs-1 of the halving of x.length samples, into
// out[0 .. n_outputs-1]: the values decimate_by_two gives them.  Every sample
// these outputs read from 0 to x.length - 1 must be held by x.  Returns the
// largest magnitude's bits (sample_check.hpp) of the samples they read.
std::uint32_t decimate_range(const SignalWindow& x, std::int64_t from, std::int64_t n_outputs, float* out,
                    const RunSettings& settings);

}  // namespace zentrova
