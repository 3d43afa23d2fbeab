"""Friendly front of the three transforms of ``_zentrova``: the ecosystem's
parameter names and defaults (checked as the table of zentrova._parameters
defines them, once per distinct set of values), the refusal of NaN, infinity
and samples too loud for float32 results (made by the compiled module as it
reads the samples), the channel convention, and the frequency and time axes."""

import dataclasses
import math
import os
import re
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _zentrova
from zentrova._parameters import (
    CHROMA,
    CHROMA_CENS,
    CQT,
    CQT_MAGNITUDE,
    DEFAULT_FMIN,
    HCQT_OUTPUTS,
    VQT_OUTPUTS,
    Transform,
    integer,
    lowest_frequency,
    of_output,
    positive_finite,
    real,
)

# Channels of a stack run in parallel on a few threads; each call may start
# its own frame workers too, so more would mostly contend for the cores.
_MAX_CHANNEL_WORKERS = 4


_FLOAT32 = np.dtype(np.float32)


def _signals(y: ArrayLike) -> NDArray[np.float32]:
    array = np.asarray(y)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"y must hold real numbers, got an array of dtype {array.dtype}")
    if array.ndim == 0:
        raise ValueError(
            "y must have at least one dimension (a signal of shape (n,) or a stack (..., n)), got a 0-d array"
        )
    return as_float32(array)


def as_float32(array: NDArray[Any]) -> NDArray[np.float32]:
    """The samples as contiguous float32; one beyond float32's range becomes infinite, which
    :func:`refuse_non_finite` then reports, so NumPy's overflow warning would only say it twice."""
    if array.dtype is _FLOAT32 and array.flags.c_contiguous:
        return array
    with np.errstate(over="ignore"):
        return np.ascontiguousarray(array, dtype=np.float32)


def refuse_non_finite(samples: NDArray[np.float32], sr: float, *, name: str = "y", start: int = 0) -> None:
    """Raise ValueError if the samples hold NaN or infinity, naming how many and where the first one is.

    One pass over the samples when they are all finite; the first one is
    looked for only on failure. ``start`` is the index of ``samples[..., 0]``
    in the whole signal (a stream's samples pushed before).
    """
    # A NaN or an infinity makes the sum non-finite, and summing reads the samples once without a mask
    # (a third faster); finite samples whose sum overflows are told apart by the mask below.
    with np.errstate(over="ignore", invalid="ignore"):
        if math.isfinite(np.add.reduce(samples, axis=None)):
            return
    finite = np.isfinite(samples)
    if finite.all():
        return
    count = samples.size - int(np.count_nonzero(finite))
    position = np.unravel_index(int(np.argmin(finite)), samples.shape)
    index = start + int(position[-1])
    where = f"sample {index}"
    if math.isfinite(sr) and sr > 0:
        where += f" ({index / sr:.6g} s)"
    if samples.ndim > 1:
        where += f" of channel {', '.join(map(str, position[:-1]))}"
    raise ValueError(f"{name} holds {count} non-finite sample{'s' * (count != 1)} (NaN or infinity), the first "
                     f"at {where}")


def _channel_workers(n_channels: int) -> int:
    return max(1, min(_MAX_CHANNEL_WORKERS, os.cpu_count() or 1, n_channels))


def _map_channels[T](compute: Callable[[NDArray[np.float32]], T], channels: Sequence[NDArray[np.float32]]) -> list[T]:
    workers = _channel_workers(len(channels))
    if workers == 1:
        return [compute(channel) for channel in channels]
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="zentrova-channel") as pool:
        return list(pool.map(compute, channels))


def _in_package_terms(error: ValueError) -> ValueError:
    """The module's message with its parameter ``hop`` called ``hop_length``, as the caller knows it."""
    return ValueError(re.sub(r"\bhop\b", "hop_length", str(error)))


