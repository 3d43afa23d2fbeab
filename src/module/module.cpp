// The _zentrova extension module: argument conversion, one plan per call
// (which checks the parameters and counts the call's memory; the engine's
// standard exceptions become ValueError and MemoryError by pybind11's
// rules), the interpreter lock released around the engine, and result arrays
// that the engine fills in place.  A long call made from the main thread
// looks for pending signals while it works, so that Ctrl-C stops it with
// KeyboardInterrupt.  The stream classes hold an engine stream each: a push
// or finish counts its frames and makes its result with the lock held, then
// works with it released, watched like a call.  Every call (and every
// stream, once, when it opens) reads the environment's settings on the
// calling thread before the lock is released.  Every entry point takes the
// filters' shape (tuning, filter_scale, gamma) and a thread bound as keywords
// after its own arguments.  The harmonic transform (hcqt, HcqtStream) is the
// transforms of fmin times each harmonic, stacked, run in one pass.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <complex>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chroma/chroma.hpp"
#include "chroma/chroma_stream.hpp"
#include "common/interruption.hpp"
#include "common/half_float.hpp"
#include "common/memory.hpp"
#include "common/run_settings.hpp"
#include "common/shared_cache.hpp"
#include "cqt/adjoint.hpp"
#include "cqt/cqt.hpp"
#include "cqt/frame_symbol.hpp"
#include "cqt/harmonics.hpp"
#include "cqt/sample_check.hpp"
#include "cqt/solver_steps.hpp"
#include "cqt/stream.hpp"

namespace py = pybind11;
using namespace zentrova;

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Planning this many bins takes long enough to be worth watching too.
constexpr std::int32_t interruptible_bins = std::int32_t{1} << 16;

// The whole array, of any number of dimensions, is one signal in row-major order.
struct SignalView {
    const float* data;
    std::size_t n;
};

// Read from the array itself: its buffer protocol would build a format
// string and shape vectors on every call, a sizeable part of a short push.
SignalView view_signal(const SignalArray& y) {
    return SignalView{y.data(), static_cast<std::size_t>(y.size())};
}

// A stream's block, converted as a SignalArray is (see the caster below).
struct BlockSamples {
    py::object held;  // the array that holds the samples
    SignalView samples{nullptr, 0};
};

// An array the engine reads in place: exactly a NumPy array (a subclass is
// converted to one, as SignalArray converts it) of native float32, C-ordered
// and aligned.
bool read_in_place(py::handle block) {
    const auto& api = py::detail::npy_api::get();
    if (Py_TYPE(block.ptr()) != api.PyArray_Type_) return false;
    const auto* array = py::detail::array_proxy(block.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    constexpr int wanted = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    return descr->type_num == py::detail::npy_api::NPY_FLOAT_ && descr->byteorder == '=' &&
           (array->flags & wanted) == wanted;
}

// The samples of an array read_in_place takes.
SignalView samples_in_place(py::handle block) {
    const auto* array = py::detail::array_proxy(block.ptr());
    std::size_t n = 1;
    for (int d = 0; d < array->nd; ++d) n *= static_cast<std::size_t>(array->dimensions[d]);
    return SignalView{reinterpret_cast<const float*>(array->data), n};
}

// The mono samples of a block read in place, or none.
std::optional<SignalView> mono_in_place(py::handle block) {
    if (!read_in_place(block) || py::detail::array_proxy(block.ptr())->nd != 1) return std::nullopt;
    return samples_in_place(block);
}

}  // namespace

namespace pybind11::detail {

// A block that the engine reads in place is taken as it is; anything else
// goes through SignalArray's caster, with its conversions, its errors and
// its name in the signatures.  A short push is short enough for the
// SignalArray caster's own cost to show: it makes an empty array before
// every conversion and asks NumPy to convert even an array that needs none.
template <>
struct type_caster<BlockSamples> {
    PYBIND11_TYPE_CASTER(BlockSamples, make_caster<SignalArray>::name);

    bool load(handle src, bool convert) {
        if (read_in_place(src)) {
            value.held = reinterpret_borrow<object>(src);
            value.samples = samples_in_place(src);
            return true;
        }
        make_caster<SignalArray> converted;
        if (!converted.load(src, convert)) return false;
        const SignalArray& array = cast_op<const SignalArray&>(converted);
        value.samples = view_signal(array);
        value.held = array;
        return true;
    }

    static handle cast(const BlockSamples& block, return_value_policy, handle) { return block.held.inc_ref(); }
};

}  // namespace pybind11::detail

