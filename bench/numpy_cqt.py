"""The same transform, vectorised with NumPy and SciPy: the yardstick of bench/run.py.

Frames come from stride tricks, each octave takes one batched real FFT, the
filter products are one scipy.sparse product per octave and the halvings use
scipy.signal.  Filter banks are built once per parameter set and cached, as
the engine does.
"""

import functools
import sys
from pathlib import Path

import numpy as np
from scipy import signal as sps
from scipy import sparse

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import reference_cqt as ref  # noqa: E402


@functools.lru_cache(maxsize=None)
def _sparse_bank(freqs, alphas, octave_sr, top_sr):
    bank = ref.filter_bank(np.array(freqs), np.array(alphas), octave_sr, top_sr)
    return bank.n_fft, sparse.csr_matrix(bank.sparse.astype(np.complex64))


@functools.lru_cache(maxsize=1)
def _halfband():
    return ref.halfband_taps().astype(np.float32)


def decimate(x):
    # Centred on every even sample, zeros beyond both ends, gain sqrt(2).
    y = sps.upfirdn(_halfband(), x, up=1, down=1)[32 : 32 + len(x) : 2]
    return (np.sqrt(2.0) * y).astype(np.float32)


def frame_response(x, hop, n_fft, bank):
    half = n_fft // 2
    n_frames = len(x) // hop + 1
    padded = np.zeros(n_frames * hop + n_fft, np.float32)
    padded[half : half + len(x)] = x
    frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:n_frames]
    spectra = np.fft.rfft(frames, axis=1)
    return (bank @ spectra.T.astype(np.complex64)), n_frames


def cqt(y, sr, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12):
    plan = ref.schedule(len(y), sr, hop, fmin, n_bins, bins_per_octave)
    x = np.asarray(y, np.float32)
    for _ in range(plan["early_halvings"]):
        x = decimate(x)
    out = np.zeros((n_bins, plan["n_frames"]), np.complex64)
    octaves = plan["octaves"]
    for j, (lo, hi) in enumerate(octaves):
        octave_sr, octave_hop = plan["octave_sr"][j], plan["octave_hop"][j]
        n_fft, bank = _sparse_bank(tuple(plan["freqs"][lo:hi]), tuple(plan["alphas"][lo:hi]), octave_sr, plan["top_sr"])
        response, _ = frame_response(x, octave_hop, n_fft, bank)
        out[lo:hi] = response[:, : plan["n_frames"]]
        if j + 1 < len(octaves) and octave_hop % 2 == 0:
            x = decimate(x)
    lengths = (1.0 / plan["alphas"]) * plan["top_sr"] / plan["freqs"]
    out *= (1.0 / np.sqrt(lengths)).astype(np.float32)[:, None]
    return out


def cqt_magnitude(y, sr, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12):
    return np.abs(cqt(y, sr, hop, fmin, n_bins, bins_per_octave))