def _per_channel[S: np.generic](
    compute: Callable[[NDArray[np.float32]], NDArray[S]], signals: NDArray[np.float32], sr: float,
    shaped: Callable[[NDArray[np.float32]], NDArray[S]] | None = None,
) -> NDArray[S]:
    try:
        return _stacked(compute, signals, shaped)
    except _zentrova.SampleRefusal as error:
        if signals.ndim == 1:
            raise ValueError(str(error)) from None
        raise _stack_refusal(compute, signals, sr) from None
    except ValueError as error:
        raise _in_package_terms(error) from None


def _stack_refusal(compute: Callable[[NDArray[np.float32]], object], signals: NDArray[np.float32],
                   sr: float) -> ValueError:
    """The refusal of a stack, one of whose channels the module refused: NaN or infinity counted over the whole
    stack, or else the loudest sample of all, named by the module's refusal of its channel."""
    refuse_non_finite(signals, sr)
    position = np.unravel_index(int(np.argmax(np.abs(signals))), signals.shape)
    try:
        compute(signals[position[:-1]])
    except _zentrova.SampleRefusal as error:
        return ValueError(f"{error} of channel {', '.join(map(str, position[:-1]))}")
    # The module refused a channel that it takes when alone: it cannot happen, and must not pass unseen.
    raise AssertionError("a channel refused in a stack was taken alone")


def _stacked[S: np.generic](
    compute: Callable[[NDArray[np.float32]], NDArray[S]], signals: NDArray[np.float32],
    shaped: Callable[[NDArray[np.float32]], NDArray[S]] | None = None,
) -> NDArray[S]:
    if signals.ndim == 1:
        return compute(signals)
    batch = signals.shape[:-1]
    # Rows of a C-contiguous array are C-contiguous views: no channel is copied.
    # The count of channels is given, not left to reshape to infer: it cannot
    # infer it from channels of no samples.
    channels = list(signals.reshape(math.prod(batch), signals.shape[-1]))
    if not channels:
        # An empty stack still has a definite shape; one silent channel of the
        # same length yields it (and checks the parameters), its values
        # uncomputed where `shaped` can tell.
        template = (shaped or compute)(np.zeros(signals.shape[-1], np.float32))
        return np.empty(batch + template.shape, template.dtype)
    results = _map_channels(compute, channels)
    return np.stack(results).reshape(batch + results[0].shape)


#: A transform of one signal, its parameters checked and bound: compute(signal) with the samples as float32.
Compute = Callable[[NDArray[np.float32]], NDArray[Any]]

# The transforms of the parameter sets seen, by the values as given, their names and their types (True == 1 ==
# 1.0 == numpy.int64(1), yet a check may refuse a bool or a float where it takes an int); emptied when full, so
# that a loop over many sets cannot make it grow without end.
_PREPARED: dict[tuple[object, ...], tuple[float, Compute]] = {}
_PREPARED_LIMIT = 256
# Values of these types are immutable: a set of them is kept once checked.
_PLAIN = frozenset({int, float, bool, str, type(None)})


def _cacheable(values: tuple[object, ...]) -> bool:
    """Whether a checked set may be kept: no NaN (unequal to itself, it could never be found again) and only
    immutable values. A tuple is kept only when it holds floats alone: one of other numbers equal to it finds
    its entry, which the one tuple parameter (harmonics, any real numbers taken as floats) allows."""
    for value in values:
        kind = type(value)
        if kind is tuple:
            if not all(type(item) is float and item == item for item in value):  # type: ignore[attr-defined]
                return False
        elif not (kind in _PLAIN or issubclass(kind, np.generic) and kind is not np.object_) or value != value:
            return False
    return True


def _prepare(transform: Transform, sr: object, threads: object, parameters: dict[str, object]) -> tuple[float, Compute]:
    rate = real("sr", sr)
    checked = transform.checked(parameters)
    output = (transform.stream_output,) if transform.engine_takes_output else ()
    arguments, keywords = transform.engine_arguments(checked, output, threads=threads, check_samples=True)
    finish, own = transform.finish, transform.passed(checked, "package")
    # The compiled function with these arguments bound, a function of the signal alone: a call of a set seen
    # before passes no keywords, whose matching costs the module's binding layer about 2 us a call.
    bound = getattr(_zentrova, "bind_" + transform.engine)(rate, *arguments, **keywords)
    if finish is None:
        return rate, bound
    return rate, lambda signal: finish(bound(signal), **own)


