// Single-precision forward FFT of real or complex input on 4-lane vectors.
//
// Spectrum layout (forward, unscaled, X[k] = sum_m x[m] e^(-2 pi i m k / N)):
//   Real    N floats in, N floats out: out[0] = X[0], out[1] = X[N/2],
//           out[2k], out[2k+1] = Re, Im X[k] for k = 1 .. N/2 - 1.
//   Complex 2N interleaved floats (re, im) in, 2N out, X[0 .. N-1] in order.
// Supported sizes: Real N a positive multiple of 32, Complex N a positive
// multiple of 16, N <= 2^26, N/4 a product of 2, 3, 4 and 5.
//
// A setup is immutable once created; any number of threads may run
// fft_forward with one setup at once, each with its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aligned_buffer.hpp"
#include "common/vector_path.hpp"

namespace zentrova {

enum class FftKind : std::int32_t { Real = 0, Complex = 1 };

inline constexpr std::int32_t fft_max_size = std::int32_t{1} << 26;

struct FftFactors {
    std::int32_t sub_size = 0;  // N/4, the length of each lane's sub-transform
    std::int32_t count = 0;     // number of radices
    std::int32_t radix[23] = {};
};

struct FftSetup {
    std::int32_t size = 0;
    std::int32_t n_cvec = 0;  // N/8 for Real, N/4 for Complex
    FftFactors factors;
    FftKind kind = FftKind::Real;
    AlignedFloatBuffer storage;  // 2 * n_cvec vectors: the twiddles below point into it
    float* finish_twiddles = nullptr;
    float* pass_twiddles = nullptr;
};

using FftSetupPtr = std::unique_ptr<FftSetup>;

// Null for a refused size; throws std::bad_alloc (having freed what it
// allocated) when memory runs out.
FftSetupPtr create_fft_setup(std::int32_t size, FftKind kind);

// The floats a transform's input, output and work area each hold: N for
// Real, 2N for Complex.
std::uint64_t fft_floats(std::int32_t size, FftKind kind);

// input, output, work: fft_floats(size, kind) floats each, 16-byte
// aligned.  output may equal input; work must differ from both, or be null,
// in which case a scratch area is allocated for the call.  `path` is the
// call's vector path (RunSettings::path); every path gives the same bits.
void fft_forward(const FftSetup& setup, const float* input, float* output, float* work, VectorPath path);

// The setup for (size, kind) from the process-wide cache (shared_cache.hpp,
// bounded by `cache_bound` bytes), created on first request; null for a
// refused size (remembered while the cache keeps it).  Thread-safe.
std::shared_ptr<const FftSetup> get_fft_setup(std::int32_t size, FftKind kind, std::uint64_t cache_bound);

// Whether get_fft_setup has a setup (or a refusal) for (size, kind) kept or
// being created.
bool fft_setup_cached(std::int32_t size, FftKind kind);

// The bytes a setup of (size, kind) holds.
std::uint64_t fft_setup_bytes(std::int32_t size, FftKind kind);

// How many times get_fft_setup has called create_fft_setup in this process.
std::uint64_t fft_setup_creations();

}  // namespace zentrova
