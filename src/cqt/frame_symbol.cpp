// frame_operator_symbol: each octave's rows turned back into filters (their
// time-domain frames by one FFT), their power responses on a grid four
// times finer than the bank's (a second FFT of the zero-padded frame),
// summed with the row scales, and read at every frequency of the signal
// through the halvings before the octave.
#include "cqt/frame_symbol.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>

#include "common/aligned_buffer.hpp"
#include "common/interruption.hpp"
#include "common/memory.hpp"
#include "cqt/decimate.hpp"
#include "cqt/filter_bank.hpp"
#include "fft/fft.hpp"

namespace zentrova {

namespace {

constexpr std::int64_t finer = 4;

// |R_k|^2 summed over the octave's rows, scaled by s_k^2, on the grid
// v = q / (finer_n) cycles per sample, q = 0 .. finer_n - 1.
std::vector<double> octave_power(const CqtPlan& plan, const OctavePlan& octave, std::int64_t& finer_n) {
    const std::shared_ptr<const SparseFilterBank> bank = octave_bank(plan, octave);
    const std::int32_t n_fft = bank->n_fft;
    const std::int64_t factor = std::min<std::int64_t>(finer, fft_max_size / n_fft);
    finer_n = factor * n_fft;
    const auto size = static_cast<std::int32_t>(finer_n);
    // Four complex areas of the finer size and the power in double precision.
    require_memory(add_bytes(static_cast<std::uint64_t>(size) * (6 * sizeof(float) + sizeof(double)),
                             2 * static_cast<std::uint64_t>(n_fft) * 2 * sizeof(float)),
                   "the frame operator's symbol of a bank of " + std::to_string(n_fft) + " points");
    const std::shared_ptr<const FftSetup> row_setup = bank_fft_setup(n_fft, FftKind::Complex, plan.settings);
    const std::shared_ptr<const FftSetup> fine_setup = bank_fft_setup(size, FftKind::Complex, plan.settings);
    AlignedFloatBuffer dense(2 * static_cast<std::uint64_t>(n_fft));
    AlignedFloatBuffer frame(2 * static_cast<std::uint64_t>(n_fft));
    AlignedFloatBuffer padded(2 * static_cast<std::uint64_t>(size));
    AlignedFloatBuffer response(2 * static_cast<std::uint64_t>(size));
    AlignedFloatBuffer work(2 * static_cast<std::uint64_t>(size));
    std::vector<double> power(static_cast<std::size_t>(size), 0.0);
    for (std::int32_t r = 0; r < bank->n_rows; ++r) {
        throw_if_interrupted();
        std::memset(dense.data(), 0, 2 * static_cast<std::size_t>(n_fft) * sizeof(float));
        for (std::int32_t e = bank->row_offsets[r]; e < bank->row_offsets[r + 1]; ++e) {
            dense[2 * static_cast<std::uint64_t>(bank->bins[e])] = bank->values[e].real();
            dense[2 * static_cast<std::uint64_t>(bank->bins[e]) + 1] = bank->values[e].imag();
        }
        // r_k[m] = sum_b W[b] e^(-2 pi i b m / N): the forward FFT of the row.
        fft_forward(*row_setup, dense.data(), frame.data(), work.data(), plan.settings.path);
        std::memset(padded.data(), 0, 2 * static_cast<std::size_t>(size) * sizeof(float));
        // The FFT of conj(r_k) is conj(R_k) on the finer grid: the same power.
        for (std::int32_t m = 0; m < n_fft; ++m) {
            padded[2 * static_cast<std::uint64_t>(m)] = frame[2 * static_cast<std::uint64_t>(m)];
            padded[2 * static_cast<std::uint64_t>(m) + 1] = -frame[2 * static_cast<std::uint64_t>(m) + 1];
        }
        fft_forward(*fine_setup, padded.data(), response.data(), work.data(), plan.settings.path);
        const double scale = plan.row_scales[static_cast<std::size_t>(octave.bin_lo + r)];
        const double scale2 = scale * scale;
        for (std::int32_t q = 0; q < size; ++q) {
            const double re = response[2 * static_cast<std::uint64_t>(q)];
            const double im = response[2 * static_cast<std::uint64_t>(q) + 1];
            power[static_cast<std::size_t>(q)] += scale2 * (re * re + im * im);
        }
    }
    return power;
}

// The power on the periodic grid at v cycles per sample, linearly between
// grid points.
double power_at(const std::vector<double>& power, double v) {
    const auto size = static_cast<double>(power.size());
    double position = v * size;
    position -= size * std::floor(position * (1.0 / size));
    auto below = static_cast<std::size_t>(position);
    if (below >= power.size()) below -= power.size();  // a position rounded up to the size itself
    const double weight = position - static_cast<double>(below);
    const std::size_t above = below + 1 == power.size() ? 0 : below + 1;
    return (1.0 - weight) * power[below] + weight * power[above];
}

// |H(v)|^2 of the half-band filter at v cycles per sample of its input.
double halving_power(const HalfbandFilter& filter, double v) {
    double response = filter.centre_tap;
    for (std::int32_t m = 16; m < 32; ++m) {
        const double distance = 2 * m + 1 - 32;
        response += 2.0 * filter.odd_taps[m] * std::cos(2.0 * std::numbers::pi * v * distance);
    }
    return response * response;
}

// |H|^2 on a periodic grid fine enough for linear reading (the response is
// smooth: 65 taps).
std::vector<double> halving_power_table(const HalfbandFilter& filter) {
    constexpr std::size_t points = 16384;
    std::vector<double> table(points);
    for (std::size_t q = 0; q < points; ++q) {
        table[q] = halving_power(filter, static_cast<double>(q) / static_cast<double>(points));
    }
    return table;
}

// The symbol at `count` frequencies i * step Hz.
std::vector<double> symbol_on_grid(const CqtPlan& plan, std::int64_t count, double step) {
    std::vector<double> symbol(static_cast<std::size_t>(count), 0.0);
    const std::vector<double> halving = halving_power_table(halfband_filter());
    // The halvings' gain before each octave, built up level by level (the
    // octaves come shallowest first).
    std::vector<double> cascade(static_cast<std::size_t>(count), 1.0);
    std::int32_t cascade_level = 0;
    double cascade_rate = plan.params.sr;
    for (const OctavePlan& octave : plan.octaves) {
        for (; cascade_level < octave.level; ++cascade_level, cascade_rate *= 0.5) {
            throw_if_interrupted();
            for (std::int64_t i = 0; i < count; ++i) {
                cascade[static_cast<std::size_t>(i)] *= power_at(halving, static_cast<double>(i) * step / cascade_rate);
            }
        }
        std::int64_t finer_n = 0;
        const std::vector<double> power = octave_power(plan, octave, finer_n);
        throw_if_interrupted();
        for (std::int64_t i = 0; i < count; ++i) {
            const double v = static_cast<double>(i) * step / octave.sr;
            symbol[static_cast<std::size_t>(i)] += cascade[static_cast<std::size_t>(i)] * 0.5 *
                                                   (power_at(power, v) + power_at(power, -v)) / octave.hop;
        }
    }
    return symbol;
}

}  // namespace

std::vector<double> frame_operator_symbol(const CqtPlan& plan, std::int64_t n) {
    const std::int64_t n_freqs = n / 2 + 1;
    // The symbol, and at most a grid and its halvings' gain as long.
    require_memory(3 * static_cast<std::uint64_t>(n_freqs) * sizeof(double),
                   "the frame operator's symbol of " + std::to_string(n) + " samples");
    const double sr = plan.params.sr;
    // No octave's response changes faster than its own power grid, a quarter
    // of its bank's spacing: a grid that fine serves every frequency of a
    // longer signal by linear reading.
    double finest = sr;
    for (const OctavePlan& octave : plan.octaves) finest = std::min(finest, octave.sr / (finer * octave.n_fft));
    const auto coarse = static_cast<std::int64_t>(std::ceil(0.5 * sr / finest)) + 2;
    if (coarse >= n_freqs) return symbol_on_grid(plan, n_freqs, sr / static_cast<double>(n));
    const double step = 0.5 * sr / static_cast<double>(coarse - 1);
    const std::vector<double> grid = symbol_on_grid(plan, coarse, step);
    std::vector<double> symbol(static_cast<std::size_t>(n_freqs));
    for (std::int64_t i = 0; i < n_freqs; ++i) {
        const double position = static_cast<double>(i) * sr / static_cast<double>(n) / step;
        const auto below = std::min(static_cast<std::size_t>(position), grid.size() - 2);
        const double weight = position - static_cast<double>(below);
        symbol[static_cast<std::size_t>(i)] = (1.0 - weight) * grid[below] + weight * grid[below + 1];
    }
    return symbol;
}

}  // namespace zentrova
