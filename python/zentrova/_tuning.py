"""The tuning of a recording: how far its pitches lie from the equal-tempered
grid at A440, in fractions of a bin.

Each strong spectral peak's frequency is measured from the phase advance of
its constant-Q bin over one sample (the transform of the signal and of the
signal one sample later), which is exact for a steady partial and needs no
interpolation between bins; the deviations of those frequencies from the
nearest bin are gathered in a histogram, and its fullest cell is the answer.
"""

import math

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _zentrova
from zentrova._parameters import integer, positive_finite, real, thread_bound
from zentrova._transform import _signals, refuse_non_finite

# The analysis grid: three bins per semitone from C2, narrow enough that the
# partials of a chord fall into bins of their own.
_ANALYSIS_BINS_PER_OCTAVE = 36
_ANALYSIS_FMIN = 65.40639132514966  # C2
# Partials above this carry little tuning information and much noise.
_ANALYSIS_FMAX = 5000.0
# Frames about 23 ms apart at 44.1 kHz; the hop is a power of two so that
# every octave can be halved.
_FRAMES_PER_SECOND = 40.0
# Frames quieter than the loudest by more than this, and peaks weaker than
# their frame's strongest by more than this, are left out.
_QUIET_FRAME = 10.0 ** (-40.0 / 20.0)
_WEAK_PEAK = 10.0 ** (-20.0 / 20.0)
_A440_OCTAVES = math.log2(440.0)
# The module counts a hop in 32 bits: the analysis hop, a power of two, is at most 2**30, which rates up to
# this one give.
_MAX_HOP_EXPONENT = 30
_HIGHEST_SR = _FRAMES_PER_SECOND * 2.0 ** (_MAX_HOP_EXPONENT + 0.5)


def _hop_exponent(sr: float) -> int:
    return max(0, round(math.log2(sr / _FRAMES_PER_SECOND)))


def _analysis_hop(sr: float) -> int:
    return 1 << _hop_exponent(sr)


def _analysis_bins(sr: float) -> int:
    """Bins from C2 up to the analysis ceiling, below the signal's Nyquist frequency with room for a band edge."""
    top = min(_ANALYSIS_FMAX, 0.4 * sr)
    return max(0, math.floor(_ANALYSIS_BINS_PER_OCTAVE * math.log2(top / _ANALYSIS_FMIN)) + 1)


def peak_frequencies(signal: NDArray[np.float32], sr: float, threads: int = 0) -> NDArray[np.float64]:
    """The frequencies in Hz of the strong spectral peaks of every loud frame of a mono signal."""
    n_bins = _analysis_bins(sr)
    if n_bins < 2 or signal.size < 2:
        return np.empty(0)
    hop = _analysis_hop(sr)
    now = _zentrova.cqt_complex(signal[:-1], sr, hop, _ANALYSIS_FMIN, n_bins, _ANALYSIS_BINS_PER_OCTAVE,
                                threads=threads)
    later = _zentrova.cqt_complex(signal[1:], sr, hop, _ANALYSIS_FMIN, n_bins, _ANALYSIS_BINS_PER_OCTAVE,
                                  threads=threads)
    magnitudes = np.abs(now)
    loudest = magnitudes.max(axis=0)
    if not loudest.size or loudest.max() <= 0.0:
        return np.empty(0)
    inner = magnitudes[1:-1]
    peaks = (inner > magnitudes[:-2]) & (inner >= magnitudes[2:]) & (inner >= _WEAK_PEAK * loudest)
    peaks &= loudest >= _QUIET_FRAME * loudest.max()
    rows, frames = np.nonzero(peaks)
    rows += 1
    # A steady partial of f Hz turns its bins' phase by 2 pi f / sr per sample.
    advance = later[rows, frames].astype(np.complex128) * np.conj(now[rows, frames].astype(np.complex128))
    freqs = np.angle(advance) * (sr / (2.0 * np.pi))
    centres = _ANALYSIS_FMIN * 2.0 ** (rows / _ANALYSIS_BINS_PER_OCTAVE)
    with np.errstate(divide="ignore", invalid="ignore"):
        near = np.abs(np.log2(freqs / centres)) * _ANALYSIS_BINS_PER_OCTAVE <= 1.0
    return np.asarray(freqs[near], dtype=np.float64)


