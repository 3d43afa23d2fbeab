// The vector work of the least-squares inverse's conjugate directions
// (python/zentrova/_inverse.py): each step's updates of the estimate, the
// direction, its transform and the coefficients' residual, fused so that
// each vector is read once per step, with the products the step needs taken
// in one pass before its updates.  A pass shares its values among up to
// `threads` worker threads; every sum runs in one order fixed by the length
// alone, so the bits depend on neither the thread count nor the vector path.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace zentrova {

// p = z + beta p, then x = x + alpha p, element by element in float32.
void advance_estimate(float* x, float* p, const float* z, float alpha, float beta, std::size_t n,
                      std::int64_t threads);

// The products a step needs of the residual rho, the last direction's
// transform Ap and the new direction's Az, as real parts of inner products.
struct StepProducts {
    double rho_Az = 0.0;
    double Ap_Az = 0.0;
    double rho_Ap = 0.0;
    double Az_Az = 0.0;
    double Ap_Ap = 0.0;
};

StepProducts step_products(const std::complex<float>* rho, const std::complex<float>* Ap,
                           const std::complex<float>* Az, std::size_t count, std::int64_t threads);

// The direction's transform turned and the residual stepped along it, in
// float32: Ap = Az + beta Ap, then rho = rho - alpha Ap.
void turn_and_step(std::complex<float>* rho, std::complex<float>* Ap, const std::complex<float>* Az, float alpha,
                   float beta, std::size_t count, std::int64_t threads);

// The memory a product pass allocates for `count` values (its blocks' sums).
std::uint64_t solver_pass_bytes(std::size_t count);

}  // namespace zentrova
