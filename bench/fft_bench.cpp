// fft_forward against FFTW's single-precision plans (FFTW_MEASURE, one
// thread), Real and Complex, out of place, sizes 64 .. 65536.  Prints the
// best time per transform over alternating timed batches and the ratio
// ours/FFTW.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "common/simd.hpp"
#include "fft/fft.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double batch_seconds = 0.002;
constexpr int batches = 100;

void fill_random(float* data, std::size_t count) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i < count; ++i) data[i] = uniform(rng);
}

// Calls per batch so that a batch lasts about batch_seconds.
template <typename Run>
long calls_per_batch(Run& run) {
    for (long calls = 1;; calls *= 2) {
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) run();
        if (std::chrono::duration<double>(Clock::now() - t0).count() >= batch_seconds) return calls;
    }
}

template <typename Run>
double batch_ns_per_call(Run& run, long calls) {
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) run();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

struct Timings {
    double ours;
    double fftw;
};

// Batches of the two alternate, so that both see the same machine load; the
// best batch of each counts.
template <typename Ours, typename Fftw>
Timings best_of_alternating(Ours ours, Fftw fftw) {
    const long ours_calls = calls_per_batch(ours), fftw_calls = calls_per_batch(fftw);
    Timings best{1e300, 1e300};
    for (int b = 0; b < batches; ++b) {
        best.ours = std::min(best.ours, batch_ns_per_call(ours, ours_calls));
        best.fftw = std::min(best.fftw, batch_ns_per_call(fftw, fftw_calls));
    }
    return best;
}

Timings time_size(std::int32_t size, zentrova::FftKind kind) {
    const zentrova::FftSetupPtr setup = zentrova::create_fft_setup(size, kind);
    const std::size_t floats = zentrova::fft_floats(size, kind);
    zentrova::AlignedFloatBuffer input(floats), output(floats), work(floats);
    fill_random(input.data(), floats);

    float* fftw_input = fftwf_alloc_real(2 * std::size_t(size));
    fftwf_complex* fftw_output = fftwf_alloc_complex(std::size_t(size));
    fftwf_plan plan = kind == zentrova::FftKind::Real
                          ? fftwf_plan_dft_r2c_1d(size, fftw_input, fftw_output, FFTW_MEASURE)
                          : fftwf_plan_dft_1d(size, reinterpret_cast<fftwf_complex*>(fftw_input), fftw_output,
                                              FFTW_FORWARD, FFTW_MEASURE);
    fill_random(fftw_input, 2 * std::size_t(size));  // planning may overwrite it

    const Timings best = best_of_alternating(
        [&] { zentrova::fft_forward(*setup, input.data(), output.data(), work.data()); },
        [&] { fftwf_execute(plan); });
    fftwf_destroy_plan(plan);
    fftwf_free(fftw_output);
    fftwf_free(fftw_input);
    return best;
}

std::string cpu_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument "real" or "complex" times one kind only.
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("fft benchmark: %s, vectors %s, FFTW %s\n", cpu_model().c_str(), zentrova::simd::backend_name,
                fftwf_version);
    std::printf("%-8s %8s %12s %12s %8s %8s\n", "kind", "N", "ours ns", "fftw ns", "ratio", "target");
    bool all_met = true;
    for (const zentrova::FftKind kind : {zentrova::FftKind::Real, zentrova::FftKind::Complex}) {
        if (only == (kind == zentrova::FftKind::Real ? "complex" : "real")) continue;
        for (std::int32_t size = 64; size <= 65536; size *= 2) {
            const Timings t = time_size(size, kind);
            const double ratio = t.ours / t.fftw;
            const bool targeted = kind == zentrova::FftKind::Complex || size <= 16384;
            const double target = kind == zentrova::FftKind::Real ? 1.3 : 1.5;
            const bool met = !targeted || ratio <= target;
            all_met = all_met && met;
            std::printf("%-8s %8d %12.1f %12.1f %8.2f %8s\n", kind == zentrova::FftKind::Real ? "Real" : "Complex", size, t.ours,
                        t.fftw, ratio, targeted ? (met ? "met" : "MISSED") : "-");
        }
    }
    std::printf("targets (Real <= 1.3 up to 16384, Complex <= 1.5): %s\n", all_met ? "all met" : "not all met");
    return 0;
}
