"""One file's work in a batch run, all that a worker process needs to import.

A file's whole work, reading, resampling, transforming and writing its
``.npy``, is :func:`extract_file` on a :class:`FileJob`: plain data in, a
:class:`FileOutcome` out, no state shared with the caller, so that it runs
alike on a thread of this process and on a Dask worker elsewhere.
"""

import dataclasses
import numbers
import os
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

import _zentrova

from zentrova._audio import RESAMPLE_QUALITY, load_audio
from zentrova._files import remove_below, write_below
from zentrova._messages import one_line
from zentrova._parameters import FEATURES, TUNING_ESTIMATE, sample_rate
from zentrova._transform import apply_transform
from zentrova._tuning import estimate_tuning
from zentrova._version import VERSION
from zentrova._writers import features, write_npy

OK, FAILED, SKIPPED = "ok", "failed", "skipped"
#: The input's size in bytes and modification time in nanoseconds when its features were computed: an output is
#: kept by a later run only while both are unchanged. A manifest of an earlier format lacks them.
IDENTITY_COLUMNS = ("input_size", "input_mtime_ns")
#: The tuning estimated for the input, in fractions of a bin, when the settings ask for each file's own.
TUNING_COLUMN = "tuning"
MANIFEST_COLUMNS = ("input", "output", "status", "error", "sr", "duration_s", "n_frames", "seconds",
                    *IDENTITY_COLUMNS, TUNING_COLUMN)


@dataclass(frozen=True)
class Settings:
    """What a run computes: the same for every file, recorded in ``extraction.json``.

    Attributes
    ----------
    feature : str
        A name of ``zentrova._parameters.FEATURES``: ``"chroma"``, ``"cqt"``
        (magnitudes), ``"cqt_complex"``, ``"hcqt"`` and so on.
    sr : int or None
        The rate every file is resampled to, or None to keep each file's own.
    parameters : dict
        Every parameter of the feature, defaults filled in; ``tuning`` may
        be ``"estimate"``: each signal's own :func:`estimate_tuning` on the
        feature's grid of ``bins_per_octave``.
    dtype : str
        The stored values' type: the feature's own ("float32", "complex64"),
        or "float16" for a real feature.
    """

    feature: str
    sr: int | None
    parameters: Mapping[str, int | float | list[float] | str | None]
    dtype: str = "float32"

    def compute(self, y: NDArray[np.float32], sr: int,
                threads: int | None = None) -> tuple[NDArray[Any], float | None]:
        """The feature of one signal (the package function with these parameters, each call on at most
        ``threads`` engine threads), and the tuning estimated for it (None when the settings give the tuning)."""
        parameters = dict(self.parameters)
        estimated = None
        if parameters.get("tuning") == TUNING_ESTIMATE:
            estimated = estimate_tuning(y, sr, bins_per_octave=cast(int, parameters["bins_per_octave"]),
                                        threads=threads)
            parameters["tuning"] = estimated
        return apply_transform(FEATURES[self.feature], y, sr, threads=threads, **parameters), estimated

    def record(self) -> dict[str, Any]:
        """The settings as written to ``extraction.json``; feature, sr, parameters, zentrova and dtype must match
        to resume."""
        return {
            "feature": self.feature,
            "sr": self.sr,
            "parameters": dict(self.parameters),
            "zentrova": VERSION,
            "resampling": None if self.sr is None else f"soxr, quality {RESAMPLE_QUALITY}",
            "dtype": self.dtype,
            "shape": _SHAPES[FEATURES[self.feature].rows],
        }


_SHAPES = {"pitch classes": "(rows, frames): pitch classes or bins by frames",
           "bins": "(rows, frames): pitch classes or bins by frames",
           "harmonics": "(harmonics, bins, frames): bins of each harmonic by frames"}

# What the engine's refusal of bins past the Nyquist frequency says.
_NYQUIST_REFUSAL = "carries frequencies up to"


#: The stored types a run may ask for: the feature's own precision, or half of it for real features.
DTYPES = ("float32", "float16")
#: The largest finite float16.
FLOAT16_MAX = float(np.finfo(np.float16).max)
#: The least magnitude that float16 rounds to infinity: halfway from its largest to the next power of two, where
#: rounding to even goes up.
FLOAT16_OVERFLOW = 65520.0


