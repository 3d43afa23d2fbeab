// Where one transform's time goes, for `make bench`: the octaves of a call
// redone level by level on the calling thread with a stopwatch around each
// halving and each frame response, the FFT's share of the latter estimated
// by running as many transforms of the same size alone (as the selected
// vector path runs them), and the rest of a whole call (the result's memory,
// bank lookups, starting threads) as what remains.  A long signal's call
// runs in segments, each block halved and framed while in the cache, and
// then takes less than its stages timed level by level: the rest is then 0,
// and the call's own time is printed beside them.
//
//     zentrova_stage_profile SR HOP N_BINS BINS_PER_OCTAVE SECONDS
//
// prints one JSON object of seconds per stage.  The signal is four tones
// and a little noise, as in bench/run.py.  Then the call's halvings alone,
// into buffers allocated beforehand (best of several), beside their
// arithmetic floor: the additions and multiplications of one output of the
// halving kernel times the outputs, over the peak rate of the vector unit
// measured in the same run by a loop of independent multiplications and
// additions of the path's widest vectors.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "common/aligned_buffer.hpp"
#include "cqt/cqt.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "common/run_settings.hpp"
#include "common/vector_path.hpp"
#include "fft/fft.hpp"
#include "fft/fft_kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using namespace zentrova;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> test_signal(double seconds, double sr) {
    std::mt19937 rng(0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> y(static_cast<std::size_t>(seconds * sr));
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double t = static_cast<double>(i) / sr;
        double tones = 0.0;
        for (const double f : {110.0, 261.63, 440.0, 1318.5}) tones += std::sin(2 * std::numbers::pi * f * t);
        y[i] = static_cast<float>(0.2 * tones + 0.05 * noise(rng));
    }
    return y;
}

struct Profile {
    double decimation = 0.0;
    double frames = 0.0;
    double fft = 0.0;
    double whole = 0.0;
};

// The FFTs of one octave's frames alone, on a constant frame, as the frame
// stage runs them on the selected vector path: with AVX2, two side by side.
double fft_seconds(std::int32_t n_fft, std::int32_t n_frames, const RunSettings& settings) {
    const std::shared_ptr<const FftSetup> setup = get_fft_setup(n_fft, FftKind::Real, settings.cache_bytes);
    const VectorPath path = settings.path;
    const bool side_by_side = path == VectorPath::Avx2;
    const std::uint64_t floats = (side_by_side ? 2 : 1) * static_cast<std::uint64_t>(n_fft);
    AlignedFloatBuffer in(floats), out(floats), work(floats);
    std::fill_n(in.data(), floats, 0.5f);
    const FftTransform transform = fft_transform_for(path);
    const Clock::time_point start = Clock::now();
#if defined(__x86_64__)
    if (side_by_side) {
        for (std::int32_t t = 0; t < n_frames; t += 2) avx2::fft_transform_two(*setup, in.data(), out.data(), work.data());
        return seconds_since(start);
    }
#endif
    for (std::int32_t t = 0; t < n_frames; ++t) transform(*setup, in.data(), out.data(), work.data());
    return seconds_since(start);
}

// One halving output: 16 sums of the two samples a symmetric tap meets, 16
// products, 15 additions joining them, the centre tap's product and its
// addition, and the gain.
constexpr double halving_ops_per_output = 16 + 16 + 15 + 2 + 1;

// Sixteen independent chains, eight of products and eight of sums, of the
// path's widest vectors, `rounds` times; returns a lane of the result so
// that nothing is dropped.  The factors come from a volatile so that the
// compiler can neither fold nor drop them.
#define ZENTROVA_PEAK_CHAINS(V, SPLAT, MUL, ADD, FIRST_LANE)               \
    volatile float one = 1.0f, zero = 0.0f;                               \
    const V k = SPLAT(one), c = SPLAT(zero);                              \
    V x[8], y[8];                                                         \
    for (int i = 0; i < 8; ++i) x[i] = y[i] = SPLAT(1.0f + i);            \
    for (std::int64_t r = 0; r < rounds; ++r) {                           \
        for (int i = 0; i < 8; ++i) {                                     \
            x[i] = MUL(x[i], k);                                          \
            y[i] = ADD(y[i], c);                                          \
        }                                                                 \
    }                                                                     \
    float sink = 0.0f;                                                    \
    for (int i = 0; i < 8; ++i) sink += FIRST_LANE(x[i]) + FIRST_LANE(y[i]); \
    return sink;

#if defined(__x86_64__)
__attribute__((target("avx2"))) float avx2_chains(std::int64_t rounds) {
    ZENTROVA_PEAK_CHAINS(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps, _mm256_cvtss_f32)
}

float sse2_chains(std::int64_t rounds) { ZENTROVA_PEAK_CHAINS(__m128, _mm_set1_ps, _mm_mul_ps, _mm_add_ps, _mm_cvtss_f32) }
#endif

float scalar_chains(std::int64_t rounds) {
    const auto same = [](float f) { return f; };
    const auto mul = [](float a, float b) { return a * b; };
    const auto add = [](float a, float b) { return a + b; };
    ZENTROVA_PEAK_CHAINS(float, same, mul, add, same)
}

