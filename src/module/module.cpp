// The _zentrova extension module: argument conversion, one plan per call
// (which checks the parameters; the engine's standard exceptions become
// ValueError, MemoryError and RuntimeError by pybind11's rules), the
// interpreter lock released around the engine, and result arrays that the
// engine fills in place.  The stream classes hold an engine stream each; a
// push counts its frames and makes its result with the lock held, then
// releases it while the engine works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chroma/chroma.hpp"
#include "chroma/chroma_stream.hpp"
#include "cqt/cqt.hpp"
#include "cqt/stream.hpp"

namespace py = pybind11;
using namespace zentrova;

namespace {

using SignalArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The whole array, of any number of dimensions, is one signal in row-major order.
struct SignalView {
    const float* data;
    std::size_t n;
};

SignalView view_signal(const SignalArray& y) {
    const py::buffer_info info = y.request();
    return SignalView{static_cast<const float*>(info.ptr), static_cast<std::size_t>(info.size)};
}

std::vector<py::ssize_t> matrix_shape(std::int32_t rows, std::int32_t cols) {
    return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
}

py::array_t<float> chroma_cqt(const SignalArray& y, double sr, std::int32_t hop, std::int32_t bins_per_octave,
                              std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    const SignalView signal = view_signal(y);
    const ChromaPlan plan = plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, signal.n);
    // The engine writes the result where NumPy will keep it.
    py::array_t<float> out(matrix_shape(plan.n_chroma, plan.cqt.n_frames));
    float* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        fold_chroma(plan, signal.data, values);
    }
    return out;
}

CqtPlan plan_call(const SignalView& signal, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                  std::int32_t bins_per_octave) {
    return plan_cqt(CqtParams{.sr = sr, .hop = hop, .fmin = fmin, .n_bins = n_bins, .bins_per_octave = bins_per_octave},
                    signal.n);
}

py::array_t<float> cqt_magnitude(const SignalArray& y, double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                 std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave);
    py::array_t<float> out(matrix_shape(n_bins, plan.n_frames));
    float* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt_magnitude(plan, signal.data, values);
    }
    return out;
}

py::array_t<std::complex<float>> cqt_complex(const SignalArray& y, double sr, std::int32_t hop, double fmin,
                                             std::int32_t n_bins, std::int32_t bins_per_octave) {
    const SignalView signal = view_signal(y);
    const CqtPlan plan = plan_call(signal, sr, hop, fmin, n_bins, bins_per_octave);
    py::array_t<std::complex<float>> out(matrix_shape(n_bins, plan.n_frames));
    std::complex<float>* values = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        compute_cqt(plan, signal.data, values);
    }
    return out;
}

ResponseForm stream_form(const std::string& output) {
    if (output == "complex") return ResponseForm::Pairs;
    if (output == "magnitude") return ResponseForm::Magnitudes;
    throw std::invalid_argument("output must be 'complex' or 'magnitude', got '" + output + "'");
}

std::unique_ptr<CqtStream> open_cqt(double sr, std::int32_t hop, double fmin, std::int32_t n_bins,
                                    std::int32_t bins_per_octave, const std::string& output) {
    const ResponseForm form = stream_form(output);
    return open_cqt_stream(plan_call(SignalView{nullptr, 0}, sr, hop, fmin, n_bins, bins_per_octave), form);
}

std::unique_ptr<ChromaStream> open_chroma(double sr, std::int32_t hop, std::int32_t bins_per_octave,
                                          std::int32_t n_octaves, std::int32_t n_chroma, double fmin) {
    return std::make_unique<ChromaStream>(
        open_chroma_stream(plan_chroma(sr, hop, bins_per_octave, n_octaves, n_chroma, fmin, 0)));
}

// A rows x frames result of the stream's kind, filled by fill(values) with the
// lock released.
template <class Fill>
py::array stream_result(ResponseForm form, std::int32_t rows, std::int64_t frames, const Fill& fill) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(frames)};
    const auto filled = [&fill](auto out, float* values) -> py::array {
        {
            py::gil_scoped_release unlocked;
            fill(values);
        }
        return out;
    };
    if (form == ResponseForm::Pairs) {
        py::array_t<std::complex<float>> out(shape);
        float* values = reinterpret_cast<float*>(out.mutable_data());
        return filled(std::move(out), values);
    }
    py::array_t<float> out(shape);
    float* values = out.mutable_data();
    return filled(std::move(out), values);
}

