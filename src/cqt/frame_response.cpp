#include "cqt/frame_response.hpp"

#include <algorithm>

namespace zentrova {

std::int32_t frame_thread_count(std::int32_t /*n_frames*/) { return 1; }

// Placeholder until the frame work lands: the right shape, all zeros.
FrameResponse compute_frame_response(const float* /*signal*/, std::int32_t length, std::int32_t hop,
                                     const SparseFilterBank& bank) {
    FrameResponse response;
    response.rows = bank.n_rows;
    response.cols = length / hop + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(response.rows) * static_cast<std::uint64_t>(response.cols);
    response.real.resize(total);
    response.imag.resize(total);
    std::fill_n(response.real.data(), total, 0.0f);
    std::fill_n(response.imag.data(), total, 0.0f);
    return response;
}

}  // namespace zentrova
