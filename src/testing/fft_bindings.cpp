// The FFT, as the tests see it: transforms with guard floats after every
// buffer, transforms from many threads, the setup cache and its factor lists.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/run_settings.hpp"
#include "common/vector_path.hpp"
#include "fft/fft.hpp"
#include "fft/fft_kernels.hpp"
#include "testing/bindings.hpp"

namespace py = pybind11;

namespace zentrova::testing {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Floats after every buffer that the transform must leave alone.
constexpr std::size_t guard_floats = 16;
constexpr float guard_value = -1.25e30f;

// The tests pass kinds as integers; any nonzero kind is the complex one.
FftKind kind_of(std::int32_t kind) { return kind == 0 ? FftKind::Real : FftKind::Complex; }

// The setup is held for the transform's life; the path is the one a call
// would take now.
struct Transform {
    std::shared_ptr<const FftSetup> setup;
    std::size_t floats;
    VectorPath path;
};

Transform transform_for(const FloatArray& x, std::int32_t kind) {
    if (x.ndim() != 1) throw py::value_error("expected a 1-D array");
    const std::size_t floats = static_cast<std::size_t>(x.shape(0));
    const bool real = kind_of(kind) == FftKind::Real;
    if (!real && floats % 2 != 0) throw py::value_error("complex input needs an even float count");
    const std::size_t points = real ? floats : floats / 2;
    if (points > static_cast<std::size_t>(fft_max_size)) throw py::value_error("size not supported");
    const RunSettings settings = read_run_settings(0);
    std::shared_ptr<const FftSetup> setup =
        get_fft_setup(static_cast<std::int32_t>(points), kind_of(kind), settings.cache_bytes);
    if (setup == nullptr) throw py::value_error("size not supported");
    return {std::move(setup), floats, settings.path};
}

AlignedFloatBuffer guarded_block(std::size_t floats) {
    AlignedFloatBuffer block(floats + guard_floats);
    std::fill_n(block.data(), floats + guard_floats, guard_value);
    return block;
}

FloatArray copy_out(const float* data, std::size_t floats) {
    FloatArray out(static_cast<py::ssize_t>(floats));
    std::memcpy(out.mutable_data(), data, floats * sizeof(float));
    return out;
}

FloatArray fft_forward_binding(const FloatArray& x, std::int32_t kind, bool in_place, bool null_work) {
    const Transform t = transform_for(x, kind);
    AlignedFloatBuffer input = guarded_block(t.floats);
    std::memcpy(input.data(), x.data(), t.floats * sizeof(float));
    AlignedFloatBuffer output = in_place ? AlignedFloatBuffer() : guarded_block(t.floats);
    AlignedFloatBuffer work = null_work ? AlignedFloatBuffer() : guarded_block(t.floats);
    float* out = in_place ? input.data() : output.data();
    {
        py::gil_scoped_release unlocked;
        fft_forward(*t.setup, input.data(), out, work.data(), t.path);
    }
    return copy_out(out, t.floats);
}

// The spectrum, the input buffer after the call, and the guard floats that
// follow the input, output and work buffers.
py::tuple fft_forward_traced(const FloatArray& x, std::int32_t kind) {
    const Transform t = transform_for(x, kind);
    AlignedFloatBuffer input = guarded_block(t.floats);
    AlignedFloatBuffer output = guarded_block(t.floats);
    AlignedFloatBuffer work = guarded_block(t.floats);
    std::memcpy(input.data(), x.data(), t.floats * sizeof(float));
    fft_forward(*t.setup, input.data(), output.data(), work.data(), t.path);
    std::vector<float> guards;
    for (const float* block : {input.data(), output.data(), work.data()})
        guards.insert(guards.end(), block + t.floats, block + t.floats + guard_floats);
    return py::make_tuple(copy_out(output.data(), t.floats), copy_out(input.data(), t.floats),
                          copy_out(guards.data(), guards.size()));
}

// Runs body(i) on n_threads threads released together; rethrows the first
// failure after all have joined.
template <typename Body>
void run_together(int n_threads, Body body) {
    std::barrier start(n_threads);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(n_threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < n_threads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                body(i);
            } catch (...) {
                failures[static_cast<std::size_t>(i)] = std::current_exception();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// Every thread transforms the same input with the one shared setup, all
// starting together; row i is thread i's spectrum.
py::array_t<float> fft_forward_threads(const FloatArray& x, std::int32_t kind, int n_threads, int repeats) {
    const Transform t = transform_for(x, kind);
    std::vector<float> rows(static_cast<std::size_t>(n_threads) * t.floats);
    {
        py::gil_scoped_release unlocked;
        run_together(n_threads, [&](int i) {
            AlignedFloatBuffer input(t.floats), output(t.floats), work(t.floats);
            for (int r = 0; r < repeats; ++r) {
                std::memcpy(input.data(), x.data(), t.floats * sizeof(float));
                fft_forward(*t.setup, input.data(), output.data(), work.data(), t.path);
            }
            std::memcpy(rows.data() + static_cast<std::size_t>(i) * t.floats, output.data(),
                        t.floats * sizeof(float));
        });
    }
    py::array_t<float> out({static_cast<py::ssize_t>(n_threads), static_cast<py::ssize_t>(t.floats)});
    std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(float));
    return out;
}

// Two Real transforms side by side, as the frame stage runs them on AVX2:
// their spectra, or None where this processor or build has no AVX2.
py::object fft_forward_pair(const FloatArray& first, const FloatArray& second) {
    const Transform t = transform_for(first, 0);
    if (second.ndim() != 1 || static_cast<std::size_t>(second.shape(0)) != t.floats)
        throw py::value_error("expected two arrays of one size");
#if defined(__x86_64__)
    const std::vector<VectorPath> paths = available_vector_paths();
    if (std::find(paths.begin(), paths.end(), VectorPath::Avx2) == paths.end()) return py::none();
    AlignedFloatBuffer input(2 * t.floats), output(2 * t.floats), work(2 * t.floats);
    for (std::size_t v = 0; v < t.floats / 4; ++v) {
        std::memcpy(input.data() + 8 * v, first.data() + 4 * v, 4 * sizeof(float));
        std::memcpy(input.data() + 8 * v + 4, second.data() + 4 * v, 4 * sizeof(float));
    }
    {
        py::gil_scoped_release unlocked;
        avx2::fft_transform_two(*t.setup, input.data(), output.data(), work.data());
    }
    FloatArray a(static_cast<py::ssize_t>(t.floats)), b(static_cast<py::ssize_t>(t.floats));
    for (std::size_t v = 0; v < t.floats / 4; ++v) {
        std::memcpy(a.mutable_data() + 4 * v, output.data() + 8 * v, 4 * sizeof(float));
        std::memcpy(b.mutable_data() + 4 * v, output.data() + 8 * v + 4, 4 * sizeof(float));
    }
    return py::make_tuple(a, b);
#else
    return py::none();
#endif
}

std::uintptr_t setup_address(std::int32_t size, std::int32_t kind, std::uint64_t cache_bound) {
    return reinterpret_cast<std::uintptr_t>(get_fft_setup(size, kind_of(kind), cache_bound).get());
}

// Many threads ask the cache for one key at the same moment.
std::vector<std::uintptr_t> setup_addresses_from_threads(std::int32_t size, std::int32_t kind, int n_threads) {
    std::vector<std::uintptr_t> addresses(static_cast<std::size_t>(n_threads));
    const std::uint64_t cache_bound = read_run_settings(0).cache_bytes;
    {
        py::gil_scoped_release unlocked;
        run_together(n_threads, [&](int i) {
            addresses[static_cast<std::size_t>(i)] = setup_address(size, kind, cache_bound);
        });
    }
    return addresses;
}

// Addresses of aligned buffers of the given float counts, each filled
// completely (so that a block shorter than asked shows under a memory
// checker) and released again.
std::vector<std::uintptr_t> aligned_block_addresses(const std::vector<std::uint64_t>& counts) {
    std::vector<std::uintptr_t> addresses;
    for (const std::uint64_t count : counts) {
        AlignedFloatBuffer block(count);
        std::fill_n(block.data(), count, 1.25f);
        addresses.push_back(reinterpret_cast<std::uintptr_t>(block.data()));
    }
    return addresses;
}

py::object fft_setup_info(std::int32_t size, std::int32_t kind) {
    const FftSetupPtr setup = create_fft_setup(size, kind_of(kind));
    if (!setup) return py::none();
    py::dict info;
    info["size"] = setup->size;
    info["kind"] = static_cast<std::int32_t>(setup->kind);
    info["n_cvec"] = setup->n_cvec;
    info["radices"] = std::vector<std::int32_t>(setup->factors.radix, setup->factors.radix + setup->factors.count);
    info["sub_size"] = setup->factors.sub_size;
    return info;
}

}  // namespace

void bind_fft(py::module_& m) {
    m.attr("fft_guard_value") = guard_value;
    m.def("fft_forward", &fft_forward_binding, py::arg("x"), py::arg("kind"), py::arg("in_place") = false,
          py::arg("null_work") = false);
    m.def("fft_forward_traced", &fft_forward_traced, py::arg("x"), py::arg("kind"));
    m.def("fft_forward_threads", &fft_forward_threads, py::arg("x"), py::arg("kind"), py::arg("n_threads"),
          py::arg("repeats"));
    m.def("fft_forward_pair", &fft_forward_pair, py::arg("first"), py::arg("second"));
    m.def("fft_setup_info", &fft_setup_info, py::arg("size"), py::arg("kind"));
    m.def(
        "fft_setup_address",
        [](std::int32_t size, std::int32_t kind) {
            return setup_address(size, kind, read_run_settings(0).cache_bytes);
        },
        py::arg("size"), py::arg("kind"));
    m.def("fft_setup_addresses_from_threads", &setup_addresses_from_threads, py::arg("size"), py::arg("kind"),
          py::arg("n_threads"));
    m.def("fft_setup_creations", &fft_setup_creations);
    m.def("fft_aligned_block_addresses", &aligned_block_addresses, py::arg("counts"));
}

}  // namespace zentrova::testing

