"""Streams: the transforms of a signal that arrives in blocks, frame by frame
as the audio comes, equal bit for bit to the one-shot functions' results for
the whole signal, in memory that does not grow with its length."""

from collections.abc import Callable, Sequence
from typing import Literal, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _zentrova
from zentrova._parameters import CHROMA, CQT_OUTPUTS, HCQT_OUTPUTS, Transform, of_output, real
from zentrova._transform import as_float32


def _block(block: ArrayLike) -> NDArray[np.float32]:
    array = np.asarray(block)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"block must hold real numbers, got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"block must be one-dimensional (mono samples), got shape {array.shape}")
    return as_float32(array)


class _BlockStream[S: (np.complex64, np.float32)]:
    """What both streams share: opening the compiled stream, pushing blocks, finishing, and the counts."""

    _stream: "_zentrova.CqtStream | _zentrova.ChromaStream | _zentrova.HcqtStream"
    _push: "Callable[[NDArray[np.float32]], NDArray[np.float32] | NDArray[np.complex64]]"
    _push_in_place: "Callable[[object], NDArray[np.float32] | NDArray[np.complex64] | None]"
    _hop_length: int

    def _open(self, transform: Transform, sr: object, parameters: dict[str, object], threads: object) -> None:
        """The compiled stream of the transform, its parameters checked as the table defines them."""
        rate = real("sr", sr)
        arguments = transform.checked(parameters)
        self._hop_length = cast(int, arguments["hop_length"])
        output = () if transform.stream_output is None else (transform.stream_output,)
        # The module refuses a block of NaN, infinity or too loud samples before taking any of it.
        positional, keywords = transform.engine_arguments(arguments, output, threads=threads, check_samples=True)
        self._stream = getattr(_zentrova, transform.stream)(rate, *positional, **keywords)
        # Bound once: a push of a few samples is short enough for the lookup of a method to show.
        self._push = self._stream.push
        self._push_in_place = self._stream.push_in_place

    def push(self, block: ArrayLike) -> NDArray[S]:
        """Add samples to the signal and return the frames they complete.

        Parameters
        ----------
        block : array_like of real numbers, shape (n,)
            The next n samples (any n, 0 included), in any real dtype
            (computed in float32).

        Returns
        -------
        numpy.ndarray, shape (rows, k) or (H, n_bins, k)
            The k >= 0 frames completed by these samples, following those
            returned before: n_bins rows of float32 magnitudes or complex64
            values for a :class:`CqtStream`, n_chroma rows of float32 for a
            :class:`ChromaStream`, n_bins rows per harmonic for an
            :class:`HcqtStream`.

        Raises
        ------
        TypeError
            A block that does not hold real numbers.
        ValueError
            A block that is not one-dimensional, or that holds NaN or
            infinity (the message says how many samples and where the first
            is, counted from the stream's start) or a sample too loud for
            the stream's float32 results (the message names the largest and
            the bound). The block is not taken, and the stream can go on
            with another.
        RuntimeError
            The stream is finished, failed in an earlier call, or is in use
            by another thread.
        """
        try:
            # A one-dimensional float32 array that the module reads where it is goes in without a look from
            # Python (a push of a few samples is short enough for one to show); the module takes nothing else,
            # which is checked and converted here first.  The module's result is of the kind this stream was
            # opened for (said without a call to cast, for the same reason).
            frames = self._push_in_place(block)
            if frames is None:
                frames = self._push(_block(block))
            return frames  # type: ignore[return-value]
        except _zentrova.SampleRefusal as error:
            raise ValueError(str(error)) from None

    def finish(self) -> NDArray[S]:
        """End the signal and return its remaining frames.

        The end is treated as the one-shot functions treat it (zeros beyond
        the last sample, the same frame count). The stream takes no more
        calls afterwards.

        Returns
        -------
        numpy.ndarray, shape (rows, k) or (H, n_bins, k)
            The last k frames, laid out as those of :meth:`push`; an empty
            signal gives one frame, as the one-shot functions do.

        Raises
        ------
        RuntimeError
            The stream is finished already, failed, or is in use by another thread.
        """
        return cast(NDArray[S], self._stream.finish())

    @property
    def latency(self) -> int:
        """The most input samples by which the newest returned frame's centre trails the newest sample pushed."""
        return int(self._stream.latency)

    @property
    def frames_returned(self) -> int:
        """The number of frames returned so far."""
        return int(self._stream.frames_returned)

    @property
    def hop_length(self) -> int:
        """The hop length in samples."""
        return self._hop_length


