#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <span>

#include "cqt/cqt.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "fft/fft.hpp"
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

// Where one call's time goes: the octaves of a transform redone on one thread
// with a stopwatch around each stage.  For benchmarks only; the timers cost a
// little themselves.
py::dict profile_cqt(const py::array_t<float, py::array::c_style | py::array::forcecast>& y, double sr,
                     std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave) {
    const CqtParams params{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    double decimation = 0.0, framing = 0.0, fft = 0.0, products = 0.0;
    {
        py::gil_scoped_release unlocked;
        const CqtSchedule plan = plan_cqt(static_cast<std::size_t>(y.size()), params);
        std::vector<float> turns[2];
        AlignedFloatBuffer even, odd, odd_padded;
        int next = 0;
        std::span<const float> signal(y.data(), static_cast<std::size_t>(y.size()));
        auto halve = [&]() {
            const Clock::time_point start = Clock::now();
            decimate_by_two(signal.data(), static_cast<std::int32_t>(signal.size()), turns[next], even, odd,
                            odd_padded);
            signal = turns[next];
            next = 1 - next;
            decimation += seconds_since(start);
        };
        for (std::int32_t i = 0; i < plan.early_downsamples; ++i) halve();
        for (std::size_t j = 0; j < plan.octaves.size(); ++j) {
            const OctavePlan& octave = plan.octaves[j];
            const auto count = static_cast<std::size_t>(octave.bin_hi - octave.bin_lo);
            const SparseFilterBank& bank = *get_filter_bank(
                std::span<const double>(plan.freqs).subspan(static_cast<std::size_t>(octave.bin_lo), count),
                std::span<const double>(plan.alphas).subspan(static_cast<std::size_t>(octave.bin_lo), count),
                octave.sr, plan.top_sr, params.filter_scale, params.sparsity);
            const std::int32_t n_fft = bank.n_fft;
            const std::int32_t half = n_fft / 2;
            const FftSetup* setup = get_fft_setup(n_fft, Real);
            FftBlock in = fft_alloc_floats(static_cast<std::uint64_t>(n_fft));
            FftBlock out = fft_alloc_floats(static_cast<std::uint64_t>(n_fft));
            FftBlock work = fft_alloc_floats(static_cast<std::uint64_t>(n_fft));
            std::vector<float> re(static_cast<std::size_t>(half) + 1), im(static_cast<std::size_t>(half) + 1);
            std::vector<float> sink(static_cast<std::size_t>(bank.n_rows) * 2);
            const std::int32_t length = static_cast<std::int32_t>(signal.size());
            const std::int32_t frames = length / octave.hop + 1;
            for (std::int32_t t = 0; t < frames; ++t) {
                Clock::time_point start = Clock::now();
                const std::int64_t offset = std::int64_t{t} * octave.hop - half;
                for (std::int32_t i = 0; i < n_fft; ++i) {
                    const std::int64_t s = offset + i;
                    in.get()[i] = (s >= 0 && s < length) ? signal[static_cast<std::size_t>(s)] : 0.0f;
                }
                framing += seconds_since(start);
                start = Clock::now();
                if (setup != nullptr) fft_forward(*setup, in.get(), out.get(), work.get());
                fft += seconds_since(start);
                start = Clock::now();
                re[0] = out.get()[0];
                im[0] = 0.0f;
                re[static_cast<std::size_t>(half)] = out.get()[1];
                im[static_cast<std::size_t>(half)] = 0.0f;
                for (std::int32_t k = 1; k < half; ++k) {
                    re[static_cast<std::size_t>(k)] = out.get()[2 * k];
                    im[static_cast<std::size_t>(k)] = out.get()[2 * k + 1];
                }
                for (std::int32_t r = 0; r < bank.n_rows; ++r) {
                    float sr_ = 0.0f, si = 0.0f;
                    for (std::int32_t e = bank.row_offsets[r]; e < bank.row_offsets[r + 1]; ++e) {
                        const auto b = static_cast<std::size_t>(bank.bins[e]);
                        const std::complex<float> w = bank.values[e];
                        sr_ += re[b] * w.real() - im[b] * w.imag();
                        si += im[b] * w.real() + re[b] * w.imag();
                    }
                    sink[2 * r] = sr_;
                    sink[2 * r + 1] = si;
                }
                products += seconds_since(start);
            }
            if (j + 1 < plan.octaves.size() && octave.hop % 2 == 0) halve();
        }
    }
    py::dict out;
    out["decimation"] = decimation;
    out["framing"] = framing;
    out["fft"] = fft;
    out["products"] = products;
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
