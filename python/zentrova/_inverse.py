"""The way back from coefficients to audio: the transform's exact adjoint, the least-squares inverse
(:func:`icqt`, :func:`ivqt`) and the signal of a magnitude alone (:func:`griffinlim_cqt`).

The transform A (a frame of every octave, each filter's value) is linear from signals to coefficients. Its
adjoint Aᴴ is computed by the compiled module from the same plan, banks and FFT sizes as A. The inverse
solves the least-squares problem min ||A x - C|| by conjugate directions, each the preconditioned adjoint of
the coefficients' residual: the adjoint with every frame's spectrum multiplied by the inverse of AᴴA's
stationary part (its average gain at each frequency, from the compiled module too), which is zero outside the
bins' band: what no bin hears cannot come back, and leaving it at zero keeps the solver from amplifying the
rounding there. The estimate is projected onto that band now and then, and at the end. The transforms are
the float32 ones, and so are the solver's vectors; their products are float64.

A bin's filter is about ``L(f) = filter_scale * Q * sr / f`` samples long and its frames sample it with the
redundancy ``R(f) = L(f) / hop_length``: where R >= 1.5 the inverse is essentially exact, below 1 no method
recovers the signal, and the inverse warns (once per call) naming where that starts.
"""

import functools
import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _zentrova
from zentrova._parameters import (
    CQT,
    DEFAULT_FMIN,
    LENGTH,
    MOMENTUM,
    N_ITER,
    THREADS,
    TOL,
    real,
)
from zentrova._transform import _in_package_terms, _map_channels

#: Griffin-Lim's default count of iterations.
GRIFFINLIM_ITERATIONS = 32

#: Relative bandwidth of a bin on the equal-tempered grid (what the compiled module gives every bin there).
def _relative_bandwidth(bins_per_octave: int) -> float:
    ratio = 2.0 ** (2.0 / bins_per_octave)
    return float((ratio - 1.0) / (ratio + 1.0))


# The preconditioner's band ends where R(f) falls below this: nearer 1 the frames barely determine the signal,
# and the solver would spend its iterations on what cannot come back (measured: with 1.0 instead, 12 bins per
# octave at hop 64 needs 24 iterations for the 80 dB that 16 give with 1.25).
_DENSE_ENOUGH = 1.25

# The critical-band gamma of a bin is its relative bandwidth times 24.7 / 0.108 Hz.
_ERB_OFFSET_HZ, _ERB_SLOPE = 24.7, 0.108


