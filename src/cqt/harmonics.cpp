// plan_harmonics: the harmonics checked, then one plan_cqt per harmonic and
// the call's memory counted over all of them.
#include "cqt/harmonics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/float_text.hpp"
#include "common/memory.hpp"

namespace zentrova {

namespace {

void check_harmonics(std::span<const double> harmonics, std::int32_t n_bins) {
    if (harmonics.empty()) refuse("harmonics must hold at least one harmonic, got none");
    for (std::size_t i = 0; i < harmonics.size(); ++i) {
        const double h = harmonics[i];
        if (!std::isfinite(h) || h <= 0.0) refuse("harmonics must be finite numbers above 0, got " + float_text(h));
        if (std::find(harmonics.begin(), harmonics.begin() + static_cast<std::ptrdiff_t>(i), h) !=
            harmonics.begin() + static_cast<std::ptrdiff_t>(i)) {
            refuse("harmonics must differ from one another, got " + float_text(h) + " more than once");
        }
    }
    const std::int64_t rows = static_cast<std::int64_t>(harmonics.size()) * std::max(n_bins, 1);
    if (rows > std::numeric_limits<std::int32_t>::max()) {
        refuse("len(harmonics) * n_bins must be at most " + std::to_string(std::numeric_limits<std::int32_t>::max()) +
               ", got " + std::to_string(harmonics.size()) + " * " + std::to_string(n_bins));
    }
}

// Harmonic h's plan; a band edge past the Nyquist frequency is refused in
// the harmonic's name.
CqtPlan plan_harmonic(const CqtParams& params, double h, std::size_t n, std::uint64_t result_bytes_per_frame,
                      const RunSettings& settings) {
    CqtParams own = params;
    own.fmin = effective_fmin(params.fmin) * h;
    try {
        return plan_cqt(own, n, result_bytes_per_frame, settings);
    } catch (const BeyondNyquist& refusal) {
        refuse("harmonic " + float_text(h) + ": " + refusal.what());
    }
}

}  // namespace

HarmonicPlan plan_harmonics(const CqtParams& params, std::span<const double> harmonics, std::size_t n,
                            std::uint64_t bytes_per_value, const RunSettings& settings) {
    check_harmonics(harmonics, params.n_bins);
    // Each harmonic's own count includes the whole result, so that none
    // plans what the result alone could not leave room for.
    const std::uint64_t result_bytes_per_frame =
        multiply_bytes(static_cast<std::uint64_t>(harmonics.size()) * static_cast<std::uint64_t>(params.n_bins),
                       bytes_per_value);
    HarmonicPlan plan;
    plan.harmonics.assign(harmonics.begin(), harmonics.end());
    plan.n_frames = std::numeric_limits<std::int32_t>::max();
    std::uint64_t own_bytes = 0;
    for (const double h : harmonics) {
        plan.plans.push_back(plan_harmonic(params, h, n, result_bytes_per_frame, settings));
        const CqtPlan& last = plan.plans.back();
        plan.n_frames = std::min(plan.n_frames, last.n_frames);
        plan.work_estimate = add_bytes(plan.work_estimate, last.work_estimate);
        // The halving buffers and the workers' areas are counted once per
        // harmonic though the harmonics share them: the count errs on the
        // safe side.
        own_bytes = add_bytes(own_bytes, call_bytes(last, 0));
    }
    const std::uint64_t result = multiply_bytes(static_cast<std::uint64_t>(plan.n_frames), result_bytes_per_frame);
    require_memory(add_bytes(own_bytes, result),
                   "a harmonic transform of " + std::to_string(harmonics.size()) + " harmonics of n_bins=" +
                       std::to_string(params.n_bins) + " of " + std::to_string(n) + " samples");
    return plan;
}

}  // namespace zentrova
