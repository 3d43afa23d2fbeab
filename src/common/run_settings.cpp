// read_run_settings: the engine's only reads of the environment.
#include "common/run_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace zentrova {

namespace {

// May return 0 or a negative count: strtoll gives 0 for text without a leading number, and
// hardware_concurrency gives 0 when it cannot tell. read_run_settings raises these to 1.
std::int64_t threads_from_environment() {
    const char* text = std::getenv("ZENTROVA_THREADS");
    if (text == nullptr) return static_cast<std::int64_t>(std::thread::hardware_concurrency());
    return std::strtoll(text, nullptr, 10);
}

std::uint64_t cache_bytes_from_environment() {
    const char* text = std::getenv("ZENTROVA_CACHE_MB");
    if (text == nullptr || *text == '\0') return default_cache_mb * mib;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // value.
    errno = 0;
    const unsigned long long megabytes = std::strtoull(text, &end, 10);
    // strtoull would negate "-1" into a huge count, hence the sign test; the end test rejects
    // "256MB", stopping at 'M'.
    if (*text == '-' || *end != '\0' || errno == ERANGE) {
        throw std::invalid_argument("ZENTROVA_CACHE_MB must be a whole number of MiB (0 or more), got '" +
                                    std::string(text) + "'");
    }
    // Saturates: 2^44 MiB would otherwise wrap to a bound of 0 bytes.
    return multiply_bytes(megabytes, mib);
}

}  // namespace

RunSettings read_run_settings(std::int64_t threads) {
    if (threads < 0) {
        throw std::invalid_argument("threads must be 0 (the ZENTROVA_THREADS rule) or a count of at least 1, got " +
                                    std::to_string(threads));
    }
    RunSettings settings;
    settings.threads = std::max<std::int64_t>(threads == 0 ? threads_from_environment() : threads, 1);
    settings.path = vector_path_for_setting(std::getenv("ZENTROVA_SIMD"));
    settings.cache_bytes = cache_bytes_from_environment();
    return settings;
}

}  // namespace zentrova