namespace {

std::vector<py::ssize_t> matrix_shape(std::int32_t rows, std::int32_t cols) {
    return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
}

// Only the main thread receives signals; another thread's long call has no
// Ctrl-C to watch for.
bool on_main_thread() {
    const py::object main_thread = py::module_::import("threading").attr("main_thread")();
    return main_thread.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Runs a signal's handlers (KeyboardInterrupt for SIGINT) under the
// interpreter lock, taken for that moment only; true once one has raised.
bool signal_raised() {
    const py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

// Runs `work` with the interpreter lock released; when it is long and this
// is the main thread, a pending signal that raises stops it, and its
// exception (KeyboardInterrupt) is raised here.
void run_released(bool long_work, const std::function<void()>& work) {
    const std::function<bool()> poll = long_work && on_main_thread() ? std::function<bool()>(signal_raised) : nullptr;
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        try {
            run_interruptible(poll, work);
        } catch (const Interrupted&) {
            interrupted = true;
        }
    }
    if (interrupted) {
        if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

template <typename Plan, typename MakePlan>
Plan make_plan(std::int64_t n_bins, const MakePlan& make) {
    if (n_bins < interruptible_bins) return make();
    Plan plan;
    run_released(true, [&] { plan = make(); });
    return plan;
}

// With check_samples, a call refuses NaN, infinity and samples above the
// loudness bound of its plans (sample_check.hpp), after the work, from what
// the first halving learnt of them or, when the signal is not halved, from
// a pass of its own.  The results are then never seen.
void check_signal(const SignalView& signal, double sr, std::span<const CqtPlan> plans, const SampleScan& scan) {
    const std::uint32_t largest =
        scan ? *scan : largest_magnitude_bits(signal.data, static_cast<std::int64_t>(signal.n));
    const SampleCheck check{.name = "y", .sr = sr, .bound = loudness_bound(plans), .start = 0};
    refuse_bad_samples(check, signal.data, static_cast<std::int64_t>(signal.n), largest);
}

// A None gamma selects each bin's critical-band gamma.
FilterShape shape_of(double tuning, double filter_scale, std::optional<double> gamma) {
    return FilterShape{.tuning = tuning, .filter_scale = filter_scale, .gamma = gamma};
}

py::array_t<float> chroma_cqt(const SignalArray& y, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                              std::int32_t n_octaves, std::int32_t n_chroma, double fmin, double tuning,
                              double filter_scale, std::optional<double> gamma, std::int64_t threads,
                              bool check_samples, bool normalize) {
    const SignalView signal = view_signal(y);
    const RunSettings settings = read_run_settings(threads);
    const ChromaPlan plan = make_plan<ChromaPlan>(std::int64_t{bins_per_octave} * n_octaves, [&] {
        return plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin,
                           shape_of(tuning, filter_scale, gamma), signal.n, settings);
    });
    // The engine writes the result where NumPy will keep it.
    py::array_t<float> out(matrix_shape(plan.n_chroma, plan.cqt.n_frames));
    float* values = out.mutable_data();
    run_released(plan.cqt.work_estimate >= interruptible_work, [&] {
        const SampleScan scan = fold_chroma(plan, signal.data, values, normalize);
        if (check_samples) check_signal(signal, sr, std::span(&plan.cqt, 1), scan);
    });
    return out;
}

CqtPlan plan_call(const SignalView& signal, const CqtParams& params, std::uint64_t bytes_per_value,
                  std::int64_t threads) {
    const RunSettings settings = read_run_settings(threads);
    return make_plan<CqtPlan>(params.n_bins, [&] {
        return plan_cqt(params, signal.n, static_cast<std::uint64_t>(params.n_bins) * bytes_per_value, settings);
    });
}

CqtParams cqt_params(double sr, std::int32_t hop, double fmin, std::int32_t n_bins, std::int32_t bins_per_octave,
                     double tuning, double filter_scale, std::optional<double> gamma) {
    return CqtParams{.sr = sr,
                     .hop = hop,
                     .fmin = fmin,
                     .n_bins = n_bins,
                     .bins_per_octave = bins_per_octave,
                     .shape = shape_of(tuning, filter_scale, gamma)};
}

py::array_t<float> cqt_magnitude(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                 std::int32_t bins_per_octave, double tuning, double filter_scale,
                                 std::optional<double> gamma, std::int64_t threads, bool check_samples) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(
        signal, cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), sizeof(float),
        threads);
    py::array_t<float> out(matrix_shape(n_bins, plan.n_frames));
    float* values = out.mutable_data();
    run_released(plan.work_estimate >= interruptible_work, [&] {
        const SampleScan scan = compute_cqt_magnitude(plan, signal.data, values);
        if (check_samples) check_signal(signal, sr, std::span(&plan, 1), scan);
    });
    return out;
}

py::array_t<std::complex<float>> cqt_complex(const SignalArray& y, double sr, std::int32_t hop, double fmin,
                                             std::int32_t n_bins, std::int32_t bins_per_octave, double tuning,
                                             double filter_scale, std::optional<double> gamma,
                                             std::int64_t threads, bool check_samples) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma),
                                   sizeof(std::complex<float>), threads);
    py::array_t<std::complex<float>> out(matrix_shape(n_bins, plan.n_frames));
    std::complex<float>* values = out.mutable_data();
    run_released(plan.work_estimate >= interruptible_work, [&] {
        const SampleScan scan = compute_cqt(plan, signal.data, values);
        if (check_samples) check_signal(signal, sr, std::span(&plan, 1), scan);
    });
    return out;
}

