// The worker-thread rule: ZENTROVA_THREADS (or the hardware thread count)
// clamped by how much work there is.
#include "common/worker_threads.hpp"

#include <cstdlib>

namespace zentrova {

std::int64_t requested_thread_count() {
    const char* text = std::getenv("ZENTROVA_THREADS");
    if (text == nullptr) return static_cast<std::int64_t>(std::thread::hardware_concurrency());
    return std::strtoll(text, nullptr, 10);
}

std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread) {
    if (units < 2 * units_per_thread) return 1;
    const std::int64_t cap = std::min<std::int64_t>(units / units_per_thread, max_worker_threads);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(requested_thread_count(), 1, cap));
}

}  // namespace zentrova
