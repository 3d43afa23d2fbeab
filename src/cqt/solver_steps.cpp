// The solver's fused vector passes.  The values go in blocks of a fixed
// size, a thread's share whole blocks; a block's sums keep four partial sums
// in registers, value i going to partial i % 4, added as (s0 + s1) + (s2 +
// s3) at the block's end (four independent chains hide the additions'
// latency), and the blocks' sums are added in block order once every block
// is done.  The order is the length's alone.  Each block looks for stop
// requests first.
#include "cqt/solver_steps.hpp"

#include <algorithm>
#include <vector>

#include "common/interruption.hpp"
#include "common/worker_threads.hpp"

namespace zentrova {

namespace {

constexpr std::int64_t block_values = std::int64_t{1} << 14;
// A thread is worth waking for this many values of a pass, at least.
constexpr std::int64_t values_per_thread = std::int64_t{1} << 16;

std::int64_t block_count(std::size_t count) {
    return (static_cast<std::int64_t>(count) + block_values - 1) / block_values;
}

// run(from, to) over the blocks of [0, count), whole blocks on each thread,
// a stop check before each block.
template <class Run>
void run_in_blocks(std::size_t count, std::int64_t threads, const Run& run) {
    const std::int64_t blocks = block_count(count);
    const std::int32_t workers =
        worker_thread_count(static_cast<std::int64_t>(count), values_per_thread, threads);
    run_in_ranges(blocks, workers, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t b = first; b < last; ++b) {
            throw_if_interrupted();
            const auto from = static_cast<std::size_t>(b * block_values);
            const std::size_t to = std::min(count, from + static_cast<std::size_t>(block_values));
            run(b, from, to);
        }
    });
}

// Value i's two terms, added to the partial sums given.
template <class AddTerms>
RealProducts block_sums(std::size_t from, std::size_t to, const AddTerms& add_terms) {
    RealProducts s0, s1, s2, s3;
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
        add_terms(i, s0);
        add_terms(i + 1, s1);
        add_terms(i + 2, s2);
        add_terms(i + 3, s3);
    }
    RealProducts* tail[3] = {&s0, &s1, &s2};
    for (std::size_t k = 0; i < to; ++i, ++k) add_terms(i, *tail[k]);
    return {(s0.first + s1.first) + (s2.first + s3.first), (s0.second + s1.second) + (s2.second + s3.second)};
}

// The sums of add_terms over [0, count), block by block, then in block order.
template <class AddTerms>
RealProducts summed_in_blocks(std::size_t count, std::int64_t threads, const AddTerms& add_terms) {
    std::vector<RealProducts> blocks(static_cast<std::size_t>(block_count(count)));
    run_in_blocks(count, threads, [&](std::int64_t b, std::size_t from, std::size_t to) {
        blocks[static_cast<std::size_t>(b)] = block_sums(from, to, add_terms);
    });
    RealProducts total;
    for (const RealProducts& block : blocks) {
        total.first = total.first + block.first;
        total.second = total.second + block.second;
    }
    return total;
}

// Re<u, v> = Re u Re v + Im u Im v.
double real_product(std::complex<double> u, std::complex<double> v) { return u.real() * v.real() + u.imag() * v.imag(); }

std::complex<double> widened(std::complex<float> value) { return {value.real(), value.imag()}; }

}  // namespace

void advance_estimate(float* x, float* p, const float* z, float alpha, float beta, std::size_t n,
                      std::int64_t threads) {
    run_in_blocks(n, threads, [&](std::int64_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            p[i] = z[i] + beta * p[i];
            x[i] = x[i] + alpha * p[i];
        }
    });
}

RealProducts real_products(const std::complex<double>* a, const std::complex<double>* b,
                           const std::complex<float>* c, std::size_t count, std::int64_t threads) {
    return summed_in_blocks(count, threads, [&](std::size_t i, RealProducts& sum) {
        const std::complex<double> value = widened(c[i]);
        sum.first = sum.first + real_product(a[i], value);
        sum.second = sum.second + real_product(b[i], value);
    });
}

RealProducts turn_direction(std::complex<double>* Ap, const std::complex<float>* Az,
                            const std::complex<double>* rho, double beta, std::size_t count, std::int64_t threads) {
    return summed_in_blocks(count, threads, [&](std::size_t i, RealProducts& sum) {
        const std::complex<double> turned{beta * Ap[i].real() + static_cast<double>(Az[i].real()),
                                          beta * Ap[i].imag() + static_cast<double>(Az[i].imag())};
        Ap[i] = turned;
        sum.first = sum.first + real_product(rho[i], turned);
        sum.second = sum.second + real_product(turned, turned);
    });
}

void step_residual(std::complex<double>* rho, const std::complex<double>* Ap, double alpha,
                   std::complex<float>* rounded, std::size_t count, std::int64_t threads) {
    run_in_blocks(count, threads, [&](std::int64_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::complex<double> stepped{rho[i].real() - alpha * Ap[i].real(),
                                               rho[i].imag() - alpha * Ap[i].imag()};
            rho[i] = stepped;
            rounded[i] = {static_cast<float>(stepped.real()), static_cast<float>(stepped.imag())};
        }
    });
}

std::uint64_t solver_pass_bytes(std::size_t count) {
    return static_cast<std::uint64_t>(block_count(count)) * sizeof(RealProducts);
}

}  // namespace zentrova
