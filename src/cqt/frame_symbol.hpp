// The stationary part of a transform's frame operator AᴴA (A the transform
// of cqt.hpp, Aᴴ its adjoint of adjoint.hpp): the average over time shifts
// of how AᴴA scales each frequency, the symbol an inverse divides by.
//
// Octave j (rate sr_j, hop a_j, bank size N_j, `level` halvings) adds
//   (1 / a_j) * sum_k s_k^2 (|R_k(f / sr_j)|^2 + |R_k(-f / sr_j)|^2) / 2
// times |H(f / sr_i)|^2 for each halving i before it, where s_k is the row's
// scale, R_k(v) = sum_m r_k[m] e^(2 pi i v m) with r_k the inverse-sign DFT
// of the sparse row (the frame's filter in time), and H the half-band
// filter's response (the halving's gain sqrt(2) squared and its keeping one
// sample in two cancel).  |R_k|^2 is sampled four times finer than the bank's
// own grid and interpolated linearly.
#pragma once

#include <cstdint>
#include <vector>

#include "cqt/schedule.hpp"

namespace zentrova {

// The symbol at the n // 2 + 1 frequencies i * sr / n, i = 0 .. n / 2, of a
// signal of n samples (n >= 1) for the plan's parameters.
std::vector<double> frame_operator_symbol(const CqtPlan& plan, std::int64_t n);

}  // namespace zentrova