using CoefficientArray = py::array_t<std::complex<float>, py::array::c_style | py::array::forcecast>;

// The adjoint of cqt_complex for signals of `length` samples: C must have
// the transform's shape for that length (n_bins x n_frames), n_bins read
// from it.  With a gain, every frame's spectrum is multiplied by it first.
py::array_t<float> adjoint_of(const CoefficientArray& C, double sr, std::int32_t hop, double fmin,
                              std::int32_t bins_per_octave, std::int64_t length, const SpectralGain* gain,
                              double tuning, double filter_scale, std::optional<double> gamma, std::int64_t threads) {
    if (C.ndim() != 2) {
        throw std::invalid_argument("C must have 2 dimensions (n_bins, n_frames), got " + std::to_string(C.ndim()));
    }
    if (length < 0) throw std::invalid_argument("length must be at least 0, got " + std::to_string(length));
    const auto n_bins = static_cast<std::int32_t>(std::min<py::ssize_t>(C.shape(0), INT32_MAX));
    const CqtPlan plan =
        plan_call(SignalView{nullptr, static_cast<std::size_t>(length)},
                  cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), 0, threads);
    if (C.shape(1) != plan.n_frames) {
        throw std::invalid_argument("C has " + std::to_string(C.shape(1)) + " frames, but a signal of length=" +
                                    std::to_string(length) + " at hop=" + std::to_string(hop) + " has " +
                                    std::to_string(plan.n_frames));
    }
    require_memory(add_bytes(adjoint_work_bytes(plan), static_cast<std::uint64_t>(length) * sizeof(float)),
                   "the adjoint of a transform of " + std::to_string(n_bins) + " bins for " +
                       std::to_string(length) + " samples");
    py::array_t<float> out(static_cast<py::ssize_t>(length));
    float* values = out.mutable_data();
    const std::complex<float>* coefficients = C.data();
    run_released(plan.work_estimate >= interruptible_work, [&] {
        if (gain == nullptr) {
            compute_cqt_adjoint(plan, coefficients, values);
        } else {
            compute_weighted_adjoint(plan, coefficients, *gain, values);
        }
    });
    return out;
}

py::array_t<float> cqt_adjoint(const CoefficientArray& C, double sr, std::int32_t hop, double fmin,
                               std::int32_t bins_per_octave, std::int64_t length, double tuning,
                               double filter_scale, std::optional<double> gamma, std::int64_t threads) {
    return adjoint_of(C, sr, hop, fmin, bins_per_octave, length, nullptr, tuning, filter_scale, gamma, threads);
}

using GainArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The adjoint with every frame's spectrum multiplied by `gain` (a real
// gain[i] at i * sr / length Hz, at least 2 values, linearly between).
py::array_t<float> cqt_weighted_adjoint(const CoefficientArray& C, double sr, std::int32_t hop, double fmin,
                                        std::int32_t bins_per_octave, std::int64_t length, const GainArray& gain,
                                        double tuning, double filter_scale, std::optional<double> gamma,
                                        std::int64_t threads) {
    if (gain.ndim() != 1 || gain.shape(0) < 2) {
        throw std::invalid_argument("gain must have 1 dimension and at least 2 values");
    }
    if (length < 1) throw std::invalid_argument("length must be at least 1, got " + std::to_string(length));
    const SpectralGain table{std::span(gain.data(), static_cast<std::size_t>(gain.shape(0))),
                             sr / static_cast<double>(length)};
    return adjoint_of(C, sr, hop, fmin, bins_per_octave, length, &table, tuning, filter_scale, gamma, threads);
}

// The stationary part of AᴴA at the frequencies of numpy.fft.rfft of a
// signal of `length` samples (length // 2 + 1 values, float64).
py::array_t<double> cqt_frame_symbol(double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                     std::int32_t bins_per_octave, std::int64_t length, double tuning,
                                     double filter_scale, std::optional<double> gamma, std::int64_t threads) {
    if (length < 1) throw std::invalid_argument("length must be at least 1, got " + std::to_string(length));
    const CqtPlan plan =
        plan_call(SignalView{nullptr, static_cast<std::size_t>(length)},
                  cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), 0, threads);
    std::vector<double> symbol;
    run_released(plan.work_estimate >= interruptible_work, [&] { symbol = frame_operator_symbol(plan, length); });
    py::array_t<double> out(static_cast<py::ssize_t>(symbol.size()));
    std::copy(symbol.begin(), symbol.end(), out.mutable_data());
    return out;
}

// The least-squares inverse's vector passes (solver_steps.hpp) on NumPy
// vectors of one length, written in place: the exact dtype, C order, no
// copy (noconvert), else TypeError; mismatched lengths are a ValueError.
template <class T>
using SolverVector = py::array_t<T, py::array::c_style>;