def prepared(transform: Transform, sr: object, threads: object, parameters: dict[str, object]) -> tuple[float, Compute]:
    """The sample rate as a float and the transform of one signal with these parameters, checked as the table
    defines them (those not given take their defaults) the first time they are seen.

    Raises
    ------
    TypeError, ValueError
        As the table's checks do, every time: a refused set is never kept.
    """
    values = (sr, threads, *parameters.values())
    key = (transform.feature, *parameters, *values, *map(type, values))
    try:
        found = _PREPARED.get(key)
    except TypeError:  # an unhashable value (a list, an array): checked every time
        return _prepare(transform, sr, threads, parameters)
    if found is not None:
        return found
    made = _prepare(transform, sr, threads, parameters)
    if _cacheable(values):
        if len(_PREPARED) >= _PREPARED_LIMIT:
            _PREPARED.clear()
        _PREPARED[key] = made
    return made


def apply_transform(transform: Transform, y: ArrayLike, sr: float, *, threads: int | None = None,
                    **parameters: Any) -> NDArray[Any]:
    """The transform of a signal or a stack of them: the one body of the package's transforms, its
    parameters checked as the table defines them (those not given take their defaults), each call on at
    most ``threads`` worker threads (None: as ZENTROVA_THREADS says)."""
    rate, compute = prepared(transform, sr, threads, parameters)
    if type(y) is np.ndarray and y.dtype is _FLOAT32 and y.ndim == 1:
        # The common case, in the fewest steps: a signal the module reads as it is (or, not contiguous, copies).
        try:
            return compute(y)
        except _zentrova.SampleRefusal as error:
            raise ValueError(str(error)) from None
        except ValueError as error:
            raise _in_package_terms(error) from None

    def shaped(silence: NDArray[np.float32]) -> NDArray[Any]:
        """An array of the shape and dtype compute gives for silence, its values not computed: a stream of
        the same parameters, fed the silence, counts the frames, and builds no filter bank as long as the
        silence is shorter than its latency (a longer one is computed: its banks cost what its length does)."""
        # The stream of the same parameters, without the function's own engine keywords (CENS's raw energies).
        stream_output = () if transform.stream_output is None else (transform.stream_output,)
        arguments, keywords = dataclasses.replace(transform, engine_keywords={}).engine_arguments(
            transform.checked(parameters), stream_output, threads=threads)
        stream = getattr(_zentrova, transform.stream)(rate, *arguments, **keywords)
        if silence.size > stream.latency:
            return compute(silence)
        pushed = stream.push(silence)
        return np.empty(pushed.shape[:-1] + (pushed.shape[-1] + stream.frames_at_finish,), transform.dtype)

    return _per_channel(compute, _signals(y), rate, shaped)


