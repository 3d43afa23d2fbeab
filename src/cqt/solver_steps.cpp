// The solver's fused vector passes.  The values go in blocks of a fixed
// size, a thread's share whole blocks, each block looking for stop requests
// first.  A block's products keep their real parts' terms and their
// imaginary parts' terms apart, and even and odd values apart: four partial
// sums, on the lanes of two pairs of doubles (independent chains hide the
// additions' latency), added at the block's end; the blocks' sums are added
// in block order once every block is done.  The order is the length's alone.
#include "cqt/solver_steps.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/interruption.hpp"
#include "common/worker_threads.hpp"

namespace zentrova {

namespace {

constexpr std::int64_t block_values = std::int64_t{1} << 14;
// A thread is worth waking for this many values of a pass, at least.
constexpr std::int64_t values_per_thread = std::int64_t{1} << 14;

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

// The five products' partial sums, added term by term.
using Sums = std::array<double, 5>;

Sums added(const Sums& a, const Sums& b) {
    Sums sum;
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = a[k] + b[k];
    return sum;
}

// The sums of block(from, to) over the blocks of [0, count), in block order.
template <class Block>
Sums summed_in_blocks(std::size_t count, std::int64_t threads, const Block& block) {
    std::vector<Sums> blocks(static_cast<std::size_t>(block_count(count)));
    run_in_blocks(count, threads, [&](std::int64_t b, std::size_t from, std::size_t to) {
        blocks[static_cast<std::size_t>(b)] = block(from, to);
    });
    Sums total{};
    for (const Sums& sums : blocks) total = added(total, sums);
    return total;
}

// A complex value's real and imaginary parts widened to double, side by
// side: the lane-by-lane product of two of them holds the two terms of
// their real product.
using WidePair = double __attribute__((vector_size(16)));

WidePair wide_pair(std::complex<float> value) { return WidePair{value.real(), value.imag()}; }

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

StepProducts step_products(const std::complex<float>* rho, const std::complex<float>* Ap,
                           const std::complex<float>* Az, std::size_t count, std::int64_t threads) {
    // Each product's real-part terms and imaginary-part terms are summed
    // apart, on the two lanes of a pair, even and odd values apart (two
    // chains hide the additions' latency), and the four partial sums added
    // as (even re + even im) + (odd re + odd im) at the block's end.
    auto block = [&](std::size_t from, std::size_t to) {
        std::array<WidePair, 5> even{}, odd{};
        auto add_terms = [&](std::array<WidePair, 5>& sums, std::size_t i) {
            const WidePair r = wide_pair(rho[i]), a = wide_pair(Ap[i]), z = wide_pair(Az[i]);
            sums[0] = sums[0] + r * z;
            sums[1] = sums[1] + a * z;
            sums[2] = sums[2] + r * a;
            sums[3] = sums[3] + z * z;
            sums[4] = sums[4] + a * a;
        };
        std::size_t i = from;
        for (; i + 2 <= to; i += 2) {
            add_terms(even, i);
            add_terms(odd, i + 1);
        }
        if (i < to) add_terms(even, i);
        Sums total;
        for (std::size_t k = 0; k < total.size(); ++k) total[k] = (even[k][0] + even[k][1]) + (odd[k][0] + odd[k][1]);
        return total;
    };
    const Sums sums = summed_in_blocks(count, threads, block);
    return {sums[0], sums[1], sums[2], sums[3], sums[4]};
}

void turn_and_step(std::complex<float>* rho, std::complex<float>* Ap, const std::complex<float>* Az, float alpha,
                   float beta, std::size_t count, std::int64_t threads) {
    run_in_blocks(count, threads, [&](std::int64_t, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const float turned_re = Az[i].real() + beta * Ap[i].real();
            const float turned_im = Az[i].imag() + beta * Ap[i].imag();
            Ap[i] = {turned_re, turned_im};
            rho[i] = {rho[i].real() - alpha * turned_re, rho[i].imag() - alpha * turned_im};
        }
    });
}

std::uint64_t solver_pass_bytes(std::size_t count) {
    return static_cast<std::uint64_t>(block_count(count)) * sizeof(Sums);
}

}  // namespace zentrova