template <class T, class... Rest>
std::size_t common_length(const char* what, const SolverVector<T>& first, const Rest&... rest) {
    const py::ssize_t n = first.size();
    if (first.ndim() != 1 || ((rest.ndim() != 1 || rest.size() != n) || ...)) {
        throw std::invalid_argument(std::string(what) + ": the vectors must be 1-dimensional and of one length");
    }
    return static_cast<std::size_t>(n);
}

// A product pass counts its blocks' sums first.
void require_pass_memory(std::size_t n, const char* what) {
    require_memory(solver_pass_bytes(n), std::string(what) + " of " + std::to_string(n) + " values");
}

void solver_advance(SolverVector<float> x, SolverVector<float> p, const SolverVector<float>& z, float alpha,
                    float beta, std::int64_t threads) {
    const std::size_t n = common_length("solver_advance", x, p, z);
    const RunSettings settings = read_run_settings(threads);
    float* estimate = x.mutable_data();
    float* direction = p.mutable_data();
    run_released(n >= interruptible_work,
                 [&] { advance_estimate(estimate, direction, z.data(), alpha, beta, n, settings.threads); });
}

// Re<rho, Az>, Re<Ap, Az>, Re<rho, Ap>, Re<Az, Az>, Re<Ap, Ap>.
std::tuple<double, double, double, double, double> solver_products(const SolverVector<std::complex<float>>& rho,
                                                                   const SolverVector<std::complex<float>>& Ap,
                                                                   const SolverVector<std::complex<float>>& Az,
                                                                   std::int64_t threads) {
    const std::size_t n = common_length("solver_products", rho, Ap, Az);
    const RunSettings settings = read_run_settings(threads);
    require_pass_memory(n, "the solver's products");
    StepProducts products;
    run_released(n >= interruptible_work,
                 [&] { products = step_products(rho.data(), Ap.data(), Az.data(), n, settings.threads); });
    return {products.rho_Az, products.Ap_Az, products.rho_Ap, products.Az_Az, products.Ap_Ap};
}

void solver_turn_and_step(SolverVector<std::complex<float>> rho, SolverVector<std::complex<float>> Ap,
                          const SolverVector<std::complex<float>>& Az, float alpha, float beta,
                          std::int64_t threads) {
    const std::size_t n = common_length("solver_turn_and_step", rho, Ap, Az);
    const RunSettings settings = read_run_settings(threads);
    std::complex<float>* residual = rho.mutable_data();
    std::complex<float>* direction = Ap.mutable_data();
    run_released(n >= interruptible_work,
                 [&] { turn_and_step(residual, direction, Az.data(), alpha, beta, n, settings.threads); });
}

ResponseForm output_form(const std::string& output) {
    if (output == "complex") return ResponseForm::Pairs;
    if (output == "magnitude") return ResponseForm::Magnitudes;
    throw std::invalid_argument("output must be 'complex' or 'magnitude', got '" + output + "'");
}

std::uint64_t value_bytes(ResponseForm form) {
    return form == ResponseForm::Pairs ? sizeof(std::complex<float>) : sizeof(float);
}

// An empty result of `shape` (frames last) of the form's values, and its
// values as floats (a complex value is two).
std::pair<py::array, float*> result_array(ResponseForm form, const std::vector<py::ssize_t>& shape) {
    if (form == ResponseForm::Pairs) {
        py::array_t<std::complex<float>> out(shape);
        float* values = reinterpret_cast<float*>(out.mutable_data());
        return {std::move(out), values};
    }
    py::array_t<float> out(shape);
    float* values = out.mutable_data();
    return {std::move(out), values};
}

// The dimensions of a stream's result before its frames: its rows, or its
// harmonics and their rows.  Held on the stack, as a push makes one on
// every call.
struct ResultRows {
    std::array<py::ssize_t, 2> sizes{};
    std::size_t count = 0;
};

ResultRows rows_of(std::int32_t rows) { return ResultRows{.sizes = {rows, 0}, .count = 1}; }

// An empty result of shape `rows` then `frames`, as result_array makes it,
// made by NumPy alone: pybind11's constructors build vectors of the shape
// and strides first, a sizeable part of a short push.
std::pair<py::array, float*> small_result_array(ResponseForm form, const ResultRows& rows, std::int64_t frames) {
    using api_t = py::detail::npy_api;
    std::array<Py_intptr_t, 3> shape{};
    std::copy_n(rows.sizes.begin(), rows.count, shape.begin());
    shape[rows.count] = static_cast<Py_intptr_t>(frames);
    const api_t& api = api_t::get();
    PyObject* descr = api.PyArray_DescrFromType_(form == ResponseForm::Pairs ? api_t::NPY_CFLOAT_ : api_t::NPY_FLOAT_);
    if (descr == nullptr) throw py::error_already_set();
    // The descriptor's reference is the new array's, even when making it fails.
    PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, static_cast<int>(rows.count + 1),
                                               shape.data(), nullptr, nullptr, 0, nullptr);
    if (made == nullptr) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::array>(made);
    float* values = static_cast<float*>(out.mutable_data());
    return {std::move(out), values};
}

