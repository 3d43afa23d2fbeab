// Filter banks and the frame response, as the tests see them: banks built
// directly or through the cache, single filter frames, and the unscaled
// frame response of a bank.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cqt/filter_bank.hpp"
#include "cqt/frame_response.hpp"
#include "common/run_settings.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The span borrows the array's memory, so the array must outlive it; callers here use it only
// within the call that holds the argument. DoubleArray forces C order and double, so data() and
// size() cover one contiguous run.
std::span<const double> span_of(const DoubleArray& values) {
    return std::span<const double>(values.data(), static_cast<std::size_t>(values.size()));
}

// Runs before any span is made or the interpreter lock released. Extra alphas are accepted: 3
// freqs with 5 alphas pass, 3 freqs with 2 alphas raise ValueError.
void check_lengths(const DoubleArray& freqs, const DoubleArray& alphas) {
    if (freqs.size() < 1 || alphas.size() < freqs.size()) {
        throw py::value_error("freqs must not be empty and alphas must be at least as long");
    }
}

// Copies into a new NumPy array, so the result does not depend on the vector's lifetime. T must be
// trivially copyable because the bytes are moved with memcpy.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// Creates Python objects, so the caller must hold the interpreter lock. The arrays are copies, and
// changing them from Python leaves the bank as it was.
py::dict bank_dict(const SparseFilterBank& bank) {
    py::dict out;
    out["n_rows"] = bank.n_rows;
    out["n_fft"] = bank.n_fft;
    out["row_offsets"] = array_of(bank.row_offsets);
    out["bins"] = array_of(bank.bins);
    out["values"] = array_of(bank.values);
    return out;
}

py::dict build_bank(const DoubleArray& freqs, const DoubleArray& alphas, double octave_sr, double top_sr,
                    double filter_scale, double sparsity) {
    check_lengths(freqs, alphas);
    SparseFilterBank bank;
    {
        // Other Python threads can run during the build. The scope ends before bank_dict, and an
        // exception also takes the lock back while unwinding.
        py::gil_scoped_release unlocked;
        bank = build_filter_bank(span_of(freqs), span_of(alphas), octave_sr, top_sr, filter_scale, sparsity,
                                 read_run_settings(0));
    }
    return bank_dict(bank);
}

// The cached bank's address (for identity) and its contents as they are now.
py::tuple cached_bank(const DoubleArray& freqs, const DoubleArray& alphas, double octave_sr, double top_sr,
                      double filter_scale, double sparsity) {
    check_lengths(freqs, alphas);
    const RunSettings settings = read_run_settings(0);
    std::shared_ptr<const SparseFilterBank> bank;
    {
        py::gil_scoped_release unlocked;
        // The shared pointer keeps the bank alive while its address and contents are read below.
        bank = get_filter_bank(span_of(freqs), span_of(alphas), octave_sr, top_sr, filter_scale, sparsity, settings);
    }
    // Two calls that return the same number used the same bank only if it stayed alive in between,
    // since a freed address can be reused.
    return py::make_tuple(reinterpret_cast<std::uintptr_t>(bank.get()), bank_dict(*bank));
}

py::array_t<std::complex<float>> filter_frame(double freq, double length, double octave_sr, std::int32_t n_fft) {
    // Written as a negated range so that a NaN length, which fails both comparisons, is refused
    // too. A negative n_fft admits no length, so it never reaches the size cast below.
    if (!(length >= 0.0 && length <= n_fft)) throw py::value_error("the filter must fit in n_fft samples");
    std::vector<std::complex<float>> frame(static_cast<std::size_t>(n_fft));
    // std::complex<float> is laid out as real then imaginary, so the frame can be written as 2 *
    // n_fft floats.
    detail::write_filter_frame(freq, length, octave_sr, n_fft, reinterpret_cast<float*>(frame.data()));
    return array_of(frame);
}

