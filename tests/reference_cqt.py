"""Float64 NumPy model of the constant-Q transform and the chromagram.

This module is the oracle the engine is tested against. It is written
separately from the C++ engine and follows the mathematics, not the engine's
single-precision arithmetic: every value here is float64 or complex128, and
the filter spectra come from numpy.fft. Where the engine rounds an
intermediate to float32 (the rate scale, the row scale, the decimation taps),
this model keeps the exact value, so engine results are expected to agree
within single-precision tolerances, not bit for bit.

The variants of the transform follow their definitions: a `tuning` t (in
fractions of a bin) starts the grid at fmin * 2**(t / bins_per_octave); a
`gamma` of g Hz widens bin k's bandwidth alpha_k * f_k to alpha_k * f_k + g
(None: g_k = alpha_k * 24.7 / 0.108, a constant fraction of the ear's
equivalent rectangular bandwidth 24.7 + 0.108 f) and its band edge by g / 2;
`filter_scale` multiplies every filter's length.

It is a plain module imported by the tests; it defines no tests itself.
"""

import math
from typing import NamedTuple

import numpy as np

DEFAULT_FMIN = 32.70319566257483  # C1, 440 * 2**(-45/12)
CUTOFF_BANDWIDTH_FACTOR = 0.750091552734375
SMALLEST_N_FFT = 32  # smallest real-input FFT the engine offers
HALFBAND_TAPS = 65
HALFBAND_BETA = 8.0
CHROMA_FLOOR = float(np.float32(1e-20))
ERB_OFFSET_HZ, ERB_SLOPE = 24.7, 0.108  # equivalent rectangular bandwidth 24.7 + 0.108 f
_MAX_FRAMES = 2**31 - 1
# Frames transformed at once; bounds the memory of the long, low octaves.
_FRAME_BLOCK_SAMPLES = 1 << 22


class FilterBank(NamedTuple):
    """One octave's FFT-domain filters.

    `dense` holds every DFT bin 0 .. n_fft//2 of every filter; `sparse` is the
    same array with each row's smallest bins set to zero. Both are complex128
    of shape (rows, n_fft // 2 + 1) and already carry the rate scale.
    """

    n_fft: int
    dense: np.ndarray
    sparse: np.ndarray


def resolve_fmin(fmin):
    """The lowest bin frequency: `fmin` if positive, else C1 (NaN included)."""
    return float(fmin) if fmin > 0 else DEFAULT_FMIN


def tuned_fmin(fmin, tuning, bins_per_octave):
    """The lowest bin of a grid `tuning` bins away from A440: fmin resolved, then moved."""
    return resolve_fmin(fmin) * 2.0 ** (tuning / bins_per_octave)


def frequency_grid(fmin, n_bins, bins_per_octave, tuning=0.0):
    """Bin centre frequencies in Hz, ascending, float64 of shape (n_bins,)."""
    k = np.arange(n_bins, dtype=np.float64)
    return tuned_fmin(fmin, tuning, bins_per_octave) * 2.0 ** (k / bins_per_octave)


def relative_bandwidths(freqs, bins_per_octave=None):
    """Relative bandwidth of every bin from the local bin density.

    A lone bin has no neighbours: it takes the density `bins_per_octave`.
    """
    if len(freqs) == 1:
        r = 2.0 ** (2.0 / bins_per_octave)
        return np.array([(r - 1.0) / (r + 1.0)])
    logf = np.log2(np.asarray(freqs, dtype=np.float64))
    density = np.empty_like(logf)
    density[0] = 1.0 / (logf[1] - logf[0])
    density[-1] = 1.0 / (logf[-1] - logf[-2])
    density[1:-1] = 2.0 / (logf[2:] - logf[:-2])
    r = 2.0 ** (2.0 / density)
    return (r - 1.0) / (r + 1.0)


def bin_gammas(alphas, gamma):
    """Hz added to every bin's bandwidth: `gamma`, or for None each bin's critical-band share."""
    alphas = np.asarray(alphas, dtype=np.float64)
    if gamma is None:
        return alphas * ERB_OFFSET_HZ / ERB_SLOPE
    return np.full(alphas.shape, float(gamma))


def filter_lengths(freqs, alphas, sample_rate, filter_scale=1.0, gammas=0.0):
    """Filter lengths in samples at `sample_rate`: Q * sr / f.

    Q = scale * f / (alpha * f + gamma), the centre over the bandwidth, written
    as scale / (alpha + gamma / f).
    """
    freqs = np.asarray(freqs, dtype=np.float64)
    q = filter_scale / (np.asarray(alphas, dtype=np.float64) + np.asarray(gammas, dtype=np.float64) / freqs)
    return q * sample_rate / freqs