def make_settings(feature: str, sr: int | None, parameters: Mapping[str, Any], dtype: str = "float32") -> Settings:
    """Settings checked as far as they can be before any file is read.

    Raises
    ------
    ValueError
        An unknown feature, an ``sr`` below 1, a parameter out of range
        (the package function's own message), or an unknown ``dtype`` (or
        float16 for a complex feature).
    TypeError
        An ``sr`` that is not an integer, a parameter the feature does not
        have, or a parameter of a wrong type.
    """
    if feature not in FEATURES:
        raise ValueError(f"feature must be one of {', '.join(map(repr, FEATURES))}; got {feature!r}")
    defaults = FEATURES[feature].defaults()
    unknown = sorted(set(parameters) - set(defaults))
    if unknown:
        raise TypeError(f"feature {feature!r} has no parameter {unknown[0]!r}; its parameters are "
                        f"{', '.join(defaults)}")
    rate = None if sr is None else sample_rate(sr)
    stored = _stored_dtype(feature, dtype)
    chosen = {**defaults, **parameters}
    estimated = chosen.get("tuning") == TUNING_ESTIMATE
    # An empty signal checks every parameter as a file's call will; what
    # depends on the rate can only be checked here when the rate is known:
    # without one, bins past the probe rate's Nyquist frequency are each
    # file's to refuse.
    try:
        apply_transform(FEATURES[feature], np.zeros(0, np.float32), 1 if rate is None else rate,
                        **(chosen | {"tuning": 0.0} if estimated else chosen))
    except ValueError as error:
        if rate is not None or _NYQUIST_REFUSAL not in str(error):
            raise
    plain = {name: value if name == "tuning" and estimated else _plain(value) for name, value in chosen.items()}
    return Settings(feature, rate, plain, stored)


def _stored_dtype(feature: str, dtype: str) -> str:
    if dtype not in DTYPES:
        raise ValueError(f"dtype must be one of {', '.join(map(repr, DTYPES))}; got {dtype!r}")
    own = np.dtype(FEATURES[feature].dtype)
    if own.kind == "c":
        if dtype != "float32":
            raise ValueError(f"dtype {dtype!r} holds real values only, and feature {feature!r} is complex")
        return str(own)
    return dtype


def stored(matrix: NDArray[Any], dtype: str) -> NDArray[Any]:
    """The features as stored: float16 where asked, refused when a value is past float16's range.

    Raises
    ------
    ValueError
        A value exceeds the largest float16 (65504): it would be stored as
        infinity. The message names the largest magnitude.
    """
    if dtype != "float16":
        return matrix
    # The values that round to infinity, found on the float32 values (two reductions there cost a third of
    # a finiteness check of the float16 ones).
    if matrix.size and (float(matrix.max()) >= FLOAT16_OVERFLOW or float(matrix.min()) <= -FLOAT16_OVERFLOW):
        largest = float(np.max(np.abs(matrix)))
        raise ValueError(f"its largest value {largest:.6g} exceeds float16's largest, {FLOAT16_MAX:g}: run it "
                         "with --dtype float32, or scale the features")
    # The engine's conversion gives NumPy's bits some twenty times faster; it takes float32, which features are.
    return _zentrova.to_float16(matrix) if matrix.dtype == np.float32 else matrix.astype(np.float16)


def _plain(value: Any) -> Any:
    """A parameter's value as JSON records it: an int, a float, a list of them, or None."""
    if value is None:
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    return [_plain(item) for item in value]


@dataclass(frozen=True)
class FileJob:
    """One file's work: plain data, so that it can be sent to another process.

    Attributes
    ----------
    source : str
        The audio file, an absolute path.
    output : tuple of str
        The parts of the output's path below ``out_dir``.
    out_dir : str
        The output folder, an absolute path.
    settings : Settings
        What to compute.
    """

    source: str
    output: tuple[str, ...]
    out_dir: str
    settings: Settings


@dataclass(frozen=True)
class FileOutcome:
    """One row of the manifest: what became of one input.

    Attributes
    ----------
    input : str
        The input's absolute path.
    output : str
        Its features' path relative to the output folder (parts joined by
        ``/``); empty when the input had no place for an output.
    status : str
        ``"ok"`` (computed now), ``"skipped"`` (complete from an earlier run)
        or ``"failed"``.
    error : str
        Why it failed, on one line; empty otherwise.
    sr : int or None
        The sample rate the features were computed at.
    duration_s : float or None
        The signal's length in seconds.
    n_frames : int or None
        The number of frames (the result's last axis).
    seconds : float
        Time spent on the file (0 for a skipped one).
    input_size, input_mtime_ns : int or None
        The input's size in bytes and modification time in nanoseconds,
        taken before it was read (None when it could not be).
    tuning : float or None
        The tuning estimated for the input, in fractions of a bin, when the
        settings' tuning is ``"estimate"``; None otherwise.
    part, first_frame : str, int or None
        In a feature store, the part holding the features and their first
        frame there (not manifest columns); None otherwise.
    """

    input: str
    output: str
    status: str
    error: str = ""
    sr: int | None = None
    duration_s: float | None = None
    n_frames: int | None = None
    seconds: float = 0.0
    input_size: int | None = None
    input_mtime_ns: int | None = None
    tuning: float | None = None
    part: str | None = None
    first_frame: int | None = None

    def row(self) -> list[str]:
        """The manifest's cells, in the order of MANIFEST_COLUMNS."""
        return [_cell(getattr(self, column)) for column in MANIFEST_COLUMNS]


