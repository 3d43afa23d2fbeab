// fft_forward against FFTW's single-precision plans (FFTW_MEASURE, one
// thread), Real and Complex, out of place, sizes 64 .. 65536.  Prints the
// best time per transform of several timed batches and the ratio ours/FFTW.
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
constexpr double batch_seconds = 0.02;
constexpr int batches = 7;

template <typename Run>
double best_ns_per_call(Run run) {
    long calls = 1;
    for (;;) {  // grow the batch until it lasts long enough to time
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) run();
        if (std::chrono::duration<double>(Clock::now() - t0).count() >= batch_seconds) break;
        calls *= 2;
    }
    double best = 1e300;
    for (int b = 0; b < batches; ++b) {
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) run();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
    }
    return best;
}

void fill_random(float* data, std::size_t count) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i < count; ++i) data[i] = uniform(rng);
}

double ours_ns(std::int32_t size, zentrova::FftKind kind) {
    const zentrova::FftSetupPtr setup = zentrova::create_fft_setup(size, kind);
    const std::size_t floats = kind == zentrova::Real ? size : 2 * std::size_t(size);
    zentrova::FftBlock input = zentrova::fft_alloc_floats(floats), output = zentrova::fft_alloc_floats(floats),
                       work = zentrova::fft_alloc_floats(floats);
    fill_random(input.get(), floats);
    return best_ns_per_call([&] { zentrova::fft_forward(*setup, input.get(), output.get(), work.get()); });
}

double fftw_ns(std::int32_t size, zentrova::FftKind kind) {
    float* input = fftwf_alloc_real(2 * std::size_t(size));
    fftwf_complex* output = fftwf_alloc_complex(std::size_t(size));
    fftwf_plan plan = kind == zentrova::Real
                          ? fftwf_plan_dft_r2c_1d(size, input, output, FFTW_MEASURE)
                          : fftwf_plan_dft_1d(size, reinterpret_cast<fftwf_complex*>(input), output, FFTW_FORWARD,
                                              FFTW_MEASURE);
    fill_random(input, 2 * std::size_t(size));  // planning may overwrite it
    const double ns = best_ns_per_call([&] { fftwf_execute(plan); });
    fftwf_destroy_plan(plan);
    fftwf_free(output);
    fftwf_free(input);
    return ns;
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
    for (const zentrova::FftKind kind : {zentrova::Real, zentrova::Complex}) {
        if (only == (kind == zentrova::Real ? "complex" : "real")) continue;
        for (std::int32_t size = 64; size <= 65536; size *= 2) {
            const double ours = ours_ns(size, kind), theirs = fftw_ns(size, kind);
            const double ratio = ours / theirs;
            const bool targeted = kind == zentrova::Complex || size <= 16384;
            const double target = kind == zentrova::Real ? 1.3 : 1.5;
            const bool met = !targeted || ratio <= target;
            all_met = all_met && met;
            std::printf("%-8s %8d %12.1f %12.1f %8.2f %8s\n", kind == zentrova::Real ? "Real" : "Complex", size, ours,
                        theirs, ratio, targeted ? (met ? "met" : "MISSED") : "-");
        }
    }
    std::printf("targets (Real <= 1.3 up to 16384, Complex <= 1.5): %s\n", all_met ? "all met" : "not all met");
    return 0;
}