def cqt(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    threads: int | None = None,
) -> NDArray[np.complex64]:
    """Complex constant-Q transform of a signal or of a stack of signals.

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal, in any real dtype (computed in float32). A stack of shape
        (..., n) holds independent signals along its last axis; each is
        transformed on its own (several at once on a few threads).
    sr : float
        Sample rate of ``y`` in Hz, finite and above 0.
    hop_length : int, default 512
        Hop length in samples (1 to 2**31 - 1). Frame t is centred on sample
        ``t * hop_length``; see :func:`frame_times`.
    fmin : float or None, default None
        Centre frequency of the lowest bin in Hz (finite, above 0). None
        selects C1 = 32.70319566257483 Hz.
    n_bins : int, default 84
        Number of frequency bins (at least 1; a lone bin has the bandwidth its neighbours would give it); the default spans 7 octaves.
    bins_per_octave : int, default 12
        Bins per octave (at least 1); bin k lies at
        ``fmin * 2**(k / bins_per_octave)`` Hz, see :func:`cqt_frequencies`.
    tuning : float, default 0.0
        Deviation from A440 in fractions of a bin, from -0.5 (included) to
        0.5 (excluded): the bins move to
        ``fmin * 2**((tuning + k) / bins_per_octave)``, bit for bit the
        transform of that ``fmin``. :func:`estimate_tuning` finds a
        recording's own.
    filter_scale : float, default 1.0
        Factor on every filter's length (finite, above 0): above 1 sharper
        bins and coarser time, below 1 the reverse.
    gamma : float or None, default 0.0
        Hz added to every bin's bandwidth (finite, at least 0): bin k's
        bandwidth ``alpha_k * f_k`` (its relative bandwidth times its
        frequency) becomes ``alpha_k * f_k + gamma`` and its filter length
        ``filter_scale * sr / (alpha_k * f_k + gamma)``. 0 is the constant-Q
        transform; None the critical-band bandwidths of :func:`vqt`.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    numpy.ndarray of complex64, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        Row k is bin k in ascending frequency, column t is frame t.
        ``n_frames`` is about ``n / hop_length + 1`` (exactly
        ``n // hop_length + 1`` for an odd ``hop_length``); it can differ by
        one where the signal is halved in rate before the highest octave.

    Raises
    ------
    ValueError
        A parameter out of range, or a 0-d ``y`` (a single number is not a
        signal); the message names it, its value and the allowed range. A
        ``y`` holding NaN or infinity: the message says how many samples and
        where the first is (its index and time). A ``y`` holding a sample
        too loud for the float32 results (above a bound of about 4e15 with
        the defaults, lower for longer filters): the message names the
        largest sample, where it is, and the bound.
    TypeError
        A non-integer ``hop_length``, ``n_bins`` or ``bins_per_octave``, a
        non-real ``sr``, ``fmin``, ``tuning``, ``filter_scale`` or ``gamma``,
        or a ``y`` that does not hold real numbers.
    """
    return apply_transform(CQT, y, sr, threads=threads, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
                           bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, gamma=gamma)


def cqt_magnitude(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    threads: int | None = None,
) -> NDArray[np.float32]:
    """Constant-Q transform magnitudes of a signal or of a stack of signals.

    The same parameters, defaults and shapes as :func:`cqt`: ``y`` of shape
    (n,) or (..., n) with ``sr`` in Hz; ``hop_length`` = 512 samples;
    ``fmin`` in Hz, None for C1 = 32.70319566257483 Hz; ``n_bins`` = 84;
    ``bins_per_octave`` = 12; ``tuning`` = 0.0 bins; ``filter_scale`` = 1.0;
    ``gamma`` = 0.0 Hz; ``threads`` = None.

    Returns
    -------
    numpy.ndarray of float32, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        The absolute values of :func:`cqt` (linear amplitude, not dB),
        computed without forming the complex result in Python.

    Raises
    ------
    ValueError, TypeError
        As for :func:`cqt`.
    """
    return apply_transform(CQT_MAGNITUDE, y, sr, threads=threads, hop_length=hop_length, fmin=fmin, n_bins=n_bins,
                           bins_per_octave=bins_per_octave, tuning=tuning, filter_scale=filter_scale, gamma=gamma)


@overload
def vqt(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    gamma: float | None = None,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    output: Literal["complex"] = "complex",
    threads: int | None = None,
) -> NDArray[np.complex64]: ...


@overload
def vqt(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    gamma: float | None = None,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    output: Literal["magnitude"],
    threads: int | None = None,
) -> NDArray[np.float32]: ...


