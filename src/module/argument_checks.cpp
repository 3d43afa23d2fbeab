/*
 * Checks the arguments of the CQT and chroma calls before any result is allocated, turning a bad
 * value into a Python exception that quotes it. The chroma check settles its own sizes, folds them
 * into a CqtParams and hands that to the CQT check, which tests the single values first and then
 * plans the transform to judge its cost. The order matters: later steps divide by, cast or plan
 * with values that earlier ones have bounded. Nothing is returned or changed; coming back normally
 * means the arguments passed.
 */
#include "module/argument_checks.hpp"

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "fft/fft.hpp"

namespace py = pybind11;

namespace zentrova {

namespace {

// Held in 64 bits so that the comparisons below also run in 64 bits, where a count above the
// 32-bit range still shows as such.
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Finite values go through Python's own str, so 440 reads "440.0" as the caller would see it. This
// creates Python objects, so the GIL must be held.
std::string show(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string text = py::str(py::float_(value));
    return text;
}

[[noreturn]] void refuse(const std::string& message) { throw py::value_error(message); }

// When sysconf cannot tell (it returns -1), the largest 64-bit value comes back, which no request
// exceeds, so the memory check then refuses nothing.
std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// With overcommitted memory a result larger than the machine would be
// granted and then kill the process when it is filled; refuse it up front.
void check_result_fits(std::int64_t n_bins, std::int64_t n_frames) {
    // The complex result takes 8 bytes an element; twice that leaves room for
    // the call's own buffers.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n_bins) * static_cast<std::uint64_t>(n_frames) * 16;
    const std::uint64_t available = physical_memory_bytes();
    if (bytes > available) {
        const std::string message = "the result of " + std::to_string(n_bins) + " bins x " + std::to_string(n_frames) +
                                    " frames needs " + std::to_string(bytes >> 20) + " MiB, more than the " +
                                    std::to_string(available >> 20) + " MiB of memory this machine has";
        // The Python error must be set before the throw, because error_already_set picks up the
        // pending error when it is constructed.
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw py::error_already_set();
    }
}

void check_at_least(const char* name, std::int64_t value, std::int64_t lowest) {
    if (value < lowest) {
        refuse(std::string(name) + " must be at least " + std::to_string(lowest) + ", got " + std::to_string(value));
    }
}

// The filters of the lowest bins are the longest; their transform must be one
// the FFT supports.
void check_schedule(const CqtParams& params, std::size_t n) {
    const double fmin = effective_fmin(params.fmin);
    // The cast makes the division a floating one: 84 bins at 12 per octave give 2**(83/12), about
    // 120.8 times fmin. With 1 bin per octave, 2000 bins overflow to infinity and are refused
    // below.
    const double top = fmin * std::pow(2.0, static_cast<double>(params.n_bins - 1) / params.bins_per_octave);
    if (!std::isfinite(top)) {
        refuse("the highest bin frequency fmin * 2**((n_bins - 1) / bins_per_octave) is not finite for fmin=" +
               show(fmin) + ", n_bins=" + std::to_string(params.n_bins) +
               ", bins_per_octave=" + std::to_string(params.bins_per_octave) + "; it must be a finite number of Hz");
    }
    const CqtSchedule plan = plan_cqt(n, params);
    check_result_fits(params.n_bins, plan.n_frames);
    for (const OctavePlan& octave : plan.octaves) {
        // A transform of exactly fft_max_size passes; the first octave above it ends the check.
        if (octave.n_fft > fft_max_size) {
            refuse("fmin=" + show(fmin) + " with sr=" + show(params.sr) +
                   " and bins_per_octave=" + std::to_string(params.bins_per_octave) + " needs filters of " +
                   std::to_string(octave.n_fft) + " samples; at most " + std::to_string(fft_max_size) +
                   " are supported (raise fmin or bins spacing, or lower sr)");
        }
    }
}

}  // namespace

void check_signal_length(std::size_t n) {
    if (n > static_cast<std::size_t>(int32_max)) {
        refuse("y must hold fewer than 2**31 samples, got " + std::to_string(n));
    }
}

void check_cqt_params(const CqtParams& params, std::size_t n) {
    check_signal_length(n);
    // The finiteness test is needed for NaN, which compares false with 0 and would slip past the
    // second test.
    if (!std::isfinite(params.sr) || params.sr <= 0.0) {
        refuse("sr must be a finite number of Hz above 0, got " + show(params.sr));
    }
    check_at_least("hop", params.hop, 1);
    // Needs hop of at least 1, checked just above. For 2**31 - 1 samples, hop 1 gives 2**31
    // frames, one too many, while hop 2 gives 2**30.
    if (static_cast<std::int64_t>(n) / params.hop + 1 > int32_max) {
        refuse("hop=" + std::to_string(params.hop) + " gives more than " + std::to_string(int32_max) +
               " frames for y of " + std::to_string(n) + " samples; hop must be at least 2 for so long a signal");
    }
    check_at_least("n_bins", params.n_bins, 2);
    check_at_least("bins_per_octave", params.bins_per_octave, 1);
    if (std::isinf(params.fmin)) {
        refuse("fmin must be finite (a value <= 0 selects the default " + show(default_fmin) + " Hz), got " +
               show(params.fmin));
    }
    check_schedule(params, n);
}

void check_chroma_params(double sr, std::int32_t hop, std::int32_t bins_per_octave, std::int32_t n_octaves,
                         std::int32_t n_chroma, double fmin, std::size_t n) {
    check_at_least("n_chroma", n_chroma, 1);
    if (bins_per_octave < n_chroma) {
        refuse("bins_per_octave must be at least n_chroma=" + std::to_string(n_chroma) + ", got " +
               std::to_string(bins_per_octave));
    }
    check_at_least("n_octaves", n_octaves, 1);
    // Widened before multiplying: 100000 * 50000 is 5000000000, which would overflow 32 bits. The
    // range test below then makes the narrowing cast to n_bins lossless.
    const std::int64_t n_bins = std::int64_t{bins_per_octave} * n_octaves;
    if (n_bins < 2 || n_bins > int32_max) {
        refuse("bins_per_octave * n_octaves must lie between 2 and " + std::to_string(int32_max) + ", got " +
               std::to_string(bins_per_octave) + " * " + std::to_string(n_octaves) + " = " + std::to_string(n_bins));
    }
    const CqtParams params{.sr = sr,
                           .hop = hop,
                           .fmin = fmin,
                           .n_bins = static_cast<std::int32_t>(n_bins),
                           .bins_per_octave = bins_per_octave};
    check_cqt_params(params, n);
}

}  // namespace zentrova
