#include "cqt/decimate.hpp"

namespace zentrova {

HalfbandFilter design_halfband_filter() { return HalfbandFilter{}; }

const HalfbandFilter& halfband_filter() {
    static const HalfbandFilter filter = design_halfband_filter();
    return filter;
}

// Placeholder until the halving lands: the right length, all zeros.
void decimate_by_two(const float* /*x*/, std::int32_t n, std::vector<float>& output,
                     AlignedFloatBuffer& /*even*/, AlignedFloatBuffer& /*odd*/,
                     AlignedFloatBuffer& /*odd_padded*/) {
    output.assign(static_cast<std::size_t>((n + 1) / 2), 0.0f);
}

}  // namespace zentrova