std::unique_ptr<CqtStream> open_cqt(double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                    std::int32_t bins_per_octave, const std::string& output, double tuning,
                                    double filter_scale, std::optional<double> gamma, std::int64_t threads,
                                    bool check_samples) {
    const ResponseForm form = output_form(output);
    const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(n_bins) * value_bytes(form);
    const CqtPlan plan =
        plan_call(SignalView{nullptr, 0},
                  cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), value_bytes(form),
                  threads);
    std::unique_ptr<CqtStream> stream;
    // The banks are taken by the first push or finish that has frames.
    run_released(plan.work_estimate >= interruptible_work,
                 [&] { stream = open_cqt_stream({plan}, form, bytes_per_frame); });
    if (check_samples) stream->sample_bound = loudness_bound(std::span(&plan, 1));
    return stream;
}

HarmonicPlan plan_harmonic_call(std::size_t n, const CqtParams& params, const std::vector<double>& harmonics,
                                ResponseForm form, std::int64_t threads) {
    const RunSettings settings = read_run_settings(threads);
    const auto all_bins = static_cast<std::int64_t>(params.n_bins) * std::max<std::int64_t>(std::ssize(harmonics), 1);
    return make_plan<HarmonicPlan>(
        all_bins, [&] { return plan_harmonics(params, harmonics, n, value_bytes(form), settings); });
}

py::array hcqt(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
               std::int32_t bins_per_octave, const std::vector<double>& harmonics, const std::string& output,
               double tuning, double filter_scale, std::optional<double> gamma, std::int64_t threads,
               bool check_samples) {
    const ResponseForm form = output_form(output);
    const SignalView signal = view_signal(y);
    const HarmonicPlan plan = plan_harmonic_call(
        signal.n, cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), harmonics, form,
        threads);
    auto [out, values] = result_array(form, {static_cast<py::ssize_t>(harmonics.size()), n_bins, plan.n_frames});
    run_released(plan.work_estimate >= interruptible_work,
                 [&, values = values] {
                     const SampleScan scan = compute_transforms(plan.plans, signal.data, form, values);
                     if (check_samples) check_signal(signal, sr, plan.plans, scan);
                 });
    return out;
}

std::unique_ptr<HcqtStream> open_hcqt(double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                      std::int32_t bins_per_octave, const std::vector<double>& harmonics,
                                      const std::string& output, double tuning, double filter_scale,
                                      std::optional<double> gamma, std::int64_t threads, bool check_samples) {
    const ResponseForm form = output_form(output);
    HarmonicPlan plan = plan_harmonic_call(
        0, cqt_params(sr, hop, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma), harmonics, form, threads);
    auto stream = std::make_unique<HcqtStream>();
    stream->n_harmonics = static_cast<std::int32_t>(harmonics.size());
    stream->n_bins = n_bins;
    const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(plan.rows()) * value_bytes(form);
    const std::optional<float> bound =
        check_samples ? std::optional<float>(loudness_bound(plan.plans)) : std::nullopt;
    run_released(plan.work_estimate >= interruptible_work,
                 [&] { stream->rows = open_cqt_stream(std::move(plan.plans), form, bytes_per_frame); });
    stream->rows->sample_bound = bound;
    return stream;
}

std::unique_ptr<ChromaStream> open_chroma(double sr, std::int32_t hop, std::int32_t bins_per_octave,
                                          std::int32_t n_octaves, std::int32_t n_chroma, double fmin, double tuning,
                                          double filter_scale, std::optional<double> gamma, std::int64_t threads,
                                          bool check_samples) {
    const RunSettings settings = read_run_settings(threads);
    const ChromaPlan plan = make_plan<ChromaPlan>(std::int64_t{bins_per_octave} * n_octaves, [&] {
        return plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, shape_of(tuning, filter_scale, gamma),
                           0, settings);
    });
    std::unique_ptr<ChromaStream> stream;
    run_released(plan.cqt.work_estimate >= interruptible_work,
                 [&] { stream = std::make_unique<ChromaStream>(open_chroma_stream(plan)); });
    if (check_samples) stream->magnitudes->sample_bound = loudness_bound(std::span(&plan.cqt, 1));
    return stream;
}

// A result of the stream's form, of shape `rows` then frames, filled by
// fill(values) with the lock released (watching for Ctrl-C when the work is
// long).  Whatever stops it leaves the stream failed: frames it computed
// never reach the caller, even when the stop came only after the work was
// done.
template <class Fill>
py::array stream_result(CqtStream& stream, ResponseForm form, const ResultRows& rows,
                        std::int64_t frames, bool long_work, const Fill& fill) {
    auto [out, values] = small_result_array(form, rows, frames);
    try {
        run_released(long_work, [&, values = values] { fill(values); });
    } catch (...) {
        stream.failed = true;
        throw;
    }
    return out;
}

