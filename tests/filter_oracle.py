"""Float64 NumPy construction of octave filters, for checking the engine's banks and frame responses."""

import math

import numpy as np

SINGLE_EPS = float(np.finfo(np.float32).eps)


def filter_length(freq, alpha, octave_sr, filter_scale=1.0):
    return (filter_scale / alpha * octave_sr) / freq


def bank_fft_size(freqs, alphas, octave_sr, filter_scale=1.0):
    longest = max(filter_length(f, a, octave_sr, filter_scale) for f, a in zip(freqs, alphas))
    n_fft = 1
    while n_fft < math.ceil(longest):
        n_fft *= 2
    return max(n_fft, 32)


def sample_times(length):
    """The integer times of a filter's samples, t = 0 being its centre."""
    return np.arange(math.floor(-0.5 * length), math.floor(0.5 * length))


def filter_frame(freq, length, octave_sr, n_fft):
    """The filter in a frame of n_fft samples, t = 0 at index n_fft // 2, unit L1 norm times length / n_fft."""
    t = sample_times(length)
    count = len(t)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(count) / count)
    samples = window * np.exp(2j * np.pi * freq * t / octave_sr)
    norm = np.abs(samples).sum()
    if norm > 0:
        samples *= length / (n_fft * norm)
    frame = np.zeros(n_fft, np.complex128)
    frame[n_fft // 2 + t] = samples
    return frame


def dense_bank(freqs, alphas, octave_sr, top_sr, filter_scale=1.0):
    """(n_fft, spectra, frames): every filter's full spectrum (all n_fft bins) scaled by the rate
    factor, and its time-domain frame with the same scale."""
    n_fft = bank_fft_size(freqs, alphas, octave_sr, filter_scale)
    scale = math.sqrt(top_sr / octave_sr)
    frames = np.array(
        [filter_frame(f, filter_length(f, a, octave_sr, filter_scale), octave_sr, n_fft) for f, a in zip(freqs, alphas)]
    ) * scale
    return n_fft, np.fft.fft(frames, axis=1), frames


def bank_rows(bank):
    """The (bins, values) of every row of a bank returned by _zentrova_testing.build_filter_bank."""
    offsets = bank["row_offsets"]
    return [(bank["bins"][a:b], bank["values"][a:b]) for a, b in zip(offsets[:-1], offsets[1:])]


def octave_bandwidth(bins_per_octave):
    ratio = 2.0 ** (2.0 / bins_per_octave)
    return (ratio - 1.0) / (ratio + 1.0)


def octave_freqs(lowest, n_rows, bins_per_octave):
    return lowest * 2.0 ** (np.arange(n_rows) / bins_per_octave)