py::array push_cqt(CqtStream& stream, const SignalArray& block) {
    const SignalView signal = view_signal(block);
    const StreamUse use(stream);
    const auto n = static_cast<std::int64_t>(signal.n);
    const std::int64_t frames = frames_after_push(stream, n);
    return stream_result(stream.form, stream.plan.params.n_bins, frames,
                         [&](float* values) { push_samples(stream, signal.data, n, values, frames); });
}

py::array finish_cqt(CqtStream& stream) {
    const StreamUse use(stream);
    const std::int64_t frames = frames_at_finish(stream);
    return stream_result(stream.form, stream.plan.params.n_bins, frames,
                         [&](float* values) { finish_stream(stream, values, frames); });
}

py::array push_chroma(ChromaStream& stream, const SignalArray& block) {
    const SignalView signal = view_signal(block);
    const StreamUse use(*stream.magnitudes);
    const auto n = static_cast<std::int64_t>(signal.n);
    const std::int64_t frames = frames_after_push(*stream.magnitudes, n);
    return stream_result(ResponseForm::Magnitudes, stream.n_chroma, frames,
                         [&](float* values) { push_chroma_samples(stream, signal.data, n, values, frames); });
}

py::array finish_chroma(ChromaStream& stream) {
    const StreamUse use(*stream.magnitudes);
    const std::int64_t frames = frames_at_finish(*stream.magnitudes);
    return stream_result(ResponseForm::Magnitudes, stream.n_chroma, frames,
                         [&](float* values) { finish_chroma_stream(stream, values, frames); });
}

constexpr const char* push_doc =
    "Push a block of samples (any number, 0 included); returns the frames it completes, shape (rows, k).";
constexpr const char* finish_doc = "End the signal: returns the remaining frames and closes the stream.";
constexpr const char* latency_doc =
    "The most input samples by which the newest returned frame's centre trails the newest sample pushed.";

}  // namespace

PYBIND11_MODULE(_zentrova, m, py::multiple_interpreters::not_supported()) {
    m.def("chroma_cqt", &chroma_cqt, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"),
          py::arg("n_octaves"), py::arg("n_chroma"), py::arg("fmin"));
    m.def("cqt_magnitude", &cqt_magnitude, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));
    m.def("cqt_complex", &cqt_complex, py::arg("y"), py::arg("sr"), py::arg("hop"), py::arg("fmin"),
          py::arg("n_bins"), py::arg("bins_per_octave"));

    py::class_<CqtStream>(m, "CqtStream", "A constant-Q transform of a signal pushed in blocks.")
        .def(py::init(&open_cqt), py::arg("sr"), py::arg("hop"), py::arg("fmin"), py::arg("n_bins"),
             py::arg("bins_per_octave"), py::arg("output"))
        .def("push", &push_cqt, py::arg("block"), push_doc)
        .def("finish", &finish_cqt, finish_doc)
        .def_property_readonly("latency", [](const CqtStream& s) { return stream_latency(s.plan); }, latency_doc)
        .def_property_readonly("frames_returned", [](const CqtStream& s) { return s.frames_returned.load(); });

    py::class_<ChromaStream>(m, "ChromaStream", "A chromagram of a signal pushed in blocks.")
        .def(py::init(&open_chroma), py::arg("sr"), py::arg("hop"), py::arg("bins_per_octave"), py::arg("n_octaves"),
             py::arg("n_chroma"), py::arg("fmin"))
        .def("push", &push_chroma, py::arg("block"), push_doc)
        .def("finish", &finish_chroma, finish_doc)
        .def_property_readonly("latency", [](const ChromaStream& s) { return stream_latency(s.magnitudes->plan); },
                               latency_doc)
        .def_property_readonly("frames_returned",
                               [](const ChromaStream& s) { return s.magnitudes->frames_returned.load(); });
}