py::array push_transform(CqtStream& stream, const SignalView& signal, const ResultRows& rows) {
    const StreamUse use(stream);
    const auto n = static_cast<std::int64_t>(signal.n);
    check_block(stream, signal.data, n);
    const std::int64_t frames = frames_after_push(stream, n);
    const bool long_work = push_work_estimate(stream, n, frames) >= interruptible_work;
    return stream_result(stream, stream.form, rows, frames, long_work,
                         [&](float* values) { push_samples(stream, signal.data, n, values, frames); });
}

// A finish computes up to a latency's worth of frames: as long as a push's.
bool long_finish(const CqtStream& stream, std::int64_t frames) {
    return push_work_estimate(stream, 0, frames) >= interruptible_work;
}

py::array finish_transform(CqtStream& stream, const ResultRows& rows) {
    const StreamUse use(stream);
    const std::int64_t frames = frames_at_finish(stream);
    return stream_result(stream, stream.form, rows, frames, long_finish(stream, frames),
                         [&](float* values) { finish_stream(stream, values, frames); });
}

ResultRows harmonic_rows(const HcqtStream& stream) {
    return ResultRows{.sizes = {stream.n_harmonics, stream.n_bins}, .count = 2};
}

py::array push_chroma(ChromaStream& stream, const SignalView& signal) {
    const StreamUse use(*stream.magnitudes);
    const auto n = static_cast<std::int64_t>(signal.n);
    check_block(*stream.magnitudes, signal.data, n);
    const std::int64_t frames = frames_after_push(*stream.magnitudes, n);
    const bool long_work = push_work_estimate(*stream.magnitudes, n, frames) >= interruptible_work;
    return stream_result(*stream.magnitudes, ResponseForm::Magnitudes, rows_of(stream.n_chroma), frames, long_work,
                         [&](float* values) { push_chroma_samples(stream, signal.data, n, values, frames); });
}

py::array finish_chroma(ChromaStream& stream) {
    const StreamUse use(*stream.magnitudes);
    const std::int64_t frames = frames_at_finish(*stream.magnitudes);
    return stream_result(*stream.magnitudes, ResponseForm::Magnitudes, rows_of(stream.n_chroma), frames,
                         long_finish(*stream.magnitudes, frames),
                         [&](float* values) { finish_chroma_stream(stream, values, frames); });
}

// A stream's push_in_place: what `push` returns for a block read in place
// as mono samples, or None, having taken nothing, for any other block.  The
// package's streams push through it, so that a block in the form they read
// is not looked at twice, once in Python and once here.
template <class Push>
std::optional<py::array> push_if_mono(py::handle block, const Push& push) {
    const std::optional<SignalView> samples = mono_in_place(block);
    if (!samples) return std::nullopt;
    return push(*samples);
}

constexpr const char* push_doc =
    "Push a block of samples (any number, 0 included); returns the frames it completes, shape (rows, k).";
constexpr const char* push_in_place_doc =
    "push(block) for a one-dimensional NumPy array of native float32, C-ordered and aligned, read where it is; "
    "None, taking nothing, for any other block.";
constexpr const char* finish_doc = "End the signal: returns the remaining frames and closes the stream.";
constexpr const char* frames_at_finish_doc =
    "The frames finish would return now, counted without computing them (the bits of none are needed).";
constexpr const char* latency_doc =
    "The most input samples by which the newest returned frame's centre trails the newest sample pushed.";

// The filters' shape and the thread bound as keywords only, after an entry
// point's own arguments, so that every entry point takes them alike.
auto filter_keywords() {
    return std::make_tuple(py::kw_only(), py::arg("tuning") = 0.0, py::arg("filter_scale") = default_filter_scale,
                           py::arg("gamma") = 0.0, py::arg("threads") = 0);
}

// Those of an entry point that reads a signal: the filters' keywords and the check of its samples.
auto shape_keywords() { return std::tuple_cat(filter_keywords(), std::make_tuple(py::arg("check_samples") = false)); }

// target.def(args..., the shape's keywords...).
template <typename Target, typename... Args>
void def_shaped(Target& target, Args&&... args) {
    std::apply([&](const auto&... shape) { target.def(std::forward<Args>(args)..., shape...); }, shape_keywords());
}

// target.def(args..., the filters' keywords...): entry points that read coefficients, not a signal.
template <typename Target, typename... Args>
void def_on_coefficients(Target& target, Args&&... args) {
    std::apply([&](const auto&... shape) { target.def(std::forward<Args>(args)..., shape...); }, filter_keywords());
}

// bound(function): for an entry point that reads a signal, a factory that
// takes its other arguments and returns it with them bound, a function of
// the signal alone.  A caller of many calls with one parameter set keeps
// one: the binding layer then matches no keywords per call, which costs
// about 2 us (each argument's name looked up again), a fiftieth of a
// 1 s call.
template <typename Result, typename... Rest>
auto bound(const char* name, Result (*function)(const SignalArray&, Rest...)) {
    return [name, function](Rest... rest) {
        return py::cpp_function([function, ... kept = rest](const SignalArray& y) { return function(y, kept...); },
                                py::name(name), py::arg("y"));
    };
}

