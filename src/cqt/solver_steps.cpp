// The solver's fused vector passes.  A sum keeps four partial sums, value i
// going to partial i % 4, added at the end as (s0 + s1) + (s2 + s3): four
// independent chains hide the additions' latency, and the order is the
// length's alone.  Long passes look for stop requests every so many values.
#include "cqt/solver_steps.hpp"

#include <array>
#include <cstdint>

#include "common/interruption.hpp"

namespace zentrova {

namespace {

constexpr std::size_t values_between_checks = std::size_t{1} << 16;
constexpr std::size_t partials = 4;

// run(i) for i = 0 .. count - 1 in order, a stop check before each block.
template <class Run>
void run_checked(std::size_t count, const Run& run) {
    for (std::size_t from = 0; from < count; from += values_between_checks) {
        throw_if_interrupted();
        const std::size_t to = count - from < values_between_checks ? count : from + values_between_checks;
        for (std::size_t i = from; i < to; ++i) run(i);
    }
}

// add_terms(i, sums) for i = 0 .. count - 1, adding value i's terms to the
// partial sums it is given (those of i % 4).
template <class AddTerms>
std::array<RealProducts, partials> summed_in_partials(std::size_t count, const AddTerms& add_terms) {
    std::array<RealProducts, partials> sums{};
    run_checked(count, [&](std::size_t i) { add_terms(i, sums[i % partials]); });
    return sums;
}

RealProducts total(const std::array<RealProducts, partials>& sums) {
    return {(sums[0].first + sums[1].first) + (sums[2].first + sums[3].first),
            (sums[0].second + sums[1].second) + (sums[2].second + sums[3].second)};
}

// Re<u, v> = Re u Re v + Im u Im v.
double real_product(std::complex<double> u, std::complex<double> v) { return u.real() * v.real() + u.imag() * v.imag(); }

std::complex<double> widened(std::complex<float> value) { return {value.real(), value.imag()}; }

}  // namespace

void advance_estimate(float* x, float* p, const float* z, float alpha, float beta, std::size_t n) {
    run_checked(n, [&](std::size_t i) {
        p[i] = z[i] + beta * p[i];
        x[i] = x[i] + alpha * p[i];
    });
}

RealProducts real_products(const std::complex<double>* a, const std::complex<double>* b,
                           const std::complex<float>* c, std::size_t count) {
    return total(summed_in_partials(count, [&](std::size_t i, RealProducts& sum) {
        const std::complex<double> value = widened(c[i]);
        sum.first = sum.first + real_product(a[i], value);
        sum.second = sum.second + real_product(b[i], value);
    }));
}

RealProducts turn_direction(std::complex<double>* Ap, const std::complex<float>* Az,
                            const std::complex<double>* rho, double beta, std::size_t count) {
    return total(summed_in_partials(count, [&](std::size_t i, RealProducts& sum) {
        const std::complex<double> turned{beta * Ap[i].real() + static_cast<double>(Az[i].real()),
                                          beta * Ap[i].imag() + static_cast<double>(Az[i].imag())};
        Ap[i] = turned;
        sum.first = sum.first + real_product(rho[i], turned);
        sum.second = sum.second + real_product(turned, turned);
    }));
}

void step_residual(std::complex<double>* rho, const std::complex<double>* Ap, double alpha,
                   std::complex<float>* rounded, std::size_t count) {
    run_checked(count, [&](std::size_t i) {
        const std::complex<double> stepped{rho[i].real() - alpha * Ap[i].real(), rho[i].imag() - alpha * Ap[i].imag()};
        rho[i] = stepped;
        rounded[i] = {static_cast<float>(stepped.real()), static_cast<float>(stepped.imag())};
    });
}

}  // namespace zentrova
