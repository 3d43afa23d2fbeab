"""Types of the compiled module ``_zentrova``.

A stub-only package (PEP 561): type checkers find the types of the
top-level extension module here, both in a wheel and in an editable install.
Every binding of the module has its entry below, in the module's own names
and order; a class the module gains is declared here beside its functions.

Signals are read as one flat float32 signal, whatever their shape; sample
rates and frequencies are in Hz, hops in samples; an ``fmin`` of 0 or less
selects C1 = 32.70319566257483 Hz. Out-of-range values raise ValueError
naming the parameter; so do bins whose band reaches past sr / 2.

Every function and stream takes the filters' shape as keywords only:
``tuning`` in [-0.5, 0.5) bins moves the grid to start at
``fmin * 2.0 ** (tuning / bins_per_octave)`` (bit for bit that fmin given
directly); ``filter_scale`` > 0 multiplies every filter's length;
``gamma`` >= 0 Hz widens each bin's bandwidth ``alpha_k * f_k`` to
``alpha_k * f_k + gamma`` (a variable-Q transform), and ``gamma=None`` takes
each bin's critical-band value ``alpha_k * 24.7 / 0.108``. The defaults give
the constant-Q transform. ``n_bins`` may be 1: a lone bin has the bandwidth
of its neighbours on a grid of ``bins_per_octave``.

Every function and stream also takes a keyword-only ``threads``: 0 follows
ZENTROVA_THREADS (or the machine's thread count), 1 or more bounds the
worker threads; a negative count raises ValueError. Filter banks and FFT
setups are kept in one cache of at most ZENTROVA_CACHE_MB MiB (default 256).

``check_samples=True`` (a keyword of every function and stream, default
False) refuses with :class:`SampleRefusal` a signal, or a stream's block,
holding NaN or infinity (naming how many and the first, by index and time)
or a sample above the bound these parameters' float32 results allow
(naming the largest and the bound). A refused block is not taken.
"""

from collections.abc import Callable, Sequence
from typing import NamedTuple, TypedDict, Unpack

import numpy as np
from numpy.typing import ArrayLike, NDArray

class _FilterShape(TypedDict, total=False):
    """The filters' shape and the thread bound: keywords of every function and stream (a name of these types only)."""

    tuning: float  # default 0.0
    filter_scale: float  # default 1.0
    gamma: float | None  # default 0.0
    threads: int  # default 0
    check_samples: bool  # default False

class SampleRefusal(ValueError):
    """A signal or block refused by ``check_samples``: NaN, infinity, or a sample too loud for the results."""

def cqt_complex(
    y: ArrayLike, sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, **shape: Unpack[_FilterShape]
) -> NDArray[np.complex64]:
    """Complex constant-Q transform, shape (n_bins, frames)."""

def cqt_magnitude(
    y: ArrayLike, sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, **shape: Unpack[_FilterShape]
) -> NDArray[np.float32]:
    """Constant-Q transform magnitudes, shape (n_bins, frames)."""

def bind_cqt_complex(
    sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, **shape: Unpack[_FilterShape]
) -> Callable[[ArrayLike], NDArray[np.complex64]]:
    """cqt_complex with every argument but the signal bound: f(y) gives cqt_complex(y, ...) bit for bit, and its
    errors word for word. A caller that keeps it passes no keywords per call, which the binding layer would match."""

def bind_cqt_magnitude(
    sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, **shape: Unpack[_FilterShape]
) -> Callable[[ArrayLike], NDArray[np.float32]]:
    """cqt_magnitude with every argument but the signal bound, as bind_cqt_complex."""

def cqt_adjoint(
    C: ArrayLike, sr: float, hop: int, fmin: float, bins_per_octave: int, length: int, **shape: Unpack[_FilterShape]
) -> NDArray[np.float32]:
    """The adjoint of cqt_complex for signals of ``length`` samples: float32 of shape (length,).

    ``C`` is complex of shape (n_bins, n_frames), n_bins read from it and n_frames those cqt_complex gives for
    ``length`` samples (else ValueError); Re<cqt_complex(x), C> equals <x, cqt_adjoint(C)> for every real x.
    """