def vqt(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 84,
    bins_per_octave: int = 12,
    gamma: float | None = None,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    output: Literal["complex", "magnitude"] = "complex",
    threads: int | None = None,
) -> NDArray[np.complex64] | NDArray[np.float32]:
    """Variable-Q transform: the constant-Q transform with bandwidths widened by ``gamma`` Hz.

    Bin k at ``f_k = fmin * 2**((tuning + k) / bins_per_octave)`` Hz, of
    relative bandwidth ``alpha_k`` (that of the constant-Q transform), has
    the bandwidth ``alpha_k * f_k + gamma`` and a filter of
    ``filter_scale * sr / (alpha_k * f_k + gamma)`` samples. With the
    default ``gamma=None`` every bin's is ``gamma_k = alpha_k * 24.7 / 0.108``:
    the bandwidths are a constant fraction of the equivalent rectangular
    bandwidth ``24.7 + 0.108 f`` of the ear's critical bands, so the low bins
    get shorter filters and finer time resolution. ``gamma=0`` is
    :func:`cqt` bit for bit.

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal, or a stack of independent signals along the last axis.
    sr : float
        Sample rate of ``y`` in Hz, finite and above 0.
    hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale
        As for :func:`cqt`.
    gamma : float or None, default None
        Hz added to every bin's bandwidth (finite, at least 0), or None for
        the critical-band values above.
    output : {"complex", "magnitude"}, default "complex"
        complex64 values, or their float32 magnitudes.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    numpy.ndarray of complex64 or float32, shape (n_bins, n_frames) or (..., n_bins, n_frames)
        As :func:`cqt` (``"complex"``) or :func:`cqt_magnitude` (``"magnitude"``).

    Raises
    ------
    ValueError, TypeError
        As for :func:`cqt`, and an ``output`` other than the two above.
    """
    return apply_transform(of_output(VQT_OUTPUTS, output), y, sr, threads=threads, hop_length=hop_length, fmin=fmin,
                           n_bins=n_bins, bins_per_octave=bins_per_octave, gamma=gamma, tuning=tuning,
                           filter_scale=filter_scale)


@overload
def hcqt(
    y: ArrayLike,
    sr: float,
    *,
    harmonics: Sequence[float] = (0.5, 1.0, 2.0, 3.0, 4.0, 5.0),
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 72,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    output: Literal["magnitude"] = "magnitude",
    threads: int | None = None,
) -> NDArray[np.float32]: ...


@overload
def hcqt(
    y: ArrayLike,
    sr: float,
    *,
    harmonics: Sequence[float] = (0.5, 1.0, 2.0, 3.0, 4.0, 5.0),
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 72,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    output: Literal["complex"],
    threads: int | None = None,
) -> NDArray[np.complex64]: ...


def hcqt(
    y: ArrayLike,
    sr: float,
    *,
    harmonics: Sequence[float] = (0.5, 1.0, 2.0, 3.0, 4.0, 5.0),
    hop_length: int = 512,
    fmin: float | None = None,
    n_bins: int = 72,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    output: Literal["magnitude", "complex"] = "magnitude",
    threads: int | None = None,
) -> NDArray[np.float32] | NDArray[np.complex64]:
    """Harmonic constant-Q transform: the CQT of every harmonic of ``fmin``, stacked.

    Block h of the result is, bit for bit, :func:`cqt_magnitude` (or
    :func:`cqt`) with ``fmin * harmonics[h]`` and the other parameters the
    same, so that a note's partials line up along the first axis: bin k of
    harmonic h lies at ``harmonics[h] * fmin * 2**((tuning + k) / bins_per_octave)``
    Hz. All harmonics are computed in one pass over one set of halved
    signals, at a fraction of the cost of separate transforms.

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal, or a stack of independent signals along the last axis.
    sr : float
        Sample rate of ``y`` in Hz, finite and above 0.
    harmonics : sequence of float, default (0.5, 1, 2, 3, 4, 5)
        Multiples of ``fmin``: distinct finite numbers above 0, in any order
        (the result's blocks follow it); 0.5 is the subharmonic.
    hop_length, fmin, bins_per_octave, tuning, filter_scale, gamma
        As for :func:`cqt`, the same for every harmonic.
    n_bins : int, default 72
        Bins of every harmonic: 6 octaves, so that with the defaults the
        highest bin of harmonic 5 stays under the Nyquist frequency at
        22050 Hz.
    output : {"magnitude", "complex"}, default "magnitude"
        float32 magnitudes, or complex64 values.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    numpy.ndarray of float32 or complex64, shape (H, n_bins, n_frames) or (..., H, n_bins, n_frames)
        H = ``len(harmonics)``. ``n_frames`` is the smallest of the
        harmonics' own frame counts (they differ, by one, only for signals
        of a few hops), each harmonic keeping its first ``n_frames`` frames.

    Raises
    ------
    ValueError
        As for :func:`cqt`; an empty or repeated ``harmonics``, or one not a
        finite number above 0; a harmonic whose highest bin reaches past the
        Nyquist frequency (the message names it); an ``output`` other than
        the two above.
    TypeError
        As for :func:`cqt`, and a ``harmonics`` that is not a sequence of
        real numbers.

    Examples
    --------
    >>> import numpy as np, zentrova
    >>> y = np.zeros(22050, np.float32)
    >>> zentrova.hcqt(y, 22050).shape
    (6, 72, 44)
    """
    return apply_transform(of_output(HCQT_OUTPUTS, output), y, sr, threads=threads, harmonics=harmonics,
                           hop_length=hop_length, fmin=fmin, n_bins=n_bins, bins_per_octave=bins_per_octave,
                           tuning=tuning, filter_scale=filter_scale, gamma=gamma)


