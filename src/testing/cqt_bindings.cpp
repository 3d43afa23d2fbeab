// The transform's plan, as the tests see it: cqt_schedule (with the filters' shape
// as keywords, and the gammas and widths it derives), the bandwidth rule, and
// the octave steps of a harmonic transform's run.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cqt/harmonics.hpp"
#include "cqt/octave_runner.hpp"
#include "cqt/schedule.hpp"
#include "cqt/stream.hpp"
#include "common/run_settings.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

// Builds the plan for a signal of n samples without needing the samples, then copies its fields
// into a dict. An empty gamma is handed on as it is, so plan_cqt settles the bandwidths and the
// result shows up under "gammas" and "widths".
py::dict cqt_schedule(std::int64_t n, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                      std::int32_t bins_per_octave, double tuning, double filter_scale, std::optional<double> gamma,
                      std::int64_t threads) {
    const CqtParams params{.sr = sr,
                           .hop = hop,
                           .fmin = fmin,
                           .n_bins = n_bins,
                           .bins_per_octave = bins_per_octave,
                           .shape = {.tuning = tuning, .filter_scale = filter_scale, .gamma = gamma}};
    const CqtPlan plan = plan_cqt(params, static_cast<std::size_t>(n), 0, read_run_settings(threads));
    // These five lists run in parallel: entry i of each describes plan.octaves[i], so every pass
    // of the loop must append to all of them.
    py::list octaves, octave_srs, octave_hops, octave_lengths, n_ffts;
    for (const OctavePlan& octave : plan.octaves) {
        octaves.append(py::make_tuple(octave.bin_lo, octave.bin_hi));
        octave_srs.append(octave.sr);
        octave_hops.append(octave.hop);
        octave_lengths.append(octave.length);
        n_ffts.append(octave.n_fft);
    }
    py::dict out;
    out["fmin"] = plan.params.fmin;
    // Given no base object, array_t copies the values it is pointed at. The arrays therefore stay
    // valid after the local plan is destroyed on return; the same holds for the three below.
    out["freqs"] = py::array_t<double>(plan.freqs.size(), plan.freqs.data());
    out["alphas"] = py::array_t<double>(plan.alphas.size(), plan.alphas.data());
    out["gammas"] = py::array_t<double>(plan.gammas.size(), plan.gammas.data());
    out["widths"] = py::array_t<double>(plan.widths.size(), plan.widths.data());
    out["cutoff"] = plan.cutoff;
    out["early_halvings"] = plan.early_halvings;
    out["top_sr"] = plan.top_sr;
    out["top_hop"] = plan.top_hop;
    out["octaves"] = octaves;
    out["octave_srs"] = octave_srs;
    out["octave_hops"] = octave_hops;
    out["octave_lengths"] = octave_lengths;
    out["n_ffts"] = n_ffts;
    out["n_frames"] = plan.n_frames;
    // What the plan hands its run instead of the run reading the environment.
    out["threads"] = plan.settings.threads;
    out["vector_path"] = std::string(vector_path_name(plan.settings.path));
    out["cache_bytes"] = plan.settings.cache_bytes;
    return out;
}

