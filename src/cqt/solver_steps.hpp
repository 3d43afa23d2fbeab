// The vector work of the least-squares inverse's conjugate directions
// (python/zentrova/_inverse.py): each step's updates of the estimate, the
// direction, its transform and the coefficients' residual, fused so that
// each vector is read once per step, with the products the step needs taken
// in the same pass.  A pass shares its values among up to `threads` worker
// threads; every sum runs in one order fixed by the length alone, so the
// bits depend on neither the thread count nor the vector path.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace zentrova {

// p = z + beta p, then x = x + alpha p, element by element in float32.
void advance_estimate(float* x, float* p, const float* z, float alpha, float beta, std::size_t n,
                      std::int64_t threads);

// Re<a, c> and Re<b, c> over `count` complex values.
struct RealProducts {
    double first = 0.0;
    double second = 0.0;
};

RealProducts real_products(const std::complex<double>* a, const std::complex<double>* b,
                           const std::complex<float>* c, std::size_t count, std::int64_t threads);

// The direction's transform turned: Ap = Az + beta Ap; returns Re<rho, Ap>
// and Re<Ap, Ap> of the new Ap.
RealProducts turn_direction(std::complex<double>* Ap, const std::complex<float>* Az,
                            const std::complex<double>* rho, double beta, std::size_t count, std::int64_t threads);

// The residual stepped: rho = rho - alpha Ap, and rho rounded to complex64
// into `rounded` (the adjoint's input).
void step_residual(std::complex<double>* rho, const std::complex<double>* Ap, double alpha,
                   std::complex<float>* rounded, std::size_t count, std::int64_t threads);

// The memory a product pass allocates for `count` values (its blocks' sums).
std::uint64_t solver_pass_bytes(std::size_t count);

}  // namespace zentrova