// The most additions and multiplications per second the vector unit of the
// path retires, counted per lane: best of three runs.  Paths without
// intrinsics here (neon) count as scalar.
double peak_lane_ops(VectorPath path) {
    float (*chains)(std::int64_t) = scalar_chains;
    int lanes = 1;
#if defined(__x86_64__)
    if (path == VectorPath::Avx2) chains = avx2_chains, lanes = 8;
    if (path == VectorPath::Sse2) chains = sse2_chains, lanes = 4;
#endif
    (void)path;
    constexpr std::int64_t rounds = 20'000'000;
    double best = 0.0;
    volatile float sink = 0.0f;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Clock::time_point start = Clock::now();
        sink = sink + chains(rounds);
        best = std::max(best, static_cast<double>(rounds) * 16.0 * lanes / seconds_since(start));
    }
    return best;
}

struct Halvings {
    double seconds = 0.0;
    double outputs = 0.0;
};

// The halvings of a call (as compute_cqt runs them), best of several runs
// into buffers grown by the first.
Halvings halvings_alone(const CqtPlan& plan, const std::vector<float>& y) {
    const std::int32_t count = plan.octaves.empty() ? plan.early_halvings : plan.octaves.back().level;
    AlignedFloatBuffer turns[2];
    Halvings best{.seconds = 1e30};
    for (int run = 0; run < 6; ++run) {
        std::span<const float> signal(y.data(), y.size());
        double outputs = 0.0;
        const Clock::time_point start = Clock::now();
        for (std::int32_t i = 0; i < count; ++i) {
            AlignedFloatBuffer& out = turns[i % 2];
            decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), out, plan.settings);
            signal = {out.data(), static_cast<std::size_t>(out.size())};
            outputs += static_cast<double>(out.size());
        }
        const double seconds = seconds_since(start);
        if (run > 0 && seconds < best.seconds) best = {seconds, outputs};
    }
    return best;
}

Profile profile(const CqtPlan& plan, const std::vector<float>& y) {
    Profile p;
    std::vector<float> magnitudes(plan.result_elements());
    compute_cqt_magnitude(plan, y.data(), magnitudes.data());  // banks built, pages touched
    Clock::time_point start = Clock::now();
    compute_cqt_magnitude(plan, y.data(), magnitudes.data());
    p.whole = seconds_since(start);

    AlignedFloatBuffer turns[2];
    int next = 0;
    std::span<const float> signal(y.data(), y.size());
    auto halve = [&] {
        const Clock::time_point begin = Clock::now();
        decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), turns[next], plan.settings);
        signal = {turns[next].data(), static_cast<std::size_t>(turns[next].size())};
        next = 1 - next;
        p.decimation += seconds_since(begin);
    };
    std::int32_t level = 0;
    std::vector<std::complex<float>> response;
    for (const OctavePlan& octave : plan.octaves) {
        for (; level < octave.level; ++level) halve();
        const auto count = static_cast<std::size_t>(octave.bin_hi - octave.bin_lo);
        const SparseFilterBank& bank = *octave_bank(plan, octave);
        const std::int32_t cols = static_cast<std::int32_t>(signal.size()) / octave.hop + 1;
        response.resize(count * static_cast<std::size_t>(cols));
        start = Clock::now();
        write_frame_response(signal.data(), static_cast<std::int32_t>(signal.size()), octave.hop, bank,
                             ResponseTarget{.form = ResponseForm::Pairs,
                                            .values = reinterpret_cast<float*>(response.data()),
                                            .stride = static_cast<std::size_t>(cols),
                                            .frames = cols,
                                            .row_scales = plan.row_scales.data() + octave.bin_lo},
                             plan.settings);
        p.frames += seconds_since(start);
        p.fft += fft_seconds(bank.n_fft, cols, plan.settings);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SR HOP N_BINS BINS_PER_OCTAVE SECONDS\n", argv[0]);
        return 2;
    }
    const CqtParams params{.sr = std::atof(argv[1]),
                           .hop = std::atoi(argv[2]),
                           .fmin = 0.0,
                           .n_bins = std::atoi(argv[3]),
                           .bins_per_octave = std::atoi(argv[4])};
    const std::vector<float> y = test_signal(std::atof(argv[5]), params.sr);
    const CqtPlan plan = plan_cqt(params, y.size(), params.n_bins * sizeof(float), read_run_settings(0));
    const Profile p = profile(plan, y);
    const Halvings halvings = halvings_alone(plan, y);
    const double floor = halving_ops_per_output * halvings.outputs / peak_lane_ops(plan.settings.path);
    std::printf("{\"decimation\": %.9f, \"fft\": %.9f, \"framing and filter products\": %.9f, "
                "\"result, banks and threads\": %.9f, \"whole call\": %.9f, \"halvings alone\": %.9f, "
                "\"halving floor\": %.9f}\n",
                p.decimation, std::min(p.fft, p.frames), std::max(p.frames - p.fft, 0.0),
                std::max(p.whole - p.decimation - p.frames, 0.0), p.whole, halvings.seconds, floor);
    return 0;
}
