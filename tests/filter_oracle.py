"""Float64 NumPy construction of octave filters, for checking the engine's banks and frame responses,
built from the float64 model's filters."""

import math

import numpy as np

import reference_cqt as ref

SINGLE_EPS = float(np.finfo(np.float32).eps)


def dense_bank(freqs, alphas, octave_sr, top_sr, filter_scale=1.0):
    """(n_fft, spectra, frames): every filter's full spectrum (all n_fft bins) scaled by the rate
    factor, and its time-domain frame with the same scale."""
    lengths = ref.filter_lengths(freqs, alphas, octave_sr, filter_scale)
    n_fft = ref.fft_size(lengths.max())
    scale = math.sqrt(top_sr / octave_sr)
    frames = np.array([ref.filter_frame(f, length, octave_sr, n_fft) for f, length in zip(freqs, lengths)]) * scale
    return n_fft, np.fft.fft(frames, axis=1), frames


def bank_rows(bank):
    """The (bins, values) of every row of a bank returned by _zentrova_testing.build_filter_bank."""
    offsets = bank["row_offsets"]
    return [(bank["bins"][a:b], bank["values"][a:b]) for a, b in zip(offsets[:-1], offsets[1:])]


def octave_bandwidth(bins_per_octave):
    ratio = 2.0 ** (2.0 / bins_per_octave)
    return (ratio - 1.0) / (ratio + 1.0)