def chroma(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    bins_per_octave: int = 36,
    n_octaves: int = 7,
    n_chroma: int = 12,
    fmin: float | None = None,
    tuning: float = 0.0,
    filter_scale: float = 1.0,
    gamma: float | None = 0.0,
    threads: int | None = None,
) -> NDArray[np.float32]:
    """Chromagram: constant-Q magnitudes folded into pitch classes.

    The magnitudes of ``bins_per_octave * n_octaves`` bins from ``fmin`` up
    are summed, octave over octave, into ``n_chroma`` classes; class 0 is C
    and class c lies ``12 * c / n_chroma`` semitones above it. Every frame is
    then scaled so that its largest value is 1; a frame whose largest value
    is at most 1e-20 (silence) is left as it is.

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal, or a stack of independent signals along the last axis.
    sr : float
        Sample rate of ``y`` in Hz, finite and above 0.
    hop_length : int, default 512
        Hop length in samples (1 to 2**31 - 1).
    bins_per_octave : int, default 36
        Constant-Q bins per octave; at least ``n_chroma``. When it is a
        multiple of ``n_chroma`` every bin feeds one class, otherwise the
        leftover bins of each octave are left out.
    n_octaves : int, default 7
        Number of octaves analysed (at least 1).
    n_chroma : int, default 12
        Number of pitch classes (at least 1).
    fmin : float or None, default None
        Lowest bin frequency in Hz (finite, above 0); None selects
        C1 = 32.70319566257483 Hz. The classes stay anchored on C whatever
        ``fmin`` is.
    tuning : float, default 0.0
        Deviation from A440 in fractions of a bin, from -0.5 (included) to
        0.5 (excluded), as for :func:`cqt`; the bins move, the classes stay.
        For a recording of unknown tuning pass
        ``tuning=estimate_tuning(y, sr, bins_per_octave=bins_per_octave)``.
    filter_scale : float, default 1.0
        Factor on every filter's length, as for :func:`cqt`.
    gamma : float or None, default 0.0
        Hz added to every bin's bandwidth, as for :func:`cqt`.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    numpy.ndarray of float32, shape (n_chroma, n_frames) or (..., n_chroma, n_frames)
        Values in [0, 1]; ``n_frames`` equals the column count of
        :func:`cqt_magnitude` with the same ``sr``, ``hop_length``, ``fmin`` and
        ``bins_per_octave * n_octaves`` bins.

    Raises
    ------
    ValueError
        A parameter out of range (including ``bins_per_octave < n_chroma``,
        and a single bin in all: ``bins_per_octave * n_octaves = 1``) or a
        0-d ``y``; the message names it, its value and the allowed range.
        A ``y`` holding NaN or infinity, as for :func:`cqt`.
    TypeError
        As for :func:`cqt`.
    """
    return apply_transform(CHROMA, y, sr, threads=threads, hop_length=hop_length, bins_per_octave=bins_per_octave,
                           n_octaves=n_octaves, n_chroma=n_chroma, fmin=fmin, tuning=tuning,
                           filter_scale=filter_scale, gamma=gamma)