@dataclass(frozen=True)
class _Operator:
    """The transform of one parameter set for signals of ``length`` samples, its adjoint and its
    preconditioner, on float64 vectors."""

    sr: float
    hop: int
    fmin: float
    n_bins: int
    bins_per_octave: int
    length: int
    keywords: dict[str, Any]

    @functools.cached_property
    def gain(self) -> NDArray[np.float64]:
        """The preconditioner at each rfft frequency: 1 / symbol in the band, else 0."""
        return _preconditioner(self.sr, self.hop, self.fmin, self.n_bins, self.bins_per_octave,
                               self.keywords["tuning"], self.keywords["filter_scale"], self.keywords["gamma"],
                               self.length)

    def forward(self, x: NDArray[np.floating[Any]]) -> NDArray[np.complex64]:
        return _zentrova.cqt_complex(np.asarray(x, np.float32), self.sr, self.hop, self.fmin, self.n_bins,
                                     self.bins_per_octave, **self.keywords)

    def adjoint(self, C: NDArray[np.complexfloating[Any, Any]]) -> NDArray[np.float32]:
        return _zentrova.cqt_adjoint(np.asarray(C, np.complex64), self.sr, self.hop, self.fmin,
                                     self.bins_per_octave, self.length, **self.keywords)

    @functools.cached_property
    def band(self) -> tuple[int, int] | NDArray[np.bool_]:
        """The rfft bins that can come back (where the gain is not 0): their range first .. end - 1 when
        they are contiguous, as they are wherever the symbol has no zero inside the bins' band, else a mask."""
        inside = self.gain > 0.0
        where = np.flatnonzero(inside)
        if where.size == 0:
            return (0, 0)
        first, end = int(where[0]), int(where[-1]) + 1
        return (first, end) if where.size == end - first else inside

    def project(self, x: NDArray[np.floating[Any]]) -> NDArray[np.float32]:
        """x with every frequency outside the band that can come back (where the gain is 0) removed, in
        float32 (its rounding lies some 140 dB below the signal).  A filter of real, even gain is as diagonal
        in the Hartley transform as in the Fourier one, and the Hartley transform is its own inverse (over n):
        two of them, each one inverse real FFT, cost half of NumPy's forward and inverse real FFTs of the
        same signal (its forward one takes three times the time of its inverse at these lengths)."""
        n = self.length
        hartley = _hartley(np.asarray(x, np.float32))
        if isinstance(self.band, tuple):
            first, end = self.band
            hartley[:first] = 0.0
            hartley[end:n - end + 1] = 0.0
            if first > 0:
                hartley[n - first + 1:] = 0.0
        else:
            hartley *= self.mirrored_band
        return _hartley(hartley, scale=float(n))

    @functools.cached_property
    def mirrored_band(self) -> NDArray[np.float32]:
        """The band as 0 or 1 at each of the n Hartley frequencies, m and n - m alike."""
        inside = np.asarray(self.band, np.float32)
        return np.concatenate([inside, inside[1:(self.length + 1) // 2][::-1]])

    def preconditioned_adjoint(self, C: NDArray[np.complexfloating[Any, Any]]) -> NDArray[np.float32]:
        """Nearly P AᴴC (P the preconditioner) at the cost of one adjoint: every frame's spectrum is multiplied
        by P's gain before its inverse transform, since each filter hears only a narrow band."""
        return _zentrova.cqt_weighted_adjoint(np.asarray(C, np.complex64), self.sr, self.hop, self.fmin,
                                              self.bins_per_octave, self.length, self.gain, **self.keywords)


def _hartley(g: NDArray[np.float32], scale: float = 1.0) -> NDArray[np.float32]:
    """scale / n times the discrete Hartley transform of g, sum_k g[k] cas(2 pi k m / n), in float32: the
    inverse real FFT of the spectrum whose real part is g's even part and whose imaginary part is minus its
    odd part (of cas = cos + sin, the even part meets only cos, the odd only sin)."""
    n = g.size
    half = n // 2
    ahead, mirror = g[1:half + 1], g[n - 1:n - half - 1:-1]  # g[k] and g[n - k], k = 1 .. n // 2
    spectrum = np.empty(half + 1, np.complex64)
    spectrum[0] = g[0] * np.float32(scale)
    np.add(ahead, mirror, out=spectrum.real[1:])
    np.subtract(mirror, ahead, out=spectrum.imag[1:])
    spectrum[1:] *= np.float32(0.5 * scale)
    return np.fft.irfft(spectrum, n)


def _coefficients(C: ArrayLike, *, name: str = "C") -> NDArray[np.complex64]:
    """C as contiguous complex64 of shape (..., n_bins, n_frames): ValueError for a real array, too few
    dimensions, or NaN and infinity."""
    array = np.asarray(C)
    if array.dtype.kind != "c":
        raise ValueError(f"{name} must hold the complex coefficients cqt or vqt gives, got an array of dtype "
                         f"{array.dtype}; to rebuild a signal from magnitudes alone use zentrova.griffinlim_cqt")
    if array.ndim < 2:
        raise ValueError(f"{name} must have the shape (n_bins, n_frames) or (..., n_bins, n_frames), got shape "
                         f"{array.shape}")
    values = np.ascontiguousarray(array, dtype=np.complex64)
    _refuse_non_finite(values, name)
    return values


def _refuse_non_finite(values: NDArray[Any], name: str) -> None:
    finite = np.isfinite(values)
    if finite.all():
        return
    count = values.size - int(np.count_nonzero(finite))
    position = np.unravel_index(int(np.argmin(finite)), values.shape)
    where = f"bin {position[-2]}, frame {position[-1]}"
    if values.ndim > 2:
        where += f" of channel {', '.join(map(str, position[:-2]))}"
    raise ValueError(f"{name} holds {count} non-finite value{'s' * (count != 1)} (NaN or infinity), the first at "
                     f"{where}")


def _operator(shape: tuple[int, ...], sr: float, parameters: dict[str, Any], length: object,
              threads: object) -> _Operator:
    """The operator of coefficients of `shape` (..., n_bins, n_frames), the parameters checked as the table
    defines them (the compiled adjoint refuses frames that do not fit ``length``)."""
    rate = real("sr", sr)
    checked = CQT.checked({**parameters, "n_bins": shape[-2]})
    hop = int(checked["hop_length"])  # type: ignore[arg-type]
    n_frames = shape[-1]
    given = LENGTH.check(length)
    n = max(1, (n_frames - 1) * hop) if given is None else int(given)  # type: ignore[arg-type]
    keywords = {**CQT.passed(checked, "keyword"), THREADS.name: THREADS.check(threads)}
    fmin, bins_per_octave = checked["fmin"], int(checked["bins_per_octave"])  # type: ignore[arg-type]
    n_bins = int(shape[-2])
    return _Operator(rate, hop, float(fmin), n_bins, bins_per_octave, n, keywords)  # type: ignore[arg-type]


@functools.lru_cache(maxsize=4)
def _preconditioner(sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, tuning: float,
                    filter_scale: float, gamma: float | None, n: int) -> NDArray[np.float64]:
    """The preconditioner's gain at each rfft frequency of n samples: the inverse of AᴴA's stationary part
    in the band that can come back, zero elsewhere (read only: calls with the same parameters share it)."""
    symbol = _zentrova.cqt_frame_symbol(sr, hop, fmin, n_bins, bins_per_octave, n, tuning=tuning,
                                        filter_scale=filter_scale, gamma=gamma)
    inside = _band(sr, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma, hop, n) & (symbol > 0.0)
    gain = np.zeros_like(symbol)
    gain[inside] = 1.0 / symbol[inside]
    gain.setflags(write=False)
    return gain


def _band(sr: float, fmin: float, n_bins: int, bins_per_octave: int, tuning: float, filter_scale: float,
          gamma: float | None, hop: int, n: int) -> NDArray[np.bool_]:
    """The rfft frequencies of n samples that can come back: within half a bin of the bins' band, and where
    the frames sample the filters densely enough (R(f) >= _DENSE_ENOUGH)."""
    lowest = _lowest_bin(fmin, tuning, bins_per_octave)
    half_bin = 2.0 ** (0.5 / bins_per_octave)
    high = min(lowest * 2.0 ** ((n_bins - 1) / bins_per_octave) * half_bin,
               _sampled_below(sr, hop, bins_per_octave, filter_scale, gamma, _DENSE_ENOUGH))
    freqs = np.fft.rfftfreq(n, 1.0 / sr)
    inside: NDArray[np.bool_] = (freqs >= lowest / half_bin) & (freqs <= high)
    return inside


def _lowest_bin(fmin: float, tuning: float, bins_per_octave: int) -> float:
    return float((fmin if fmin > 0 else DEFAULT_FMIN) * 2.0 ** (tuning / bins_per_octave))


def _widening(bins_per_octave: int, gamma: float | None) -> float:
    """Hz added to a bin's bandwidth: gamma, or None's critical-band share of it."""
    return _relative_bandwidth(bins_per_octave) * _ERB_OFFSET_HZ / _ERB_SLOPE if gamma is None else gamma


def _sampled_below(sr: float, hop: int, bins_per_octave: int, filter_scale: float, gamma: float | None,
                   redundancy: float) -> float:
    """The frequency at which R(f) = filter_scale * sr / ((alpha f + gamma) hop) falls to `redundancy`."""
    alpha = _relative_bandwidth(bins_per_octave)
    above = (filter_scale * sr / (hop * redundancy) - _widening(bins_per_octave, gamma)) / alpha
    return above if above > 0 else 0.0


def _warn_if_undersampled(sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, tuning: float,
                          filter_scale: float, gamma: float | None) -> None:
    """One warning when frames every `hop` samples sample part of the bins' band with R(f) < 1."""
    lowest = _lowest_bin(fmin, tuning, bins_per_octave)
    top = lowest * 2.0 ** ((n_bins - 1) / bins_per_octave)
    shortest = filter_scale * sr / (_relative_bandwidth(bins_per_octave) * top + _widening(bins_per_octave, gamma))
    if shortest >= hop:
        return
    above = max(lowest, _sampled_below(sr, hop, bins_per_octave, filter_scale, gamma, 1.0))
    warnings.warn(f"frames every hop_length={hop} samples are too sparse to recover the signal above {above:.0f} Hz "
                  f"(there the filters are shorter than the hop); hop_length={max(1, math.floor(shortest))} or less "
                  f"covers the bins' band up to {top:.0f} Hz", UserWarning, stacklevel=3)


# The steps after which the estimate is projected onto the band: the preconditioned adjoint leaks a little out
# of the band (mostly at the signal's ends, where its frames are cut and its rfft's period wraps), where the
# transform barely sees it and the iterations would let it grow.  Most of it has come in after a few steps,
# and later steps, whose directions are adjoints of a shrinking residual, add less and less: projections after
# 8, 32, 128, ... steps (each costs some four transforms) keep their count to the logarithm of the iterations.
# Measured after 32 iterations (36/64, 24/128, 48/256, 12/64; ivqt at 36/64): 79.1, 48.8, 64.2, 62.5, 70.8 dB
# with a projection only at the end; 99.3, 51.2, 85.7, 76.8, 95.9 dB with one every 16 steps and of the first
# direction; 97.6, 51.4, 89.8, 78.4, 90.0 dB with these (105.0, 51.2, 87.9, 79.7, 85.9 with the first
# direction's too, not worth its cost).
_FIRST_PROJECTION, _PROJECTION_SPACING = 8, 4


def _projects_after(step: int) -> bool:
    """Whether the estimate is projected onto the band after `step` steps: 8, 32, 128, ..."""
    while step > _FIRST_PROJECTION and step % _PROJECTION_SPACING == 0:
        step //= _PROJECTION_SPACING
    return step == _FIRST_PROJECTION


def _solve(op: _Operator, C: NDArray[np.complex64], n_iter: int, tol: float) -> NDArray[np.float32]:
    """Least squares min ||A x - C|| by conjugate directions from x = 0, each the preconditioned adjoint of the
    coefficients' residual rho = C - A x made A-conjugate to the last, its step the one that minimises ||rho||;
    the estimate is projected onto the band after 8, 32, 128, ... steps, rho then recomputed, and at the end.
    n_iter = 0 is the one-pass inverse, the preconditioned adjoint of C.

    An iteration is one transform (of the new direction z) and one preconditioned adjoint, and one transform and
    a projection after 8, 32, 128, ... iterations.  Between them, three of the compiled module's passes, each
    vector read once: the products of rho, A p and A z, from which the next direction's step follows (the new
    A p = A z + beta A p is never read for them: its products are those of A z and the old A p); the turn of
    A p and the step of rho along it; the updates of the direction and the estimate.  Every vector is float32,
    as the transforms are (its rounding lies some 130 dB below the signal after the default iterations), and so
    is the arithmetic of the updates; the products are float64."""
    z = op.preconditioned_adjoint(C)
    if n_iter == 0:
        return z
    rho, p = C.reshape(-1).copy(), z
    Ap = op.forward(p).reshape(-1)
    threads = op.keywords[THREADS.name]
    along, _, _, curvature, _ = _zentrova.solver_products(rho, Ap, Ap, threads=threads)
    start = abs(along)
    if not (start > tol * tol * start and curvature > 0.0):
        return np.zeros(op.length, np.float32)
    alpha = along / curvature
    x = p * np.float32(alpha)
    _zentrova.solver_turn_and_step(rho, Ap, Ap, alpha, 0.0, threads=threads)
    for step in range(1, n_iter):
        if _projects_after(step):
            x = op.project(x)
            np.subtract(C.reshape(-1), op.forward(x).reshape(-1), out=rho)
        z = op.preconditioned_adjoint(rho.reshape(C.shape))
        Az = op.forward(z).reshape(-1)
        rho_Az, Ap_Az, rho_Ap, Az_Az, Ap_Ap = _zentrova.solver_products(rho, Ap, Az, threads=threads)
        if not Ap_Ap > 0.0:  # A p rounded to nothing: no direction left to turn from
            break
        beta = -Ap_Az / Ap_Ap
        along = rho_Az + beta * rho_Ap
        curvature = Az_Az + 2.0 * beta * Ap_Az + beta * beta * Ap_Ap  # ||Az + beta Ap||^2
        if not (abs(rho_Az) > tol * tol * start and curvature > 0.0):
            break
        alpha = along / curvature
        _zentrova.solver_turn_and_step(rho, Ap, Az, alpha, beta, threads=threads)
        _zentrova.solver_advance(x, p, z, alpha, beta, threads=threads)  # alpha, beta rounded to float32 there
    return op.project(x)


def _per_channel(compute: Callable[[NDArray[Any]], NDArray[np.float32]], values: NDArray[Any]) -> NDArray[np.float32]:
    if values.ndim == 2:
        return compute(values)
    batch = values.shape[:-2]
    channels = list(values.reshape(math.prod(batch), *values.shape[-2:]))
    if not channels:
        return np.empty(batch + (0,), np.float32)
    results = _map_channels(compute, channels)
    return np.stack(results).reshape(batch + results[0].shape)


def _parameters(hop_length: int, fmin: float | None, bins_per_octave: int, tuning: float, filter_scale: float,
                gamma: float | None) -> dict[str, Any]:
    return {"hop_length": hop_length, "fmin": fmin, "bins_per_octave": bins_per_octave, "tuning": tuning,
            "filter_scale": filter_scale, "gamma": gamma}


def _warn_for(op: _Operator) -> None:
    _warn_if_undersampled(op.sr, op.hop, op.fmin, op.n_bins, op.bins_per_octave, op.keywords["tuning"],
                          op.keywords["filter_scale"], op.keywords["gamma"])


def cqt_adjoint(
    C: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    length: int | None = None,
    threads: int | None = None,
) -> NDArray[np.float32]:
    """The exact adjoint of :func:`cqt`: coefficients back to a real signal.

    For every real signal x of ``length`` samples and every C of the
    transform's shape, ``Re(vdot(cqt(x), C)) == dot(x, cqt_adjoint(C))`` up to
    single-precision rounding: the transpose a gradient through :func:`cqt`
    needs. It is not an inverse (see :func:`icqt`).

    Parameters
    ----------
    C : array_like of complex, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        Coefficients of the transform's shape; ``n_bins`` is read from it. A
        stack holds independent coefficient sets along its leading axes.
    sr : float
        Sample rate of the signal in Hz.
    hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma
        As for :func:`cqt` (``gamma=None``: the critical-band bandwidths of :func:`vqt`).
    length : int or None, default None
        Samples of the signal; None is ``(n_frames - 1) * hop_length``. C must
        have the frames :func:`cqt` gives for so many samples.
    threads : int or None, default None
        As for :func:`cqt`; every count gives the same bits.

    Returns
    -------
    numpy.ndarray of float32, shape (length,) or (..., length)

    Raises
    ------
    ValueError
        A real C (use :func:`griffinlim_cqt` for magnitudes), C with NaN or
        infinity, frames that do not fit ``length``, or a parameter out of range.
    TypeError
        A parameter of the wrong type.
    """
    values = _coefficients(C)
    op = _operator(values.shape, sr, _parameters(hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma),
                   length, threads)

    def compute(coefficients: NDArray[np.complex64]) -> NDArray[np.float32]:
        return op.adjoint(coefficients).astype(np.float32)

    return _guarded(lambda: _per_channel(compute, values))


def _guarded(run: Callable[[], NDArray[np.float32]]) -> NDArray[np.float32]:
    try:
        return run()
    except ValueError as error:
        raise _in_package_terms(error) from None


def icqt(
    C: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    length: int | None = None,
    n_iter: int = int(N_ITER.default),  # type: ignore[arg-type]
    tol: float = float(TOL.default),  # type: ignore[arg-type]
    threads: int | None = None,
) -> NDArray[np.float32]:
    """The least-squares inverse of :func:`cqt`: the signal x whose transform is nearest to C.

    Conjugate directions on ``min ||A x - C||`` (A the transform, Aᴴ
    :func:`cqt_adjoint`), preconditioned by the inverse of AᴴA's average gain
    at each frequency (applied within the adjoint's frames), which is zero
    outside the bins' band. Where the frames
    sample the signal densely (``R(f) = L(f) / hop_length >= 1.5``, L(f) the
    filter's length at f) the signal comes back essentially exactly; where
    ``R < 1`` nothing can bring it back, and a warning names the frequency
    above which that holds and the hop that would cover the band. Frequencies
    outside the bins' band come back as silence.

    Parameters
    ----------
    C : array_like of complex, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        Coefficients of :func:`cqt` (or edited ones); ``n_bins`` is read from it.
    sr, hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma
        The parameters C was computed with, as for :func:`cqt`.
    length : int or None, default None
        Samples of the signal; None is ``(n_frames - 1) * hop_length``. Give
        ``len(y)`` to get a signal of y's length back.
    n_iter : int, default 32
        Most iterations (each a transform and an adjoint); 0 is the one-pass
        inverse, the preconditioned adjoint.
    tol : float, default 1e-6
        The iterations stop once the preconditioned residual's product with
        the residual has fallen by the square of this factor.
    threads : int or None, default None
        As for :func:`cqt`.

    Returns
    -------
    numpy.ndarray of float32, shape (length,) or (..., length)

    Raises
    ------
    ValueError
        As for :func:`cqt_adjoint`, and ``n_iter`` or ``tol`` out of range.
    TypeError
        A parameter of the wrong type.

    Warns
    -----
    UserWarning
        When frames every ``hop_length`` samples are too sparse for part of the band.
    """
    values = _coefficients(C)
    iterations, tolerance = int(N_ITER.check(n_iter)), float(TOL.check(tol))  # type: ignore[arg-type]
    op = _operator(values.shape, sr, _parameters(hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma),
                   length, threads)
    signal = _guarded(lambda: _per_channel(lambda c: _solve(op, c, iterations, tolerance), values))
    _warn_for(op)
    return signal


def ivqt(
    V: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    gamma: float | None = None,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    length: int | None = None,
    n_iter: int = int(N_ITER.default),  # type: ignore[arg-type]
    tol: float = float(TOL.default),  # type: ignore[arg-type]
    threads: int | None = None,
) -> NDArray[np.float32]:
    """The least-squares inverse of :func:`vqt`: :func:`icqt` with the critical-band bandwidths by default.

    Parameters and results as for :func:`icqt`; ``gamma`` (default None) as for :func:`vqt`.
    """
    return icqt(V, sr, hop_length=hop_length, fmin=fmin, bins_per_octave=bins_per_octave, tuning=tuning,
                filter_scale=filter_scale, gamma=gamma, length=length, n_iter=n_iter, tol=tol, threads=threads)


def griffinlim_cqt(
    M: ArrayLike,
    sr: float,
    *,
    n_iter: int = GRIFFINLIM_ITERATIONS,
    momentum: float = float(MOMENTUM.default),  # type: ignore[arg-type]
    init: Literal["random"] | None = "random",
    rng: int | np.random.Generator | None = None,
    hop_length: int = 512,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    length: int | None = None,
    threads: int | None = None,
) -> NDArray[np.float32]:
    """A signal whose constant-Q magnitudes approximate M: fast Griffin-Lim.

    Each iteration takes the one-pass inverse of M with the current phases,
    transforms it, and keeps the new phases, pushed on by ``momentum`` times
    their change (the fast Griffin-Lim form); the last phases go through
    :func:`icqt`.

    Parameters
    ----------
    M : array_like of real numbers >= 0, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        Magnitudes, e.g. of :func:`cqt_magnitude`.
    sr, hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma, length, threads
        As for :func:`icqt`.
    n_iter : int, default 32
        Phase iterations (0: the inverse of the initial phases).
    momentum : float, default 0.99
        From 0 (plain Griffin-Lim) to 1.
    init : {"random", None}, default "random"
        Uniformly random initial phases, or None for zero phases.
    rng : None, int or numpy.random.Generator
        The random phases' source: a seed, a generator, or None for fresh entropy.

    Returns
    -------
    numpy.ndarray of float32, shape (length,) or (..., length)

    Raises
    ------
    ValueError
        Complex M (use :func:`icqt`), negative, NaN or infinite magnitudes,
        an unknown ``init``, or a parameter out of range.
    """
    array = np.asarray(M)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"M must hold real magnitudes, got an array of dtype {array.dtype}; complex coefficients "
                         f"go back to a signal with zentrova.icqt")
    if array.ndim < 2:
        raise ValueError(f"M must have the shape (n_bins, n_frames) or (..., n_bins, n_frames), got shape "
                         f"{array.shape}")
    magnitudes = np.ascontiguousarray(array, dtype=np.float64)
    _refuse_non_finite(magnitudes, "M")
    if (magnitudes < 0).any():
        raise ValueError("M must hold magnitudes of at least 0, got a negative value")
    if init not in ("random", None):
        raise ValueError(f"init must be 'random' or None (zero phases), got {init!r}")
    iterations = int(N_ITER.check(n_iter))  # type: ignore[arg-type]
    push = float(MOMENTUM.check(momentum))  # type: ignore[arg-type]
    generator = np.random.default_rng(rng)
    op = _operator(magnitudes.shape, sr,
                   _parameters(hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma), length, threads)
    _warn_for(op)
    phases = (np.exp(2j * np.pi * generator.random(magnitudes.shape)) if init == "random"
              else np.ones(magnitudes.shape, np.complex128))

    def compute(channel: tuple[NDArray[np.float64], NDArray[np.complex128]]) -> NDArray[np.float32]:
        mags, angles = channel
        previous = None
        for _ in range(iterations):
            estimate = op.preconditioned_adjoint(mags * angles)
            rebuilt = op.forward(estimate).astype(np.complex128)
            angles = rebuilt if previous is None else rebuilt - (push / (1.0 + push)) * previous
            previous = rebuilt
            angles = angles / np.maximum(np.abs(angles), np.finfo(np.float64).tiny)
        return _solve(op, (mags * angles).astype(np.complex64), int(N_ITER.default), float(TOL.default))  # type: ignore[arg-type]

    batch = magnitudes.shape[:-2]
    if not batch:
        return _guarded(lambda: compute((magnitudes, phases)))
    count = math.prod(batch)
    pairs = list(zip(magnitudes.reshape(count, *magnitudes.shape[-2:]), phases.reshape(count, *phases.shape[-2:])))
    if not pairs:
        return np.empty(batch + (op.length,), np.float32)
    results = _guarded(lambda: np.stack([compute(pair) for pair in pairs]))
    return results.reshape(batch + results.shape[1:])