def deviation_mode(freqs: NDArray[np.float64], bins_per_octave: int, resolution: float) -> float:
    """The fullest cell of the histogram of the frequencies' deviations from the nearest bin, in [-0.5, 0.5)."""
    if not freqs.size:
        return 0.0
    position = bins_per_octave * (np.log2(freqs) - _A440_OCTAVES)
    deviation = position - np.round(position)
    # Cells centred on multiples of the resolution; +0.5 is -0.5 a bin on.
    lowest = math.ceil(-0.5 / resolution - 1e-9)
    highest = math.ceil(0.5 / resolution - 1e-9) - 1
    cells = np.clip(np.round(deviation / resolution).astype(np.int64), lowest, None)
    # Past the highest cell the deviations go round to -0.5; where the resolution does not divide a bin the
    # two outer cells do not meet there, and each such deviation joins the nearer of them.
    beyond = cells > highest
    nearer_lowest = lowest * resolution + 1.0 - deviation <= deviation - highest * resolution
    cells[beyond] = np.where(nearer_lowest[beyond], lowest, highest)
    # Only the cells some deviation falls in, ascending: the fullest of them (the lowest of a tie) is the
    # histogram's, without one count for each of the 1 / resolution cells.
    filled, counts = np.unique(cells, return_counts=True)
    tuning = int(filled[np.argmax(counts)]) * resolution
    return max(tuning, -0.5)


def estimate_tuning(y: ArrayLike, sr: float, *, bins_per_octave: int = 12, resolution: float = 0.01,
                    threads: int | None = None) -> float:
    """Estimate a recording's deviation from A440 tuning, in fractions of a bin.

    The frequencies of the strong spectral peaks of the loud frames are
    measured (frames more than 40 dB below the loudest, and peaks more than
    20 dB below their frame's strongest, are left out); each one's deviation
    from the nearest bin of the equal-tempered grid at A440 with
    ``bins_per_octave`` bins per octave goes into a histogram whose cells are
    centred on multiples of ``resolution``, and the fullest cell is returned.

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal; the peaks of every signal of a stack are pooled.
    sr : float
        Sample rate of ``y`` in Hz, above 0 and at most about 6.074e10 (the
        analysis frames, about 40 a second, lie at most 2**30 samples apart).
    bins_per_octave : int, default 12
        Bins per octave of the grid the deviation is measured against.
    resolution : float, default 0.01
        Width of the histogram's cells in fractions of a bin, above 0 and
        at most 0.5.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    float
        The deviation in [-0.5, 0.5), a multiple of ``resolution``: pass it
        as ``tuning`` to the transforms. 0.0 where the signal has no strong
        peak (silence, or too short a signal).

    Examples
    --------
    >>> import numpy as np, zentrova
    >>> sr = 22050
    >>> t = np.arange(2 * sr) / sr
    >>> y = np.sin(2 * np.pi * 440 * 2 ** (0.2 / 12) * t)  # A4, 20 cents sharp
    >>> zentrova.estimate_tuning(y, sr)
    0.2
    """
    rate = positive_finite("sr", sr, "Hz")
    if _hop_exponent(rate) > _MAX_HOP_EXPONENT:
        raise ValueError(f"sr must be at most {_HIGHEST_SR:.6g} Hz for estimate_tuning, whose frames about "
                         f"1/{_FRAMES_PER_SECOND:g} s apart must lie at most 2**{_MAX_HOP_EXPONENT} samples apart, "
                         f"got {rate!r}")
    per_octave = integer("bins_per_octave", bins_per_octave, 1)
    step = real("resolution", resolution)
    if not 0.0 < step <= 0.5:
        raise ValueError(f"resolution must be a number of bins above 0 and at most 0.5, got {step!r}")
    bound = thread_bound(threads)
    signals = _signals(y)
    refuse_non_finite(signals, rate)
    channels: list[NDArray[np.float32]] = list(signals.reshape(-1, signals.shape[-1])) if signals.size else []
    freqs = np.concatenate([np.empty(0), *(peak_frequencies(channel, rate, bound) for channel in channels)])
    return deviation_mode(freqs, per_octave, step)