def chroma_cens(
    y: ArrayLike,
    sr: float,
    *,
    hop_length: int = 512,
    bins_per_octave: int = 36,
    n_octaves: int = 7,
    n_chroma: int = 12,
    fmin: float | None = None,
    tuning: float = 0.0,
    win_len_smooth: int | None = 41,
    threads: int | None = None,
) -> NDArray[np.float32]:
    """Chroma energy normalised statistics (CENS): a chromagram robust to dynamics and timbre.

    From the folded energies of :func:`chroma` (each frame's values before
    they are scaled to a largest value of 1):

    1. each frame is divided by its sum, so its values sum to 1 (a frame
       summing to at most 1e-20 is silence and stays 0);
    2. each value becomes the number of the thresholds 0.05, 0.1, 0.2, 0.4
       it exceeds (strictly), a quarter each: 0, 0.25, 0.5, 0.75 or 1;
    3. each class is smoothed along time by a centred convolution with the
       ``win_len_smooth`` inner weights of a symmetric Hann window of
       ``win_len_smooth + 2`` points (zero at both ends), scaled to sum 1,
       with zeros beyond both ends of the signal (an even window is centred
       on the later of its two middle weights);
    4. each frame is scaled to unit Euclidean norm (a zero frame stays 0).

    Parameters
    ----------
    y : array_like of real numbers, shape (n,) or (..., n)
        The signal, or a stack of independent signals along the last axis.
    sr : float
        Sample rate of ``y`` in Hz, finite and above 0.
    hop_length, bins_per_octave, n_octaves, n_chroma, fmin, tuning
        As for :func:`chroma`.
    win_len_smooth : int or None, default 41
        Frames of the smoothing window (at least 1); None or 1 skips step 3.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Returns
    -------
    numpy.ndarray of float32, shape (n_chroma, n_frames) or (..., n_chroma, n_frames)
        Values in [0, 1], every sounding frame of unit length; the frames
        of :func:`chroma` with the same parameters.

    Raises
    ------
    ValueError, TypeError
        As for :func:`chroma`, and a ``win_len_smooth`` below 1 or not an integer.
    """
    return apply_transform(CHROMA_CENS, y, sr, threads=threads, hop_length=hop_length, bins_per_octave=bins_per_octave,
                           n_octaves=n_octaves, n_chroma=n_chroma, fmin=fmin, tuning=tuning,
                           win_len_smooth=win_len_smooth)


def cqt_frequencies(n_bins: int, bins_per_octave: int, fmin: float | None = None) -> NDArray[np.float64]:
    """Centre frequencies of the constant-Q bins, in Hz.

    Parameters
    ----------
    n_bins : int
        Number of bins (at least 1).
    bins_per_octave : int
        Bins per octave (at least 1).
    fmin : float or None, default None
        Frequency of bin 0 in Hz (finite, above 0); None selects
        C1 = 32.70319566257483 Hz.

    Returns
    -------
    numpy.ndarray of float64, shape (n_bins,)
        ``fmin * 2**(k / bins_per_octave)`` for k = 0 … n_bins - 1: the
        frequencies of the rows of :func:`cqt` with the same arguments.
    """
    count = integer("n_bins", n_bins, 1)
    per_octave = integer("bins_per_octave", bins_per_octave, 1)
    lowest = lowest_frequency(fmin) or DEFAULT_FMIN
    return lowest * np.exp2(np.arange(count, dtype=np.float64) / per_octave)


def frame_times(n_frames: int, sr: float, hop_length: int) -> NDArray[np.float64]:
    """Times of the frame centres, in seconds.

    Parameters
    ----------
    n_frames : int
        Number of frames (at least 0), e.g. ``result.shape[-1]``.
    sr : float
        Sample rate in Hz, finite and above 0.
    hop_length : int
        Hop length in samples (at least 1).

    Returns
    -------
    numpy.ndarray of float64, shape (n_frames,)
        ``t * hop_length / sr`` for t = 0 … n_frames - 1: frame t is
        centred on sample ``t * hop_length`` of the signal.
    """
    count = integer("n_frames", n_frames, 0)
    rate = positive_finite("sr", sr, "Hz")
    step = integer("hop_length", hop_length, 1)
    return np.arange(count, dtype=np.float64) * step / rate