def cqt_weighted_adjoint(
    C: ArrayLike, sr: float, hop: int, fmin: float, bins_per_octave: int, length: int, gain: ArrayLike,
    **shape: Unpack[_FilterShape],
) -> NDArray[np.float32]:
    """cqt_adjoint with every frame's spectrum multiplied by ``gain`` first: a real gain[i] at i * sr / length Hz
    (at least 2 values, linearly between, 0 beyond the last), as for the rfft frequencies of ``length`` samples.
    With the inverse of cqt_frame_symbol it gives nearly that inverse times cqt_adjoint(C) in one pass."""

def cqt_frame_symbol(
    sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, length: int, **shape: Unpack[_FilterShape]
) -> NDArray[np.float64]:
    """The stationary part of the frame operator AᴴA (A = cqt_complex) at the frequencies of numpy.fft.rfft of
    ``length`` samples: float64 of shape (length // 2 + 1,)."""

def solver_advance(
    x: NDArray[np.float32], p: NDArray[np.float32], z: NDArray[np.float32], alpha: float, beta: float, *,
    threads: int = 0,
) -> None:
    """The least-squares inverse's step of its estimate, in place and in float32: p = z + beta p, then
    x = x + alpha p. The vectors: 1-dimensional, C-contiguous, of one length, float32 exactly (TypeError
    else, never a copy). The solver_* passes share their values among ``threads`` (0: the
    ZENTROVA_THREADS rule) and give the same bits for every count."""

def solver_products(
    rho: NDArray[np.complex64], Ap: NDArray[np.complex64], Az: NDArray[np.complex64], *, threads: int = 0
) -> tuple[float, float, float, float, float]:
    """(Re<rho, Az>, Re<Ap, Az>, Re<rho, Ap>, Re<Az, Az>, Re<Ap, Ap>) in one pass, in float64, summed in an order
    fixed by the length alone (ValueError when the memory for its blocks' sums is lacking)."""

def solver_turn_and_step(
    rho: NDArray[np.complex64], Ap: NDArray[np.complex64], Az: NDArray[np.complex64], alpha: float, beta: float, *,
    threads: int = 0,
) -> None:
    """The direction's transform turned and the residual stepped along it, in place, in one pass and in float32
    (alpha and beta rounded to it): Ap = Az + beta Ap, then rho = rho - alpha Ap."""

def hcqt(
    y: ArrayLike, sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, harmonics: Sequence[float],
    output: str, **shape: Unpack[_FilterShape],
) -> NDArray[np.complex64] | NDArray[np.float32]:
    """Harmonic constant-Q transform, shape (len(harmonics), n_bins, frames); ``output`` is "complex" or "magnitude".

    Row block i is bit for bit cqt_complex or cqt_magnitude with fmin times ``harmonics[i]`` (fmin of 0 or less
    resolved to C1 first), the same shape keywords for every harmonic, cut to the fewest frames any harmonic has.
    Harmonics are finite numbers above 0, in any order, none repeated; one whose highest bin reaches past sr / 2
    raises ValueError naming it.
    """

def bind_hcqt(
    sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, harmonics: Sequence[float], output: str,
    **shape: Unpack[_FilterShape],
) -> Callable[[ArrayLike], NDArray[np.complex64] | NDArray[np.float32]]:
    """hcqt with every argument but the signal bound, as bind_cqt_complex."""

def chroma_cqt(
    y: ArrayLike, sr: float, hop: int, bins_per_octave: int, n_octaves: int, n_chroma: int, fmin: float,
    *, normalize: bool = True, **shape: Unpack[_FilterShape],
) -> NDArray[np.float32]:
    """Chromagram of ``bins_per_octave * n_octaves`` bins, shape (n_chroma, frames), each frame's largest value 1.

    The classes are those of the untuned ``fmin``: a tuning moves the bins by less than half a bin.
    ``normalize=False`` returns each frame's class sums before that scaling.
    """

def bind_chroma_cqt(
    sr: float, hop: int, bins_per_octave: int, n_octaves: int, n_chroma: int, fmin: float,
    *, normalize: bool = True, **shape: Unpack[_FilterShape],
) -> Callable[[ArrayLike], NDArray[np.float32]]:
    """chroma_cqt with every argument but the signal bound, as bind_cqt_complex."""

class CacheInfo(NamedTuple):
    """The bank and FFT-setup cache: values kept, their bytes, and the requests since the last clear."""

    entries: int
    bytes: int
    hits: int
    misses: int
    evictions: int