class CqtStream[S: (np.complex64, np.float32)](_BlockStream[S]):
    """Constant-Q transform of a signal pushed in blocks.

    Each :meth:`push` returns the frames that its samples complete, as soon
    as every octave has them; :meth:`finish` returns the rest. Put side by
    side, the frames of all the calls equal bit for bit what :func:`cqt`
    (``output="complex"``) or :func:`cqt_magnitude` (``output="magnitude"``)
    return for the whole signal with the same parameters. The memory a stream
    keeps does not grow with the length of the signal.

    Parameters
    ----------
    sr : float
        Sample rate of the signal in Hz, finite and above 0.
    hop_length : int, default 512
        Hop length in samples; frame t is centred on sample ``t * hop_length``.
    fmin : float or None, default None
        Lowest bin frequency in Hz; None selects C1 = 32.70319566257483 Hz.
    n_bins : int, default 84
        Number of frequency bins (at least 1: a lone bin has the bandwidth its neighbours would give it).
    bins_per_octave : int, default 12
        Bins per octave (at least 1).
    tuning, filter_scale, gamma
        The filters' shape, as for :func:`cqt` (defaults 0.0, 1.0 and 0.0:
        the constant-Q transform; ``gamma=None`` streams :func:`vqt`).
    output : {"magnitude", "complex"}, default "magnitude"
        Frames of float32 magnitudes, or of complex64 values.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Raises
    ------
    ValueError
        A parameter out of range, as for :func:`cqt`, or another ``output``.
    TypeError
        A parameter of the wrong type.

    Notes
    -----
    One stream takes one call at a time: a second thread calling
    :meth:`push` or :meth:`finish` while one is under way gets a
    RuntimeError. Different streams run in parallel. A call stopped midway
    (an exception out of memory, Ctrl-C) leaves the stream unusable: every
    later call raises RuntimeError.

    Examples
    --------
    >>> import numpy as np, zentrova
    >>> stream = zentrova.CqtStream(22050)
    >>> y = np.zeros(22050 * 2, np.float32)
    >>> frames = [stream.push(y[i : i + 4096]) for i in range(0, y.size, 4096)]
    >>> frames.append(stream.finish())
    >>> np.concatenate(frames, axis=1).shape
    (84, 87)
    """

    @overload
    def __init__(
        self: "CqtStream[np.float32]",
        sr: float,
        *,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        tuning: float = 0.0,
        filter_scale: float = 1.0,
        gamma: float | None = 0.0,
        output: Literal["magnitude"] = "magnitude",
        threads: int | None = None,
    ) -> None: ...

    @overload
    def __init__(
        self: "CqtStream[np.complex64]",
        sr: float,
        *,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        tuning: float = 0.0,
        filter_scale: float = 1.0,
        gamma: float | None = 0.0,
        output: Literal["complex"],
        threads: int | None = None,
    ) -> None: ...

    def __init__(
        self,
        sr: float,
        *,
        hop_length: int = 512,
        fmin: float | None = None,
        n_bins: int = 84,
        bins_per_octave: int = 12,
        tuning: float = 0.0,
        filter_scale: float = 1.0,
        gamma: float | None = 0.0,
        output: Literal["magnitude", "complex"] = "magnitude",
        threads: int | None = None,
    ) -> None:
        self._open(of_output(CQT_OUTPUTS, output), sr, dict(hop_length=hop_length, fmin=fmin, n_bins=n_bins,
                                                  bins_per_octave=bins_per_octave, tuning=tuning,
                                                  filter_scale=filter_scale, gamma=gamma), threads)


class ChromaStream(_BlockStream[np.float32]):
    """Chromagram of a signal pushed in blocks.

    As :class:`CqtStream`, for the result of :func:`chroma`: the frames of
    all the calls, side by side, equal bit for bit :func:`chroma` of the
    whole signal with the same parameters.

    Parameters
    ----------
    sr : float
        Sample rate of the signal in Hz, finite and above 0.
    hop_length : int, default 512
        Hop length in samples.
    bins_per_octave : int, default 36
        Constant-Q bins per octave; at least ``n_chroma``.
    n_octaves : int, default 7
        Number of octaves analysed (at least 1).
    n_chroma : int, default 12
        Number of pitch classes (at least 1); class 0 is C.
    fmin : float or None, default None
        Lowest bin frequency in Hz; None selects C1 = 32.70319566257483 Hz.
    tuning, filter_scale, gamma
        The filters' shape, as for :func:`chroma` (defaults 0.0, 1.0, 0.0).

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Raises
    ------
    ValueError, TypeError
        As for :func:`chroma`.

    Notes
    -----
    One call at a time per stream, and a call stopped midway leaves it
    unusable, as for :class:`CqtStream`.
    """

    def __init__(
        self,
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
    ) -> None:
        self._open(CHROMA, sr, dict(hop_length=hop_length, bins_per_octave=bins_per_octave, n_octaves=n_octaves,
                                    n_chroma=n_chroma, fmin=fmin, tuning=tuning, filter_scale=filter_scale,
                                    gamma=gamma), threads)


class HcqtStream[S: (np.complex64, np.float32)](_BlockStream[S]):
    """Harmonic constant-Q transform of a signal pushed in blocks.

    As :class:`CqtStream`, for the result of :func:`hcqt`: the frames of all
    the calls, side by side along the last axis, equal bit for bit
    :func:`hcqt` of the whole signal with the same parameters; each call
    returns shape (H, n_bins, k).

    Parameters
    ----------
    sr : float
        Sample rate of the signal in Hz, finite and above 0.
    harmonics, hop_length, fmin, n_bins, bins_per_octave, tuning, filter_scale, gamma
        As for :func:`hcqt` (defaults (0.5, 1, 2, 3, 4, 5), 512, None (C1),
        72, 12, 0.0, 1.0, 0.0).
    output : {"magnitude", "complex"}, default "magnitude"
        Frames of float32 magnitudes, or of complex64 values.

    threads : int or None, default None
        Worker threads each call may use (1 or more); None follows the
        ZENTROVA_THREADS environment variable, or one per core. Every count
        gives the same bits.

    Raises
    ------
    ValueError, TypeError
        As for :func:`hcqt`.

    Notes
    -----
    One call at a time per stream, and a call stopped midway leaves it
    unusable, as for :class:`CqtStream`.
    """

    @overload
    def __init__(
        self: "HcqtStream[np.float32]",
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
    ) -> None: ...

    @overload
    def __init__(
        self: "HcqtStream[np.complex64]",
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
    ) -> None: ...

    def __init__(
        self,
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
    ) -> None:
        self._open(of_output(HCQT_OUTPUTS, output), sr, dict(harmonics=harmonics, hop_length=hop_length, fmin=fmin,
                                                   n_bins=n_bins, bins_per_octave=bins_per_octave, tuning=tuning,
                                                   filter_scale=filter_scale, gamma=gamma), threads)
