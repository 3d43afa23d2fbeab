// fft_forward's transform on every vector path but the scalar one (forced
// through fft_transform_for, as ZENTROVA_SIMD does), against FFTW's
// single-precision plans (FFTW_MEASURE, one thread), Real and Complex, out
// of place, sizes 64 .. 65536.  Prints the best time per transform over
// batches taken by turns, and the ratios of each path to FFTW.  With AVX2,
// Real also shows the time per transform of two run side by side, as the
// frame stage runs them (for information: FFTW runs one at a time here).
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/vector_path.hpp"
#include "fft/fft.hpp"
#include "fft/fft_kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double batch_seconds = 0.002;
constexpr int batches = 60;

void fill_random(float* data, std::size_t count) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i < count; ++i) data[i] = uniform(rng);
}

// Calls per batch so that a batch lasts about batch_seconds.
long calls_per_batch(const std::function<void()>& run) {
    for (long calls = 1;; calls *= 2) {
        const auto t0 = Clock::now();
        for (long i = 0; i < calls; ++i) run();
        if (std::chrono::duration<double>(Clock::now() - t0).count() >= batch_seconds) return calls;
    }
}

double batch_ns_per_call(const std::function<void()>& run, long calls) {
    const auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) run();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// Batches of all contenders by turns, so that all see the same machine
// load; the best batch of each counts.
std::vector<double> best_by_turns(const std::vector<std::function<void()>>& runs) {
    std::vector<long> calls;
    for (const auto& run : runs) calls.push_back(calls_per_batch(run));
    std::vector<double> best(runs.size(), 1e300);
    for (int b = 0; b < batches; ++b) {
        for (std::size_t i = 0; i < runs.size(); ++i) best[i] = std::min(best[i], batch_ns_per_call(runs[i], calls[i]));
    }
    return best;
}

// Nanoseconds per transform: one entry per path, then (Real, AVX2) per
// transform of two side by side, then FFTW.
std::vector<double> time_size(std::int32_t size, zentrova::FftKind kind,
                              const std::vector<zentrova::VectorPath>& paths) {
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

    std::vector<std::function<void()>> runs;
    for (const zentrova::VectorPath path : paths) {
        const zentrova::FftTransform transform = zentrova::fft_transform_for(path);
        runs.emplace_back([&, transform] { transform(*setup, input.data(), output.data(), work.data()); });
    }
    runs.emplace_back([&] { fftwf_execute(plan); });
#if defined(__x86_64__)
    zentrova::AlignedFloatBuffer two_in(2 * floats), two_out(2 * floats), two_work(2 * floats);
    fill_random(two_in.data(), 2 * floats);
    if (kind == zentrova::FftKind::Real && paths.back() == zentrova::VectorPath::Avx2)
        runs.emplace_back(
            [&] { zentrova::avx2::fft_transform_two(*setup, two_in.data(), two_out.data(), two_work.data()); });
#endif
    std::vector<double> best = best_by_turns(runs);
    if (runs.size() > paths.size() + 1) {  // per transform of the pair, after FFTW's
        const double two = best.back() / 2;
        best.pop_back();
        best.push_back(two);
        std::swap(best[best.size() - 1], best[best.size() - 2]);
    }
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
    std::vector<zentrova::VectorPath> paths;
    for (const zentrova::VectorPath path : zentrova::available_vector_paths())
        if (path != zentrova::VectorPath::Scalar) paths.insert(paths.begin(), path);  // 4 lanes first
    std::printf("fft benchmark: %s, FFTW %s; best of %d batches by turns, ns per transform\n", cpu_model().c_str(),
                fftwf_version, batches);
    std::printf("%-8s %8s", "kind", "N");
    for (const zentrova::VectorPath path : paths) std::printf(" %10s", zentrova::vector_path_name(path));
    const bool two = paths.back() == zentrova::VectorPath::Avx2;
    if (two) std::printf(" %10s", "avx2 x2");
    std::printf(" %10s", "fftw");
    for (const zentrova::VectorPath path : paths)
        std::printf(" %9s", (std::string(zentrova::vector_path_name(path)) + "/fftw").c_str());
    std::printf(" %8s\n", "4/8 lanes");
    bool all_met = true;
    for (const zentrova::FftKind kind : {zentrova::FftKind::Real, zentrova::FftKind::Complex}) {
        if (only == (kind == zentrova::FftKind::Real ? "complex" : "real")) continue;
        for (std::int32_t size = 64; size <= 65536; size *= 2) {
            const std::vector<double> t = time_size(size, kind, paths);
            const double fftw = t.back();
            std::printf("%-8s %8d", kind == zentrova::FftKind::Real ? "Real" : "Complex", size);
            for (std::size_t i = 0; i < paths.size(); ++i) std::printf(" %10.1f", t[i]);
            if (two) {
                if (t.size() > paths.size() + 1) {
                    std::printf(" %10.1f", t[paths.size()]);
                } else {
                    std::printf(" %10s", "-");
                }
            }
            std::printf(" %10.1f", fftw);
            for (std::size_t i = 0; i < paths.size(); ++i) std::printf(" %9.2f", t[i] / fftw);
            std::printf(" %8.2f", t.front() / t[paths.size() - 1]);
            const bool targeted = kind == zentrova::FftKind::Real && size <= 16384;
            const bool met = t[paths.size() - 1] <= fftw;
            all_met = all_met && (!targeted || met);
            std::printf("%s\n", targeted ? (met ? "  met" : "  MISSED") : "");
        }
    }
    std::printf("target (fastest path <= FFTW for Real up to 16384): %s\n", all_met ? "met" : "not met");
    return 0;
}