// The cache's counters as the record CacheInfo (a named tuple made at import).
py::object cache_info_record(const py::object& record_type) {
    const CacheInfo info = cache_info();
    return record_type(info.entries, info.bytes, info.hits, info.misses, info.evictions);
}

// Features stored as float16: the engine's conversion, the same bits as NumPy's and some twenty times faster.
py::array to_float16(const SignalArray& values) {
    const RunSettings settings = read_run_settings(1);
    py::array halves(py::dtype("float16"), std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
    auto* out = static_cast<std::uint16_t*>(halves.mutable_data());
    const float* in = values.data();
    const auto n = static_cast<std::size_t>(values.size());
    {
        py::gil_scoped_release unlocked;
        to_half_floats(in, n, out, settings.path);
    }
    return halves;
}

constexpr const char* module_doc =
    "Constant-Q transforms and chromagrams of float32 signals.\n\n"
    "Every function and stream takes the filters' shape (``tuning``, ``filter_scale``, ``gamma``) and a "
    "keyword-only ``threads``: 0 (the default) follows the environment "
    "variable ZENTROVA_THREADS, or the machine's thread count when it is not set; 1 or more bounds the worker "
    "threads of that call or stream.  ``check_samples=True`` (default False) refuses, with SampleRefusal (a "
    "ValueError), a signal or a stream's block that holds NaN, infinity or a sample too loud for the float32 "
    "results of the parameters, naming where; a refused block is not taken.  ZENTROVA_SIMD forces a vector path.  Filter banks and FFT setups are "
    "kept between calls in one cache of at most ZENTROVA_CACHE_MB MiB (default 256; 0 keeps nothing a call "
    "does not use), least recently used first out; what a running call or a live stream uses is never freed "
    "under it.  These variables are read once per call (a stream: when it opens), on the calling thread.";

}  // namespace