def cache_info() -> CacheInfo:
    """The bank and FFT-setup cache now."""

def cache_clear() -> None:
    """Empty the cache and zero its counters; what running calls and live streams use is freed when they end."""

def require_memory(nbytes: int, what: str) -> None:
    """Raise MemoryError "<what> needs N MiB of memory, more than the A MiB this machine can give" when nbytes
    (below 2**64) is more than the machine can give, as the engine counts it."""

def to_float16(values: ArrayLike) -> NDArray[np.float16]:
    """values (any real array, computed as float32) as float16 of the same shape: each rounded to the nearest
    half, ties to even, as numpy's astype(np.float16) gives it; from 65520 up a magnitude is infinity."""

class CqtStream:
    """Constant-Q transform of a signal pushed in blocks; ``output`` is "complex" or "magnitude".

    The frames of every push and of finish, side by side, are bit for bit
    those of cqt_complex or cqt_magnitude for the whole signal.
    """

    def __init__(
        self, sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, output: str,
        **shape: Unpack[_FilterShape],
    ) -> None: ...
    def push(self, block: ArrayLike) -> NDArray[np.complex64] | NDArray[np.float32]:
        """The frames this block completes, shape (n_bins, k), k >= 0."""
    def push_in_place(self, block: object) -> NDArray[np.complex64] | NDArray[np.float32] | None:
        """push(block) for a one-dimensional NumPy array of native float32, C-ordered and aligned, read where it
        is; None, taking nothing, for any other block."""

    def finish(self) -> NDArray[np.complex64] | NDArray[np.float32]:
        """The remaining frames; the stream takes nothing more."""

    @property
    def latency(self) -> int:
        """The most input samples by which the newest returned frame's centre trails the newest sample pushed."""

    @property
    def frames_returned(self) -> int:
        """The frames returned so far."""

    @property
    def frames_at_finish(self) -> int:
        """The frames finish would return now, counted without computing them."""

class HcqtStream:
    """Harmonic constant-Q transform of a signal pushed in blocks; ``output`` is "complex" or "magnitude".

    The frames of every push and of finish, side by side, are bit for bit
    those of hcqt for the whole signal.
    """

    def __init__(
        self, sr: float, hop: int, fmin: float, n_bins: int, bins_per_octave: int, harmonics: Sequence[float],
        output: str, **shape: Unpack[_FilterShape],
    ) -> None: ...
    def push(self, block: ArrayLike) -> NDArray[np.complex64] | NDArray[np.float32]:
        """The frames this block completes, shape (len(harmonics), n_bins, k), k >= 0."""
    def push_in_place(self, block: object) -> NDArray[np.complex64] | NDArray[np.float32] | None:
        """push(block) for a one-dimensional NumPy array of native float32, C-ordered and aligned, read where it
        is; None, taking nothing, for any other block."""

    def finish(self) -> NDArray[np.complex64] | NDArray[np.float32]:
        """The remaining frames; the stream takes nothing more."""

    @property
    def latency(self) -> int:
        """The most input samples by which the newest returned frame's centre trails the newest sample pushed."""

    @property
    def frames_returned(self) -> int:
        """The frames returned so far."""

    @property
    def frames_at_finish(self) -> int:
        """The frames finish would return now, counted without computing them."""

class ChromaStream:
    """Chromagram of a signal pushed in blocks: its frames, side by side, are those of chroma_cqt."""

    def __init__(
        self, sr: float, hop: int, bins_per_octave: int, n_octaves: int, n_chroma: int, fmin: float,
        **shape: Unpack[_FilterShape],
    ) -> None: ...
    def push(self, block: ArrayLike) -> NDArray[np.float32]:
        """The frames this block completes, shape (n_chroma, k), k >= 0."""
    def push_in_place(self, block: object) -> NDArray[np.float32] | None:
        """push(block) for a one-dimensional NumPy array of native float32, C-ordered and aligned, read where it
        is; None, taking nothing, for any other block."""

    def finish(self) -> NDArray[np.float32]:
        """The remaining frames; the stream takes nothing more."""

    @property
    def latency(self) -> int:
        """The most input samples by which the newest returned frame's centre trails the newest sample pushed."""

    @property
    def frames_returned(self) -> int:
        """The frames returned so far."""

    @property
    def frames_at_finish(self) -> int:
        """The frames finish would return now, counted without computing them."""