# A filter shorter than this has a window of one point, 0: it is refused.
SHORTEST_FILTER = 2.0


def fft_size(longest_length):
    """Power of two covering the longest filter, at least SMALLEST_N_FFT."""
    m = math.ceil(longest_length)
    n_fft = 1
    while n_fft < m:
        n_fft *= 2
    return max(n_fft, SMALLEST_N_FFT)


def _trailing_zero_bits(value):
    if value <= 0:
        return 0
    return (value & -value).bit_length() - 1


def octave_layout(n_bins, bins_per_octave):
    """(bin_lo, bin_hi) of every octave, highest octave first."""
    n_octaves = -(-n_bins // bins_per_octave)
    per_octave = min(n_bins, bins_per_octave)
    return [
        (max(0, n_bins - (j + 1) * per_octave), n_bins - j * per_octave)
        for j in range(n_octaves)
    ]


def schedule(n, sr, hop, fmin, n_bins, bins_per_octave, filter_scale=1.0, tuning=0.0, gamma=0.0):
    """Everything the transform decides before touching a sample.

    Returns a dict with
      fmin, freqs, alphas, gammas, cutoff: the bin layout (fmin tuned), the
        widening of each band in Hz and the highest pass-band edge;
      e1, e2, early_halvings: the early halving count and its two bounds;
      top_sr, top_hop, top_length: the signal at the start of the octave loop;
      octaves: list of (bin_lo, bin_hi), highest octave first;
      n_frames: columns of the result;
      octave_sr, octave_hop, octave_length, octave_n_fft: per octave, same order.
    Raises ValueError, naming the bin, when a filter is shorter than two samples.
    """
    fmin = tuned_fmin(fmin, tuning, bins_per_octave)
    freqs = frequency_grid(fmin, n_bins, bins_per_octave)
    alphas = relative_bandwidths(freqs, bins_per_octave)
    gammas = bin_gammas(alphas, gamma)
    upper_edges = freqs * (1.0 + CUTOFF_BANDWIDTH_FACTOR * alphas / filter_scale) + 0.5 * gammas
    cutoff = max(0.0, float(np.max(upper_edges)))
    octaves = octave_layout(n_bins, bins_per_octave)

    e1 = max(math.ceil(math.log2(0.5 * sr / cutoff)) - 2, 0)
    e2 = max(_trailing_zero_bits(hop) - len(octaves) + 1, 0)
    early = min(e1, e2)

    length, cur_hop, cur_sr = n, hop, float(sr)
    for _ in range(early):
        length, cur_hop, cur_sr = (length + 1) // 2, cur_hop // 2, cur_sr * 0.5
    top_sr, top_hop, top_length = cur_sr, cur_hop, length

    octave_sr, octave_hop, octave_length, octave_n_fft = [], [], [], []
    n_frames = _MAX_FRAMES
    shortest = (math.inf, 0, 0.0)
    for lo, hi in octaves:
        octave_sr.append(cur_sr)
        octave_hop.append(cur_hop)
        octave_length.append(length)
        lengths = filter_lengths(freqs[lo:hi], alphas[lo:hi], cur_sr, filter_scale, gammas[lo:hi])
        if lengths.min() < shortest[0]:  # the first of equals, octaves from the highest, bins ascending
            shortest = (float(lengths.min()), lo + int(np.argmin(lengths)), cur_sr)
        octave_n_fft.append(fft_size(lengths.max()))
        n_frames = min(n_frames, length // cur_hop + 1)
        if cur_hop % 2 == 0:
            length, cur_hop, cur_sr = (length + 1) // 2, cur_hop // 2, cur_sr * 0.5

    if shortest[0] < SHORTEST_FILTER:
        length, k, rate = shortest
        raise ValueError(f"bin {k} ({float(freqs[k])!r} Hz) has a filter of {length!r} samples at its octave's rate "
                         f"of {rate!r} Hz, and a filter needs at least 2")

    return {
        "fmin": fmin,
        "freqs": freqs,
        "alphas": alphas,
        "gammas": gammas,
        "cutoff": cutoff,
        "e1": e1,
        "e2": e2,
        "early_halvings": early,
        "top_sr": top_sr,
        "top_hop": top_hop,
        "top_length": top_length,
        "octaves": octaves,
        "n_frames": n_frames,
        "octave_sr": octave_sr,
        "octave_hop": octave_hop,
        "octave_length": octave_length,
        "octave_n_fft": octave_n_fft,
    }


def filter_frame(freq, length, sample_rate, n_fft):
    """Hann-windowed e^(+i 2 pi f t / sr), unit L1 norm times length / n_fft.

    The sample at t = 0 sits at frame index n_fft // 2, the position where the
    frame response puts the frame's centre.
    """
    start = math.floor(-0.5 * length)
    count = math.floor(0.5 * length) - start
    k = np.arange(count, dtype=np.float64)
    t = start + k
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * k / count)
    samples = window * np.exp(1j * (2.0 * np.pi * freq / sample_rate) * t)
    total = window.sum()
    gain = length / (n_fft * total) if total > 0 else 1.0
    frame = np.zeros(n_fft, dtype=np.complex128)
    offset = (n_fft - count) // 2
    frame[offset:offset + count] = gain * samples
    return frame


def _sparsify_row(row, sparsity):
    """Zero the smallest bins whose summed magnitude stays below `sparsity` of the row's."""
    mags = np.abs(row)
    total = mags.sum()
    ordered = np.sort(mags)
    threshold = ordered[-1]
    if total > 0:
        share = np.cumsum(ordered * (1.0 / total))
        reached = np.flatnonzero(share >= sparsity)
        if reached.size:
            threshold = ordered[reached[0]]
    return np.where(mags >= threshold, row, 0.0)


def filter_bank(freqs, alphas, octave_sr, top_sr, filter_scale=1.0, sparsity=0.01, gammas=0.0):
    """The FFT-domain filters of one octave, one row per frequency."""
    freqs = np.asarray(freqs, dtype=np.float64)
    lengths = filter_lengths(freqs, alphas, octave_sr, filter_scale, gammas)
    n_fft = fft_size(lengths.max())
    n_spectrum = n_fft // 2 + 1
    rate_scale = math.sqrt(top_sr / octave_sr)

    dense = np.empty((len(freqs), n_spectrum), dtype=np.complex128)
    for i, (freq, length) in enumerate(zip(freqs, lengths)):
        frame = filter_frame(freq, length, octave_sr, n_fft)
        dense[i] = rate_scale * np.fft.fft(frame)[:n_spectrum]
    sparse = np.array([_sparsify_row(row, sparsity) for row in dense]).reshape(dense.shape)
    return FilterBank(n_fft, dense, sparse)


def halfband_taps():
    """The 65-tap Kaiser (beta 8) half-band low-pass, normalised to unit DC gain."""
    d = np.arange(HALFBAND_TAPS, dtype=np.float64) - HALFBAND_TAPS // 2
    ideal = 0.5 * np.sinc(d / 2.0)
    ideal[(d % 2 == 0) & (d != 0)] = 0.0  # exact zeros of the half-band response
    t = d / (HALFBAND_TAPS // 2)
    window = np.i0(HALFBAND_BETA * np.sqrt(np.maximum(1.0 - t * t, 0.0)))
    taps = ideal * window
    return taps / taps.sum()


def decimate_by_two(x):
    """Low-pass and keep every second sample, times sqrt(2).

    Output k is sqrt(2) * sum_i h[i] * x[2k + i - 32] with x zero outside the
    signal; it has (n + 1) // 2 samples.
    """
    x = np.asarray(x, dtype=np.float64).ravel()
    n_out = (x.size + 1) // 2
    if n_out == 0:
        return np.zeros(0, dtype=np.float64)
    taps = halfband_taps()
    half_width = HALFBAND_TAPS // 2
    padded = np.concatenate([np.zeros(half_width), x, np.zeros(half_width)])
    filtered = np.correlate(padded, taps, mode="valid")
    return math.sqrt(2.0) * filtered[: 2 * n_out : 2]


def frame_response(signal, hop, bank, sparse=True):
    """Filter responses at frames centred on t * hop, complex128 (rows, length // hop + 1).

    Each frame holds n_fft samples with its centre at index n_fft // 2 and
    zeros beyond the signal; its real FFT is multiplied by the weights without
    conjugation and summed over the bins.
    """
    signal = np.asarray(signal, dtype=np.float64).ravel()
    weights = bank.sparse if sparse else bank.dense
    n_fft = bank.n_fft
    half = n_fft // 2
    n_frames = signal.size // hop + 1
    padded = np.concatenate([np.zeros(half), signal, np.zeros(n_fft + hop)])
    windows = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:n_frames]

    out = np.empty((weights.shape[0], n_frames), dtype=np.complex128)
    block = max(1, _FRAME_BLOCK_SAMPLES // n_fft)
    for first in range(0, n_frames, block):
        spectra = np.fft.rfft(windows[first:first + block], axis=1)
        out[:, first:first + block] = (spectra @ weights.T).T
    return out


def cqt(y, sr, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12, sparse=True,
        filter_scale=1.0, sparsity=0.01, tuning=0.0, gamma=0.0):
    """Complex constant-Q transform, complex128 of shape (n_bins, n_frames).

    `sparse=False` uses the full filter spectra instead of the sparsified rows.
    """
    signal = np.asarray(y, dtype=np.float64).ravel()
    plan = schedule(signal.size, sr, hop, fmin, n_bins, bins_per_octave, filter_scale, tuning, gamma)
    freqs, alphas, gammas = plan["freqs"], plan["alphas"], plan["gammas"]
    for _ in range(plan["early_halvings"]):
        signal = decimate_by_two(signal)

    result = np.zeros((n_bins, plan["n_frames"]), dtype=np.complex128)
    octaves = plan["octaves"]
    for j, (lo, hi) in enumerate(octaves):
        bank = filter_bank(freqs[lo:hi], alphas[lo:hi], plan["octave_sr"][j],
                           plan["top_sr"], filter_scale, sparsity, gammas[lo:hi])
        response = frame_response(signal, plan["octave_hop"][j], bank, sparse)
        result[lo:hi] = response[:, : plan["n_frames"]]
        is_last = j == len(octaves) - 1
        if plan["octave_hop"][j] % 2 == 0 and not is_last:
            signal = decimate_by_two(signal)

    top_lengths = filter_lengths(freqs, alphas, plan["top_sr"], filter_scale, gammas)
    return result / np.sqrt(top_lengths)[:, None]


def cqt_magnitude(y, sr, hop=512, fmin=0.0, n_bins=84, bins_per_octave=12, sparse=True,
                  filter_scale=1.0, sparsity=0.01, tuning=0.0, gamma=0.0):
    """Magnitudes of `cqt`, float64 of shape (n_bins, n_frames)."""
    return np.abs(cqt(y, sr, hop, fmin, n_bins, bins_per_octave, sparse,
                      filter_scale, sparsity, tuning, gamma))


def _round_half_away(x):
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return int(math.copysign(whole, x))


def chroma_offset(fmin, n_chroma):
    """Pitch class of `fmin` in units of 12 / n_chroma semitones (0 = C)."""
    note = (math.log2(fmin) - math.log2(440.0)) * 12.0 + 69.0
    position = math.fmod(note, 12.0) * (n_chroma / 12.0)
    return _round_half_away(position) % n_chroma


def chroma_classes(n_bins, bins_per_octave, n_chroma, offset):
    """Class of every CQT row, or -1 for rows that feed no class."""
    width = bins_per_octave // n_chroma
    shift = width // 2
    position = np.arange(n_bins) % bins_per_octave
    group = ((position + shift) % bins_per_octave) // width
    return np.where(group < n_chroma, (group + offset) % n_chroma, -1)


def chroma(y, sr, hop=512, bins_per_octave=12, n_octaves=7, n_chroma=12, fmin=0.0,
           sparse=True, tuning=0.0, filter_scale=1.0, gamma=0.0, normalize=True):
    """Chromagram, float64 of shape (n_chroma, n_frames); each frame's peak scaled to 1
    (`normalize` False: the class sums as they are).

    The classes are those of the untuned fmin: a tuning moves every bin by
    less than half a bin, so each keeps its pitch class.
    """
    fmin = resolve_fmin(fmin)
    n_bins = bins_per_octave * n_octaves
    mags = cqt_magnitude(y, sr, hop, fmin, n_bins, bins_per_octave, sparse, filter_scale,
                         tuning=tuning, gamma=gamma)
    classes = chroma_classes(n_bins, bins_per_octave, n_chroma, chroma_offset(fmin, n_chroma))
    folded = np.zeros((n_chroma, mags.shape[1]), dtype=np.float64)
    for c in range(n_chroma):
        folded[c] = mags[classes == c].sum(axis=0)
    if not normalize:
        return folded
    peak = np.nanmax(np.abs(folded), axis=0, initial=0.0)  # NaN never wins
    loud = peak > CHROMA_FLOOR
    folded[:, loud] /= peak[loud]
    return folded


# ------------------------------------------------------------------ adjoint --
#
# The transform is a real-linear map A from R^n to C^(n_bins x n_frames); its
# adjoint for the inner product Re<u, v> takes coefficients back to a real
# signal, undoing each stage's transpose in the reverse order: the row
# scales, each octave's frames (the transposed weights, then the complex
# inverse DFT's real part, summed at the frames' places and cropped to the
# signal), each halving (zero-stuffing, then the half-band filter) and the
# early halvings last.


def undecimate_by_two(y, n):
    """The adjoint of `decimate_by_two` for an input of n samples: float64 of shape (n,).

    Sample j is sqrt(2) * sum_k h[j - 2k + 32] * y[k]: the outputs put back on
    the even samples, zeros between them, then filtered by the same taps.
    """
    y = np.asarray(y, dtype=np.float64).ravel()
    stuffed = np.zeros(2 * y.size, dtype=np.float64)
    stuffed[::2] = y
    half_width = HALFBAND_TAPS // 2
    full = np.convolve(stuffed, halfband_taps())
    return math.sqrt(2.0) * full[half_width:half_width + n]


def frame_response_adjoint(coefficients, length, hop, bank, sparse=True):
    """The adjoint of `frame_response` for a signal of `length` samples: float64 of shape (length,).

    `coefficients` (rows, frames) may hold fewer frames than the signal has;
    the missing ones count as zeros.
    """
    coefficients = np.asarray(coefficients, dtype=np.complex128)
    weights = bank.sparse if sparse else bank.dense
    n_fft = bank.n_fft
    half = n_fft // 2
    n_frames = coefficients.shape[1]
    padded = np.zeros(half + length + n_fft + hop * max(n_frames, 1), dtype=np.float64)
    block = max(1, _FRAME_BLOCK_SAMPLES // n_fft)
    for first in range(0, n_frames, block):
        spectra = coefficients[:, first:first + block].T @ np.conj(weights)  # (frames, n_fft//2 + 1)
        full = np.zeros((spectra.shape[0], n_fft), dtype=np.complex128)
        full[:, : half + 1] = spectra
        frames = (n_fft * np.fft.ifft(full, axis=1)).real
        for i, frame in enumerate(frames):
            start = (first + i) * hop
            padded[start:start + n_fft] += frame
    return padded[half:half + length].copy()


def cqt_adjoint(C, n, sr, hop=512, fmin=0.0, bins_per_octave=12, sparse=True,
                filter_scale=1.0, sparsity=0.01, tuning=0.0, gamma=0.0):
    """The adjoint of `cqt` for signals of n samples, float64 of shape (n,).

    C is (n_bins, n_frames) with the frame count `cqt` gives for n samples:
    Re<cqt(x), C> equals <x, cqt_adjoint(C, n)> for every real x.
    """
    C = np.asarray(C, dtype=np.complex128)
    n_bins = C.shape[0]
    plan = schedule(n, sr, hop, fmin, n_bins, bins_per_octave, filter_scale, tuning, gamma)
    if C.shape[1] != plan["n_frames"]:
        raise ValueError(f"C has {C.shape[1]} frames, {n} samples have {plan['n_frames']}")
    freqs, alphas, gammas = plan["freqs"], plan["alphas"], plan["gammas"]
    top_lengths = filter_lengths(freqs, alphas, plan["top_sr"], filter_scale, gammas)
    scaled = C / np.sqrt(top_lengths)[:, None]

    octaves = plan["octaves"]
    signal = np.zeros(plan["octave_length"][-1], dtype=np.float64)
    for j in reversed(range(len(octaves))):
        lo, hi = octaves[j]
        length = plan["octave_length"][j]
        if signal.size != length:  # the octave below ran on this one's signal halved
            signal = undecimate_by_two(signal, length)
        bank = filter_bank(freqs[lo:hi], alphas[lo:hi], plan["octave_sr"][j],
                           plan["top_sr"], filter_scale, sparsity, gammas[lo:hi])
        signal = signal + frame_response_adjoint(scaled[lo:hi], length, plan["octave_hop"][j], bank, sparse)

    lengths = [n]
    for _ in range(plan["early_halvings"]):
        lengths.append((lengths[-1] + 1) // 2)
    for length in reversed(lengths[:-1]):
        signal = undecimate_by_two(signal, length)
    return signal