def _cell(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(round(value, 6))
    return str(value)


def extract_file(job: FileJob, stop: threading.Event | None = None,
                 threads: int | None = None) -> FileOutcome | None:
    """Read, resample, transform and write one file: the whole work of one input.

    The result is ``settings.compute(*load_audio(source, sr=settings.sr))``,
    saved with :func:`numpy.save` under a temporary name and renamed when
    complete, through folders below ``out_dir`` that are never links.

    Parameters
    ----------
    job : FileJob
        The file and what to compute.
    stop : threading.Event, optional
        When set, the file is abandoned at its next step (after reading,
        after transforming) and nothing is written.
    threads : int, optional
        The engine threads each transform may use; None: as ZENTROVA_THREADS
        says, or one per core.

    Returns
    -------
    FileOutcome or None
        ``"ok"`` or ``"failed"`` with the error; None when abandoned. Any
        exception of the file's own (unreadable, empty, a parameter out of
        range for its rate, no room to write) is a failed outcome, and
        leaves no output for it, not even an earlier one.
    """
    started = time.perf_counter()
    computed = compute_file(job, stop, threads)
    if computed is None:
        return None
    outcome, matrix = computed
    try:
        if matrix is not None:
            parameters = dict(job.settings.parameters) | (
                {} if outcome.tuning is None else {"tuning": outcome.tuning})
            result = features(FEATURES[job.settings.feature], matrix, outcome.sr or 0, parameters, job.source)
            write_below(job.out_dir, job.output, lambda file: write_npy(file, result))
    except Exception as error:
        outcome = FileOutcome(job.source, outcome.output, FAILED, error=one_line(error),
                              seconds=time.perf_counter() - started, input_size=outcome.input_size,
                              input_mtime_ns=outcome.input_mtime_ns)
    if outcome.status == FAILED:
        # An earlier output no longer belongs to this input (it changed, or the settings did).
        remove_below(job.out_dir, job.output)
        return outcome
    return dataclasses.replace(outcome, seconds=time.perf_counter() - started)


def compute_file(job: FileJob, stop: threading.Event | None = None, threads: int | None = None, *,
                 output: str | None = None) -> tuple[FileOutcome, NDArray[Any] | None] | None:
    """Read, resample and transform one file, the features in the settings' dtype: its outcome (the
    ``output`` named, by default the job's output path), and its features when it succeeded; None when
    ``stop`` was set on the way. Any exception of the file's own is a failed outcome without features."""
    started = time.perf_counter()
    name = "/".join(job.output) if output is None else output
    size = mtime_ns = None

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    try:
        # Before reading: a file replaced meanwhile is then recomputed by the next run.
        status = os.stat(job.source)
        size, mtime_ns = status.st_size, status.st_mtime_ns
        y, sr = load_audio(job.source, sr=job.settings.sr)
        if y.size == 0:
            raise ValueError("the file holds no samples")
        if stopped():
            return None
        matrix, tuning = job.settings.compute(y, sr, threads)
        if stopped():
            return None
        matrix = stored(matrix, job.settings.dtype)
    except Exception as error:
        return FileOutcome(job.source, name, FAILED, error=one_line(error), seconds=time.perf_counter() - started,
                           input_size=size, input_mtime_ns=mtime_ns), None
    return FileOutcome(job.source, name, OK, sr=sr, duration_s=y.size / sr, n_frames=int(matrix.shape[-1]),
                       seconds=time.perf_counter() - started, input_size=size, input_mtime_ns=mtime_ns,
                       tuning=tuning), matrix


def failed_outcome(job: FileJob, error: BaseException, output: str | None = None) -> FileOutcome:
    """A failed outcome for a job whose work raised instead of returning one."""
    return FileOutcome(job.source, "/".join(job.output) if output is None else output, FAILED,
                       error=f"{type(error).__name__}: {one_line(error)}")
