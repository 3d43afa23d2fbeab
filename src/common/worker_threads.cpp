// The worker-thread rule: the call's requested thread count clamped by how
// much work there is.
#include "common/worker_threads.hpp"

namespace zentrova {

std::int32_t worker_thread_count(std::int64_t units, std::int64_t units_per_thread, std::int64_t requested) {
    if (units < 2 * units_per_thread) return 1;
    const std::int64_t cap = std::min<std::int64_t>(units / units_per_thread, max_worker_threads);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(requested, 1, cap));
}

}  // namespace zentrova
