"""Chroma energy normalised statistics: chroma made robust to dynamics and
timbre for matching recordings of the same music.

Each frame of folded chroma energies is turned into shares of its total,
quantised onto a coarse logarithmic scale, smoothed along time by a Hann
window and scaled to unit Euclidean length.
"""

import numpy as np
from numpy.typing import NDArray

import _zentrova

# A share above each threshold adds a quarter to the quantised value.
QUANTISATION_THRESHOLDS = (0.05, 0.1, 0.2, 0.4)
_STEP = 1.0 / len(QUANTISATION_THRESHOLDS)
# Frames whose energies sum to no more than this are silence and stay zero.
_SILENCE = 1e-20


def smoothing_window(win_len_smooth: int) -> NDArray[np.float64]:
    """The ``win_len_smooth`` inner weights of a symmetric Hann window of ``win_len_smooth + 2`` points, summing to 1."""
    weights = np.hanning(win_len_smooth + 2)[1:-1]
    return weights / weights.sum()


def _quantised_shares(energies: NDArray[np.float64]) -> NDArray[np.float64]:
    totals = energies.sum(axis=-2, keepdims=True)
    sounding = totals > _SILENCE
    shares = np.divide(energies, totals, out=np.zeros_like(energies), where=sounding)
    levels = np.zeros_like(shares)
    for threshold in QUANTISATION_THRESHOLDS:
        levels += np.where(shares > threshold, _STEP, 0.0)
    return levels


def _smoothing_bytes(win_len_smooth: int, frames: int, rows: int) -> int:
    """The most smoothing holds at once, counted before it starts (below 2**64): three float64 arrays of the
    window's length (np.hanning's steps, or the window, its reversed copy and a row's full convolution), a
    row's frames and the smoothed rows twice (as a list and as an array)."""
    return min(8 * (3 * (win_len_smooth + 2) + frames + 2 * rows * frames), 2**64 - 1)


def _smoothed(levels: NDArray[np.float64], win_len_smooth: int | None) -> NDArray[np.float64]:
    if win_len_smooth is None or win_len_smooth == 1 or levels.size == 0:
        return levels
    frames = levels.shape[-1]
    _zentrova.require_memory(_smoothing_bytes(win_len_smooth, frames, levels.size // frames),
                             f"chroma_cens's smoothing of {frames} frames by win_len_smooth={win_len_smooth}")
    window = smoothing_window(win_len_smooth)
    # The middle of the full convolution: centred, with zeros beyond both
    # ends (for an even window, on the later of its two middle weights).
    first = (win_len_smooth - 1) // 2
    rows = levels.reshape(-1, frames)
    # Each row's frames copied out of its full convolution, which is longer by the window: a view would keep
    # every row's whole convolution alive until the last.
    smoothed = [np.convolve(row, window)[first : first + frames].copy() for row in rows]
    return np.array(smoothed, dtype=np.float64).reshape(levels.shape)


def cens_from_energies(energies: NDArray[np.float32], win_len_smooth: int | None) -> NDArray[np.float32]:
    """CENS features of folded chroma energies (..., n_chroma, frames), before any per-frame normalisation."""
    levels = _quantised_shares(np.asarray(energies, dtype=np.float64))
    smoothed = _smoothed(levels, win_len_smooth)
    lengths = np.sqrt((smoothed * smoothed).sum(axis=-2, keepdims=True))
    unit = np.divide(smoothed, lengths, out=np.zeros_like(smoothed), where=lengths > 0.0)
    return unit.astype(np.float32)
