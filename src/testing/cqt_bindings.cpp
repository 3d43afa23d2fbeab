#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <span>

#include "cqt/cqt.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "fft/fft.hpp"
#include "fft/fft_kernels.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

py::dict cqt_schedule(std::int64_t n, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                      std::int32_t bins_per_octave) {
    const CqtParams params{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    const CqtSchedule plan = plan_cqt(static_cast<std::size_t>(n), params);
    py::list octaves, octave_srs, octave_hops, octave_lengths, n_ffts;
    for (const OctavePlan& octave : plan.octaves) {
        octaves.append(py::make_tuple(octave.bin_lo, octave.bin_hi));
        octave_srs.append(octave.sr);
        octave_hops.append(octave.hop);
        octave_lengths.append(octave.length);
        n_ffts.append(octave.n_fft);
    }
    py::dict out;
    out["fmin"] = plan.fmin;
    out["freqs"] = py::array_t<double>(plan.freqs.size(), plan.freqs.data());
    out["alphas"] = py::array_t<double>(plan.alphas.size(), plan.alphas.data());
    out["cutoff"] = plan.cutoff;
    out["early_downsamples"] = plan.early_downsamples;
    out["top_sr"] = plan.top_sr;
    out["top_hop"] = plan.top_hop;
    out["octaves"] = octaves;
    out["octave_srs"] = octave_srs;
    out["octave_hops"] = octave_hops;
    out["octave_lengths"] = octave_lengths;
    out["n_ffts"] = n_ffts;
    out["n_frames"] = plan.n_frames;
    return out;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where one call's time goes, on the calling thread: the octaves of a
// transform redone with a stopwatch around each real halving and each real
// frame response, the FFT's share of the latter estimated by running as many
// transforms of the same size alone, and everything else (the result's
// memory, filter bank lookups, starting threads) as the rest of a whole call.
// For benchmarks only.
py::dict profile_cqt(const py::array_t<float, py::array::c_style | py::array::forcecast>& y, double sr,
                     std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave) {
    const CqtParams params{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    const std::size_t n = static_cast<std::size_t>(y.size());
    double decimation = 0.0, frames = 0.0, fft = 0.0, whole = 0.0;
    {
        py::gil_scoped_release unlocked;
        Clock::time_point start = Clock::now();
        const FloatMatrix magnitudes = compute_cqt_magnitude(y.data(), n, params);
        whole = seconds_since(start);

        const CqtSchedule plan = plan_cqt(n, params);
        AlignedFloatBuffer turns[2];
        int next = 0;
        std::span<const float> signal(y.data(), n);
        auto halve = [&]() {
            const Clock::time_point begin = Clock::now();
            decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), turns[next]);
            signal = {turns[next].data(), static_cast<std::size_t>(turns[next].size())};
            next = 1 - next;
            decimation += seconds_since(begin);
        };
        for (std::int32_t i = 0; i < plan.early_downsamples; ++i) halve();
        for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
            const OctavePlan& octave = plan.octaves[j];
            const auto count = static_cast<std::size_t>(octave.bin_hi - octave.bin_lo);
            const SparseFilterBank& bank = *get_filter_bank(
                std::span<const double>(plan.freqs).subspan(static_cast<std::size_t>(octave.bin_lo), count),
                std::span<const double>(plan.alphas).subspan(static_cast<std::size_t>(octave.bin_lo), count),
                octave.sr, plan.top_sr, params.filter_scale, params.sparsity);
            start = Clock::now();
            const FrameResponse response =
                compute_frame_response(signal.data(), static_cast<std::int32_t>(signal.size()), octave.hop, bank);
            frames += seconds_since(start);

            // As the frame stage runs them: with AVX2, two side by side.
            const FftSetup* setup = get_fft_setup(bank.n_fft, Real);
            const bool side_by_side = selected_vector_path() == VectorPath::Avx2;
            const std::uint64_t floats = (side_by_side ? 2 : 1) * static_cast<std::uint64_t>(bank.n_fft);
            FftBlock in = fft_alloc_floats(floats), out = fft_alloc_floats(floats), work = fft_alloc_floats(floats);
            std::fill_n(in.get(), floats, 0.5f);
            const FftTransform transform = fft_transform_for(selected_vector_path());
            start = Clock::now();
#if defined(__x86_64__)
            if (side_by_side) {
                for (std::int32_t t = 0; t < response.cols; t += 2)
                    avx2::fft_transform_two(*setup, in.get(), out.get(), work.get());
            } else
#endif
            {
                for (std::int32_t t = 0; t < response.cols; ++t) transform(*setup, in.get(), out.get(), work.get());
            }
            fft += seconds_since(start);

            if (j + 1 < plan.octaves.size() && octave.hop % 2 == 0) halve();
        }
    }
    py::dict out;
    out["decimation"] = decimation;
    out["fft"] = std::min(fft, frames);
    out["framing and filter products"] = std::max(frames - fft, 0.0);
    out["result, banks and threads"] = std::max(whole - decimation - frames, 0.0);
    return out;
}

}  // namespace

void bind_cqt(py::module_& m) {
    m.def("cqt_schedule", &cqt_schedule, py::arg("n"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));
    m.def("profile_cqt", &profile_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));
    m.def("relative_bandwidths", &relative_bandwidths, py::arg("freqs"));
}

}  // namespace zentrova::testing
