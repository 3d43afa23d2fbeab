/*
 * Decides which flavour of the vector kernels runs. A path is available when it is both compiled
 * into the build and runnable on the processor; the list, the default and the error messages all
 * rest on those two checks. A setting is lowercased and matched against the path names, and a
 * mismatch throws instead of falling back.
 */
#include "common/vector_path.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zentrova {

namespace {

// Fastest first: available_vector_paths keeps this order and its front becomes the default, so
// x86-64 without AVX2 gives sse2, then scalar, and picks sse2.
constexpr VectorPath every_path[] = {VectorPath::Avx2, VectorPath::Sse2, VectorPath::Neon, VectorPath::Scalar};

// Compiled into this build: the kernel files are built once per flavour of
// the target architecture (see CMakeLists.txt).
bool built_in(VectorPath path) {
    switch (path) {
        case VectorPath::Scalar: return true;
#if defined(__x86_64__)
        case VectorPath::Sse2: return true;
        case VectorPath::Avx2: return true;
#elif defined(__aarch64__)
        case VectorPath::Neon: return true;
#endif
        default: return false;
    }
}

// GCC's check also asks the operating system whether it saves the 256-bit
// registers, so a true answer means the instructions can run.
bool processor_runs(VectorPath path) {
#if defined(__x86_64__)
    if (path == VectorPath::Avx2) {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }
#endif
    // SSE2 and NEON belong to their architectures' baseline, so being built in is enough.
    return built_in(path);
}

std::string available_names() {
    std::string names;
    for (const VectorPath path : available_vector_paths()) {
        if (!names.empty()) names += ", ";
        names += vector_path_name(path);
    }
    return names;
}

std::string lowercase(const char* text) {
    std::string out(text);
    // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

const char* vector_path_name(VectorPath path) {
    switch (path) {
        case VectorPath::Scalar: return "scalar";
        case VectorPath::Sse2: return "sse2";
        case VectorPath::Avx2: return "avx2";
        case VectorPath::Neon: return "neon";
    }
    return "unknown";
}

std::vector<VectorPath> available_vector_paths() {
    std::vector<VectorPath> paths;
    for (const VectorPath path : every_path) {
        if (built_in(path) && processor_runs(path)) paths.push_back(path);
    }
    return paths;
}

VectorPath vector_path_for_setting(const char* setting) {
    // Worked out once, on the first call; the list is never empty because Scalar passes both
    // checks everywhere.
    static const VectorPath fastest = available_vector_paths().front();
    if (setting == nullptr || *setting == '\0') return fastest;
    const std::string name = lowercase(setting);
    // Searches every path, not just the available ones, so that "NEON" on x86-64 is reported as
    // unavailable rather than unknown.
    for (const VectorPath path : every_path) {
        if (name != vector_path_name(path)) continue;
        if (built_in(path) && processor_runs(path)) return path;
        throw std::invalid_argument("ZENTROVA_SIMD=" + std::string(setting) +
                                    " asks for a vector path this processor or build does not have; available: " +
                                    available_names());
    }
    throw std::invalid_argument("ZENTROVA_SIMD=" + std::string(setting) +
                                " names no vector path; use one of " + available_names() +
                                ", or leave it unset for the fastest");
}

}  // namespace zentrova