// The complex CQT of y (magnitudes with `magnitudes`) as the level-by-level
// run computes it, whatever the signal's length, and whether the module's
// call would run it in segments instead.
py::tuple level_by_level_cqt(const py::array_t<float, py::array::c_style | py::array::forcecast>& y, double sr,
                             std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave,
                             bool magnitudes, std::int64_t threads) {
    // size() counts elements over all dimensions, so an input with several dimensions is read as
    // one signal in row-major order.
    const auto n = static_cast<std::size_t>(y.size());
    // The filter shape isn't named here, so it keeps the defaults of CqtParams; only cqt_schedule
    // lets a test vary it.
    const CqtParams params{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    const CqtPlan plan = plan_cqt(params, n, 0, read_run_settings(threads));
    // plan_octave_run takes a sequence of plans, as the harmonic functions below use it; a plain
    // transform is a sequence of one. The span only points at plan, which must outlive its use.
    const OctaveRun run = plan_octave_run(std::span(&plan, 1));
    const std::vector<py::ssize_t> shape{n_bins, plan.n_frames};
    // Both branches are wrapped in py::array because the conditional needs one common type; the
    // dtype still differs, float32 or complex64.
    py::array out = magnitudes ? py::array(py::array_t<float>(shape)) : py::array(py::array_t<std::complex<float>>(shape));
    const ResponseForm form = magnitudes ? ResponseForm::Magnitudes : ResponseForm::Pairs;
    // A std::complex<float> is laid out as two adjacent floats, so one float pointer serves both
    // forms, and form tells the run which it is writing. With 84 bins and 100 frames that is 8,400
    // floats for magnitudes and 16,800 for pairs. The pointer is fetched while the GIL is still
    // held.
    auto* values = static_cast<float*>(out.mutable_data());
    {
        // The lock is released for the numerical work only. The inner scope ends before
        // make_tuple, because creating Python objects needs the GIL back.
        py::gil_scoped_release unlocked;
        run_octaves(run, y.data(), n, form, values);
    }
    // The segment decision is only reported; it has no influence on the values computed above.
    return py::make_tuple(out, runs_in_segments(run, static_cast<std::int64_t>(n)));
}

// The run's steps in order: (level, hop, n_fft, [first result row of each
// bank]).
py::list octave_steps(double sr, std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave,
                      const std::vector<double>& harmonics) {
    const CqtParams params{
        .sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    // Planned for zero samples and with a thread argument of 0, so the caller supplies only the
    // transform's parameters and the harmonics.
    const HarmonicPlan plan = plan_harmonics(params, harmonics, 0, 0, read_run_settings(0));
    py::list steps;
    // The loop may read steps from the temporary run because steps is a data member: binding to it
    // keeps the whole temporary alive until the loop ends. An accessor returning a reference would
    // not give that guarantee before C++23.
    for (const OctaveStep& step : plan_octave_run(plan.plans).steps) {
        // A new list for each step, since a py::list is a handle: one shared list would make every
        // tuple show the same rows.
        py::list rows;
        for (const StepBank& bank : step.banks) rows.append(bank.row);
        steps.append(py::make_tuple(step.level, step.hop, step.n_fft, rows));
    }
    return steps;
}

// Whether the harmonic transform of n samples runs in segments.
bool harmonics_run_in_segments(std::int64_t n, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                               std::int32_t bins_per_octave, const std::vector<double>& harmonics,
                               std::int64_t threads) {
    const CqtParams params{
        .sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave};
    // Unlike octave_steps, this passes the real length and thread count into the plan, and the
    // same n goes to runs_in_segments. No signal is transformed.
    const HarmonicPlan plan =
        plan_harmonics(params, harmonics, static_cast<std::size_t>(n), 0, read_run_settings(threads));
    return runs_in_segments(plan_octave_run(plan.plans), n);
}

}  // namespace

void bind_cqt(py::module_& m) {
    // Arguments after kw_only must be given by name. Leaving gamma out means 0.0, which differs
    // from passing None: None arrives as an empty optional, through the conversions in
    // pybind11/stl.h.
    m.def("cqt_schedule", &cqt_schedule, py::arg("n"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"), py::kw_only(), py::arg("tuning") = 0.0,
          py::arg("filter_scale") = default_filter_scale, py::arg("gamma") = 0.0, py::arg("threads") = 0);
    m.def("relative_bandwidths", &relative_bandwidths, py::arg("freqs"));
    m.def("level_by_level_cqt", &level_by_level_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("magnitudes"), py::arg("threads"));
    m.def("harmonics_run_in_segments", &harmonics_run_in_segments, py::arg("n"), py::arg("sr"), py::arg("hop"),
          py::arg("fmin"), py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("harmonics"), py::arg("threads"));
    m.def("octave_steps", &octave_steps, py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
          py::arg("bins_per_octave"), py::arg("harmonics"));
}

}  // namespace zentrova::testing