PYBIND11_MODULE(_zentrova, m, py::multiple_interpreters::not_supported()) {
    m.doc() = module_doc;
    py::register_exception<SampleRefusal>(m, "SampleRefusal", PyExc_ValueError);
    // normalize=False: each frame's class sums before the scaling to a largest value of 1.
    std::apply(
        [&](const auto&... shape) {
            m.def("chroma_cqt", &chroma_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"),
                  py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"), shape..., py::arg("normalize") = true);
            m.def("bind_chroma_cqt", bound("chroma_cqt", &chroma_cqt), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"),
                  py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"), shape..., py::arg("normalize") = true);
        },
        shape_keywords());
    def_shaped(m, "cqt_magnitude", &cqt_magnitude, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("n_bins"), py::arg("bins_per_octave"));
    def_shaped(m, "bind_cqt_magnitude", bound("cqt_magnitude", &cqt_magnitude), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("n_bins"), py::arg("bins_per_octave"));
    def_shaped(m, "cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("n_bins"), py::arg("bins_per_octave"));
    def_shaped(m, "bind_cqt_complex", bound("cqt_complex", &cqt_complex), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("n_bins"), py::arg("bins_per_octave"));
    def_on_coefficients(m, "cqt_adjoint", &cqt_adjoint, py::arg("C"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("bins_per_octave"), py::arg("length"));
    def_on_coefficients(m, "cqt_weighted_adjoint", &cqt_weighted_adjoint, py::arg("C"), py::arg("sr"), py::arg("hop"),
               py::arg("fmin"), py::arg("bins_per_octave"), py::arg("length"), py::arg("gain"));
    def_on_coefficients(m, "cqt_frame_symbol", &cqt_frame_symbol, py::arg("sr"), py::arg("hop"), py::arg("fmin"),
               py::arg("n_bins"), py::arg("bins_per_octave"), py::arg("length"));
    m.def("solver_advance", &solver_advance, py::arg("x").noconvert(), py::arg("p").noconvert(),
          py::arg("z").noconvert(), py::arg("alpha"), py::arg("beta"), py::kw_only(), py::arg("threads") = 0);
    m.def("solver_products", &solver_products, py::arg("rho").noconvert(), py::arg("Ap").noconvert(),
          py::arg("Az").noconvert(), py::kw_only(), py::arg("threads") = 0);
    m.def("solver_turn_and_step", &solver_turn_and_step, py::arg("rho").noconvert(), py::arg("Ap").noconvert(),
          py::arg("Az").noconvert(), py::arg("alpha"), py::arg("beta"), py::kw_only(), py::arg("threads") = 0);
    def_shaped(m, "hcqt", &hcqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
               py::arg("bins_per_octave"), py::arg("harmonics"), py::arg("output"));
    def_shaped(m, "bind_hcqt", bound("hcqt", &hcqt), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
               py::arg("bins_per_octave"), py::arg("harmonics"), py::arg("output"));

    const py::object record_type = py::module_::import("collections")
                                       .attr("namedtuple")("CacheInfo", py::make_tuple("entries", "bytes", "hits",
                                                                                         "misses", "evictions"));
    record_type.attr("__module__") = "_zentrova";
    m.attr("CacheInfo") = record_type;
    m.def("cache_info", [record_type] { return cache_info_record(record_type); },
          "The bank and FFT-setup cache now: entries, bytes, hits, misses, evictions.");
    m.def("cache_clear", &cache_clear,
          "Empty the bank and FFT-setup cache; what running calls and live streams use is freed when they end.");

    // The package counts its own large arrays as the engine counts its memory, with the engine's message.
    m.def("require_memory", &require_memory, py::arg("nbytes"), py::arg("what"),
          "Raise MemoryError '<what> needs N MiB of memory, more than the A MiB this machine can give' when nbytes "
          "is more than the machine can give.");

    m.def("to_float16", &to_float16, py::arg("values"),
          "values (any real array, computed as float32) as float16 of the same shape: each rounded to the nearest "
          "half, ties to even, as numpy's astype(np.float16) gives it; from 65520 up a magnitude is infinity.");

    py::class_<CqtStream> cqt_stream(m, "CqtStream", "A constant-Q transform of a signal pushed in blocks.");
    def_shaped(cqt_stream, py::init(&open_cqt), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
               py::arg("bins_per_octave"), py::arg("output"));
    cqt_stream
        .def(
            "push",
            [](CqtStream& s, const BlockSamples& block) {
                return push_transform(s, block.samples, rows_of(s.run.rows));
            },
            py::arg("block"), push_doc)
        .def(
            "push_in_place",
            [](CqtStream& s, py::handle block) {
                return push_if_mono(block, [&](const SignalView& samples) {
                    return push_transform(s, samples, rows_of(s.run.rows));
                });
            },
            py::arg("block"), push_in_place_doc)
        .def(
            "finish", [](CqtStream& s) { return finish_transform(s, rows_of(s.run.rows)); }, finish_doc)
        .def_property_readonly("latency", [](const CqtStream& s) { return stream_latency(s.run); }, latency_doc)
        .def_property_readonly("frames_returned", [](const CqtStream& s) { return s.frames_returned.load(); })
        .def_property_readonly("frames_at_finish", [](const CqtStream& s) { return frames_at_finish(s); },
                               frames_at_finish_doc);

    py::class_<HcqtStream> hcqt_stream(
        m, "HcqtStream", "A harmonic constant-Q transform of a signal pushed in blocks.");
    def_shaped(hcqt_stream, py::init(&open_hcqt), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
               py::arg("bins_per_octave"), py::arg("harmonics"), py::arg("output"));
    hcqt_stream
        .def(
            "push",
            [](HcqtStream& s, const BlockSamples& block) {
                return push_transform(*s.rows, block.samples, harmonic_rows(s));
            },
            py::arg("block"), push_doc)
        .def(
            "push_in_place",
            [](HcqtStream& s, py::handle block) {
                return push_if_mono(block, [&](const SignalView& samples) {
                    return push_transform(*s.rows, samples, harmonic_rows(s));
                });
            },
            py::arg("block"), push_in_place_doc)
        .def(
            "finish", [](HcqtStream& s) { return finish_transform(*s.rows, harmonic_rows(s)); }, finish_doc)
        .def_property_readonly("latency", [](const HcqtStream& s) { return stream_latency(s.rows->run); }, latency_doc)
        .def_property_readonly("frames_returned", [](const HcqtStream& s) { return s.rows->frames_returned.load(); })
        .def_property_readonly("frames_at_finish", [](const HcqtStream& s) { return frames_at_finish(*s.rows); },
                               frames_at_finish_doc);

    py::class_<ChromaStream> chroma_stream(m, "ChromaStream", "A chromagram of a signal pushed in blocks.");
    def_shaped(chroma_stream, py::init(&open_chroma), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"),
               py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"));
    chroma_stream
        .def(
            "push", [](ChromaStream& s, const BlockSamples& block) { return push_chroma(s, block.samples); },
            py::arg("block"), push_doc)
        .def(
            "push_in_place",
            [](ChromaStream& s, py::handle block) {
                return push_if_mono(block, [&](const SignalView& samples) { return push_chroma(s, samples); });
            },
            py::arg("block"), push_in_place_doc)
        .def("finish", &finish_chroma, finish_doc)
        .def_property_readonly("latency", [](const ChromaStream& s) { return stream_latency(s.magnitudes->run); },
                               latency_doc)
        .def_property_readonly("frames_returned",
                               [](const ChromaStream& s) { return s.magnitudes->frames_returned.load(); })
        .def_property_readonly("frames_at_finish",
                               [](const ChromaStream& s) { return frames_at_finish(*s.magnitudes); },
                               frames_at_finish_doc);
}