// The unscaled response of every filter at every frame (length / hop + 1),
// split into real and imaginary matrices: the engine's pairs written with
// scales of 1, taken apart.
py::tuple frame_response(const FloatArray& signal, std::int32_t hop, const DoubleArray& freqs,
                         const DoubleArray& alphas, double octave_sr, double top_sr, double filter_scale,
                         double sparsity) {
    check_lengths(freqs, alphas);
    if (hop < 1) throw py::value_error("hop must be at least 1");
    const auto length = static_cast<std::int32_t>(signal.size());
    const std::int32_t rows = static_cast<std::int32_t>(freqs.size());
    // Integer division drops the remainder: 1000 samples with a hop of 256 give 3 + 1 = 4 columns,
    // and a signal shorter than the hop gives one.
    const std::int32_t cols = length / hop + 1;
    py::array_t<std::complex<float>> pairs({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    // Allocating the array and taking its pointer need the interpreter lock, so both come before
    // the release; the block below then writes through the raw pointer.
    std::complex<float>* values = pairs.mutable_data();
    const RunSettings settings = read_run_settings(0);
    {
        py::gil_scoped_release unlocked;
        const SparseFilterBank bank =
            build_filter_bank(span_of(freqs), span_of(alphas), octave_sr, top_sr, filter_scale, sparsity, settings);
        // One scale per row of the bank. It is passed by pointer and so must live until
        // write_frame_response returns.
        const std::vector<float> unscaled(static_cast<std::size_t>(bank.n_rows), 1.0f);
        // The stride equals the frame count, so rows lie back to back as in the C-ordered array:
        // with 4 columns, row 1 starts at pair 4, which is float 8.
        write_frame_response(signal.data(), length, hop, bank,
                             ResponseTarget{.form = ResponseForm::Pairs,
                                            .values = reinterpret_cast<float*>(values),
                                            .stride = static_cast<std::size_t>(cols),
                                            .frames = cols,
                                            .row_scales = unscaled.data()},
                             settings);
    }
    // The real and imag attributes are strided views into the interleaved pairs; ascontiguousarray
    // packs each into a matrix of its own.
    const py::module_ numpy = py::module_::import("numpy");
    return py::make_tuple(numpy.attr("ascontiguousarray")(pairs.attr("real")),
                          numpy.attr("ascontiguousarray")(pairs.attr("imag")));
}

}  // namespace

void bind_filter_bank(py::module_& m) {
    m.def("build_filter_bank", &build_bank, py::arg("freqs"), py::arg("alphas"), py::arg("octave_sr"),
          py::arg("top_sr"), py::arg("filter_scale"), py::arg("sparsity"));
    m.def("get_filter_bank", &cached_bank, py::arg("freqs"), py::arg("alphas"), py::arg("octave_sr"),
          py::arg("top_sr"), py::arg("filter_scale"), py::arg("sparsity"));
    m.def("filter_bank_cache_size", &filter_bank_cache_size);
    m.def("filter_bank_fft_size",
          [](const DoubleArray& freqs, const DoubleArray& alphas, double octave_sr, double filter_scale) {
              check_lengths(freqs, alphas);
              return filter_bank_fft_size(span_of(freqs), span_of(alphas), octave_sr, filter_scale);
          },
          py::arg("freqs"), py::arg("alphas"), py::arg("octave_sr"), py::arg("filter_scale"));
    m.def("filter_frame", &filter_frame, py::arg("freq"), py::arg("length"), py::arg("octave_sr"),
          py::arg("n_fft"));
    m.def("frame_response", &frame_response, py::arg("signal"), py::arg("hop"), py::arg("freqs"),
          py::arg("alphas"), py::arg("octave_sr"), py::arg("top_sr"), py::arg("filter_scale"),
          py::arg("sparsity"));
    // The requested count passes through the run settings first, and what they make of it goes to
    // frame_thread_count with the number of frames. The default of 0 is what the other bindings
    // here pass.
    m.def(
        "thread_count",
        [](std::int64_t n_frames, std::int64_t threads) {
            return frame_thread_count(n_frames, read_run_settings(threads).threads);
        },
        py::arg("n_frames"), py::arg("threads") = 0);
}

}  // namespace zentrova::testing
