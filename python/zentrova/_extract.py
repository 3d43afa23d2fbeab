"""Features of a whole corpus: :func:`extract`, its per-file work
:func:`extract_file`, the manifest and the settings file of an output folder.

A file's whole work, reading, resampling, transforming and writing its
``.npy``, is :func:`extract_file` on a :class:`FileJob`: plain data in, a
:class:`FileOutcome` out, no state shared with the caller. :func:`extract`
plans the jobs (which files, which are already done), runs them on a thread
pool, and records each outcome in the manifest as it arrives.
"""

import contextlib
import csv
import itertools
import json
import math
import numbers
import os
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

import numpy as np
from numpy.typing import NDArray

from zentrova._audio import RESAMPLE_QUALITY, load_audio
from zentrova._corpus import MANIFEST_NAME, SETTINGS_NAME, Source, audio_extensions, find_sources
from zentrova._extras import MissingExtraError, require_extra
from zentrova._files import remove_below, remove_temporaries, stat_below, write_atomically, write_below
from zentrova._transform import chroma, cqt, cqt_magnitude

if TYPE_CHECKING:
    import distributed

#: The features a run can extract, by name, and the package function of each.
FEATURES: dict[str, Callable[..., NDArray[Any]]] = {"chroma": chroma, "cqt": cqt_magnitude, "cqt_complex": cqt}

OK, FAILED, SKIPPED = "ok", "failed", "skipped"
MANIFEST_COLUMNS = ("input", "output", "status", "error", "sr", "duration_s", "n_frames", "seconds")
#: The variable bounding each engine call's threads (read by _zentrova on every call).
ENGINE_THREADS = "ZENTROVA_THREADS"
# A file's outcome is taken as soon as it arrives, but the loop also wakes this
# often, so that Ctrl-C is seen at once even where a wait would not be interrupted.
_POLL_SECONDS = 0.25
# Files queued on the pool beyond those running: enough that no thread waits
# for the main thread between two files, few enough that Ctrl-C has little to cancel.
_QUEUED_PER_WORKER = 1


def feature_defaults(feature: str) -> dict[str, Any]:
    """Every parameter of a feature's package function (all keyword-only), with its default."""
    return dict(FEATURES[feature].__kwdefaults__ or {})


@dataclass(frozen=True)
class Settings:
    """What a run computes: the same for every file, recorded in ``extraction.json``.

    Attributes
    ----------
    feature : str
        ``"chroma"``, ``"cqt"`` (magnitudes) or ``"cqt_complex"``.
    sr : int or None
        The rate every file is resampled to, or None to keep each file's own.
    parameters : dict
        Every parameter of the feature's function, defaults filled in.
    """

    feature: str
    sr: int | None
    parameters: Mapping[str, int | float | None]

    def compute(self, y: NDArray[np.float32], sr: int) -> NDArray[Any]:
        """The feature of one signal: the package function with these parameters."""
        return FEATURES[self.feature](y, sr, **self.parameters)

    def record(self) -> dict[str, Any]:
        """The settings as written to ``extraction.json``; the first four keys must match to resume."""
        from zentrova import __version__

        return {
            "feature": self.feature,
            "sr": self.sr,
            "parameters": dict(self.parameters),
            "zentrova": __version__,
            "resampling": None if self.sr is None else f"soxr, quality {RESAMPLE_QUALITY}",
            "dtype": "complex64" if self.feature == "cqt_complex" else "float32",
            "shape": "(rows, frames): pitch classes or bins by frames",
        }


# What the engine's refusal of bins past the Nyquist frequency says.
_NYQUIST_REFUSAL = "carries frequencies up to"


def make_settings(feature: str, sr: int | None, parameters: Mapping[str, Any]) -> Settings:
    """Settings checked as far as they can be before any file is read.

    Raises
    ------
    ValueError
        An unknown feature, an ``sr`` that is not a positive integer, or a
        parameter out of range (the package function's own message).
    TypeError
        A parameter the feature's function does not have, or of a wrong type.
    """
    if feature not in FEATURES:
        raise ValueError(f"feature must be one of {', '.join(map(repr, FEATURES))}; got {feature!r}")
    defaults = feature_defaults(feature)
    unknown = sorted(set(parameters) - set(defaults))
    if unknown:
        raise TypeError(f"feature {feature!r} has no parameter {unknown[0]!r}; its parameters are "
                        f"{', '.join(defaults)}")
    if sr is not None and (isinstance(sr, bool) or not isinstance(sr, numbers.Integral) or sr <= 0):
        raise ValueError(f"sr must be None or a positive integer number of Hz, got {sr!r}")
    chosen = {**defaults, **parameters}
    # An empty signal checks every parameter as a file's call will; what
    # depends on the rate can only be checked here when the rate is known:
    # without one, bins past the probe rate's Nyquist frequency are each
    # file's to refuse.
    try:
        FEATURES[feature](np.zeros(0, np.float32), 1 if sr is None else int(sr), **chosen)
    except ValueError as error:
        if sr is not None or _NYQUIST_REFUSAL not in str(error):
            raise
    plain = {name: value if value is None else int(value) if isinstance(value, numbers.Integral) else float(value)
             for name, value in chosen.items()}
    return Settings(feature, None if sr is None else int(sr), plain)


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
    """

    input: str
    output: str
    status: str
    error: str = ""
    sr: int | None = None
    duration_s: float | None = None
    n_frames: int | None = None
    seconds: float = 0.0

    def row(self) -> list[str]:
        """The manifest's cells, in the order of MANIFEST_COLUMNS."""
        return [_cell(getattr(self, column)) for column in MANIFEST_COLUMNS]


def _cell(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return repr(round(value, 6))
    return str(value)


def extract_file(job: FileJob, stop: threading.Event | None = None) -> FileOutcome | None:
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

    Returns
    -------
    FileOutcome or None
        ``"ok"`` or ``"failed"`` with the error; None when abandoned. Any
        exception of the file's own (unreadable, empty, a parameter out of
        range for its rate, no room to write) is a failed outcome, and
        leaves no output for it, not even an earlier one.
    """
    started = time.perf_counter()
    output = "/".join(job.output)

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    try:
        y, sr = load_audio(job.source, sr=job.settings.sr)
        if y.size == 0:
            raise ValueError("the file holds no samples")
        if stopped():
            return None
        features = job.settings.compute(y, sr)
        if stopped():
            return None
        write_below(job.out_dir, job.output, lambda file: np.save(file, features, allow_pickle=False))
    except Exception as error:
        # An earlier output no longer belongs to this input (it changed, or the settings did).
        remove_below(job.out_dir, job.output)
        return FileOutcome(job.source, output, FAILED, error=one_line(error),
                           seconds=time.perf_counter() - started)
    return FileOutcome(job.source, output, OK, sr=sr, duration_s=y.size / sr, n_frames=int(features.shape[-1]),
                       seconds=time.perf_counter() - started)


def one_line(error: BaseException) -> str:
    """An error's message on one line (its type's name when it has none), as runs and commands report it."""
    return " ".join(str(error).split()) or type(error).__name__


@dataclass(frozen=True)
class ExtractSummary:
    """What a run of :func:`extract` did.

    Attributes
    ----------
    done : int
        Files computed and written now.
    skipped : int
        Files whose output was already complete.
    failed : int
        Files that could not be read, transformed or written (see the manifest).
    audio_seconds : float
        Seconds of audio of the files computed now.
    wall_seconds : float
        Time the run took.
    manifest : pathlib.Path
        The manifest, ``OUT_DIR/manifest.csv``.
    """

    done: int
    skipped: int
    failed: int
    audio_seconds: float
    wall_seconds: float
    manifest: Path

    @property
    def total(self) -> int:
        """Every input file of the run (done, skipped or failed)."""
        return self.done + self.skipped + self.failed

    def __str__(self) -> str:
        text = f"{self.total} file{'s' * (self.total != 1)}"
        if self.skipped:
            text += f" ({self.skipped} already done)"
        if self.done:
            speed = self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else math.inf
            text += (f", {_audio_amount(self.audio_seconds)} of audio in {_wall_time(self.wall_seconds)}"
                     f" ({speed:.0f}x real time)")
        else:
            text += f", none computed, in {_wall_time(self.wall_seconds)}"
        if self.failed:
            text += f"; {self.failed} failed, see {self.manifest}"
        return text


def _audio_amount(seconds: float) -> str:
    if seconds >= 3600:
        return f"{seconds / 3600:.1f} h"
    if seconds >= 60:
        return f"{seconds / 60:.1f} min"
    return f"{seconds:.1f} s"


def _wall_time(seconds: float) -> str:
    if seconds < 1:
        return f"{seconds * 1000:.0f} ms"
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, rest = divmod(round(seconds), 60)
    if minutes < 60:
        return f"{minutes} min {rest} s"
    return f"{minutes // 60} h {minutes % 60} min"


class ExtractionInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped a run; what was finished is kept and in the manifest.

    Attributes
    ----------
    summary : ExtractSummary
        What the run did before it stopped.
    """

    def __init__(self, summary: ExtractSummary) -> None:
        super().__init__(f"interrupted with {summary.done + summary.skipped} of the files done")
        self.summary = summary


class SettingsMismatchError(ValueError):
    """The output folder holds features made with other settings.

    Attributes
    ----------
    out_dir : str
        The folder.
    differences : str
        What differs, e.g. ``"hop_length 512 there, 256 here"``.
    """

    def __init__(self, out_dir: str, differences: str) -> None:
        super().__init__(f"{out_dir} holds features made with other settings ({differences}); pass overwrite=True "
                         "to replace them, or choose another output folder")
        self.out_dir = out_dir
        self.differences = differences


class OutputFolderBusyError(RuntimeError):
    """Another run is writing to the same output folder."""


class ClusterError(RuntimeError):
    """A Dask cluster cannot run the extraction: unreachable, lost during the run, or not sharing the files."""


# Running the jobs -----------------------------------------------------------------------------------------------

#: Runs the jobs and hands each outcome to the callback as it arrives, in the
#: caller's thread. On KeyboardInterrupt it stops starting jobs, hands over
#: those that still finish, and raises again.
Runner = Callable[[Sequence[FileJob], Callable[[FileOutcome], None]], None]


def run_windowed(
    jobs: Sequence[FileJob],
    record: Callable[[FileOutcome], None],
    submit: Callable[[FileJob], "Future[FileOutcome | None]"],
    *,
    window: Callable[[], int],
    failure: Callable[[FileJob, Exception], FileOutcome | None],
    wind_down: Callable[[Mapping["Future[FileOutcome | None]", FileJob]], None],
) -> None:
    """Submit the jobs, at most ``window()`` in flight, and record each outcome as it completes.

    ``failure`` turns a job whose future raised into its outcome (None to
    record nothing), or raises to end the run. On any exception, Ctrl-C
    included, the futures not yet started are cancelled and ``wind_down``
    gets those still in flight before the exception goes on.
    """
    pending = iter(jobs)
    running: dict[Future[FileOutcome | None], FileJob] = {}
    try:
        while True:
            for job in itertools.islice(pending, max(0, window() - len(running))):
                running[submit(job)] = job
            if not running:
                return
            finished, _ = wait(running, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            for future in finished:
                _hand_over(future, running.pop(future), record, failure)
    except BaseException:
        for future in running:
            future.cancel()
        wind_down(running)
        raise


def _hand_over(future: "Future[FileOutcome | None]", job: FileJob, record: Callable[[FileOutcome], None],
               failure: Callable[[FileJob, Exception], FileOutcome | None]) -> None:
    try:
        outcome = future.result()
    except Exception as error:
        outcome = failure(job, error)
    if outcome is not None:
        record(outcome)


def failed_outcome(job: FileJob, error: BaseException) -> FileOutcome:
    """A failed outcome for a job whose work raised instead of returning one."""
    return FileOutcome(job.source, "/".join(job.output), FAILED, error=f"{type(error).__name__}: {one_line(error)}")


def thread_runner(workers: int) -> Runner:
    """Jobs on a pool of ``workers`` threads (reading, resampling and the
    transform release the interpreter lock), a bounded window of them queued."""

    def run(jobs: Sequence[FileJob], record: Callable[[FileOutcome], None]) -> None:
        stop = threading.Event()

        def wind_down(running: Mapping[Future[FileOutcome | None], FileJob]) -> None:
            # Files under way stop at their next step; those that get written are still recorded.
            stop.set()
            for future, job in running.items():
                if not future.cancelled():
                    _hand_over(future, job, record, failed_outcome)

        with ThreadPoolExecutor(workers, thread_name_prefix="zentrova-batch") as pool:
            run_windowed(jobs, record, lambda job: pool.submit(extract_file, job, stop),
                         window=lambda: workers * (1 + _QUEUED_PER_WORKER), failure=failed_outcome,
                         wind_down=wind_down)

    return run


@contextlib.contextmanager
def bounded_engine_threads(count: int) -> Iterator[None]:
    """ZENTROVA_THREADS set to count for the duration, unless the user set it.

    The variable is process-wide: other calls of the engine made by other
    threads meanwhile are bounded by it too.
    """
    if ENGINE_THREADS in os.environ:
        yield
        return
    os.environ[ENGINE_THREADS] = str(count)
    try:
        yield
    finally:
        os.environ.pop(ENGINE_THREADS, None)


def cores() -> int:
    """The cores this process may run on."""
    return os.process_cpu_count() or 1


def engine_threads_beside(files_at_once: int) -> int:
    """Engine threads per transform while this many files run at once on this machine's cores."""
    return max(1, cores() // max(1, files_at_once))


# The output folder ----------------------------------------------------------------------------------------------


@contextlib.contextmanager
def _locked(root: str) -> Iterator[None]:
    """The output folder held by this run alone (an advisory lock, released by the system when the process ends)."""
    try:
        import fcntl
    except ImportError:  # no advisory locks here: concurrent runs are the user's to avoid
        yield
        return
    descriptor = os.open(root, os.O_RDONLY)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise OutputFolderBusyError(f"{root} is being written by another extraction; wait for it to end") from None
        yield
    finally:
        os.close(descriptor)


def _recorded_settings(root: str) -> dict[str, Any] | None:
    path = os.path.join(root, SETTINGS_NAME)
    try:
        with open(path, encoding="utf-8") as file:
            recorded = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise SettingsMismatchError(root, f"{SETTINGS_NAME} cannot be read: {one_line(error)}") from error
    if not isinstance(recorded, dict):
        raise SettingsMismatchError(root, f"{SETTINGS_NAME} is not a settings record")
    return recorded


def _differences(recorded: Mapping[str, Any], wanted: Mapping[str, Any]) -> list[str]:
    there, here = dict(recorded), dict(wanted)
    differences = [f"{key} {there.get(key)} there, {here[key]} here" for key in ("feature", "sr", "zentrova")
                   if there.get(key) != here[key]]
    if not differences:
        old, new = there.get("parameters") or {}, here["parameters"]
        differences = [f"{name} {old.get(name)} there, {new.get(name)} here"
                       for name in sorted(set(old) | set(new)) if old.get(name) != new.get(name)]
    return differences


def _previous_rows(root: str, settings: Settings, overwrite: bool) -> dict[str, dict[str, str]]:
    """The rows of an earlier run whose outputs may be kept, by input; raises if its settings differ."""
    recorded = _recorded_settings(root)
    if recorded is None:
        return {}
    differences = _differences(recorded, json.loads(json.dumps(settings.record())))
    if differences and not overwrite:
        raise SettingsMismatchError(root, "; ".join(differences))
    if overwrite:
        return {}
    rows: dict[str, dict[str, str]] = {}
    try:
        with open(os.path.join(root, MANIFEST_NAME), encoding="utf-8", errors="surrogateescape", newline="") as file:
            for row in csv.DictReader(file):
                # A run killed while appending may leave its last line cut short.
                if all(isinstance(row.get(column), str) for column in MANIFEST_COLUMNS):
                    rows[row["input"]] = row
    except (OSError, csv.Error):
        pass
    return rows


def _kept(row: Mapping[str, str] | None, source: Source, root: str) -> FileOutcome | None:
    """The source's earlier outcome, skipped, if its output is complete and newer than the input."""
    if row is None or row["status"] not in (OK, SKIPPED) or row["output"] != source.output_name:
        return None
    output = stat_below(root, source.output)
    try:
        if output is None or output.st_mtime_ns < os.stat(source.path).st_mtime_ns:
            return None
        return FileOutcome(source.path, source.output_name, SKIPPED, sr=int(row["sr"]),
                           duration_s=float(row["duration_s"]), n_frames=int(row["n_frames"]))
    except (OSError, ValueError):
        return None


class _Manifest:
    """manifest.csv: rewritten whole at the start and the end, one row appended
    (and flushed) per outcome in between, so that a killed run leaves the rows
    of what it finished."""

    def __init__(self, root: str, rows: Iterable[FileOutcome]) -> None:
        self.path = os.path.join(root, MANIFEST_NAME)
        self._rewrite(rows)
        self._file: TextIO = open(self.path, "a", encoding="utf-8", errors="surrogateescape", newline="")
        self._writer = csv.writer(self._file)

    def _rewrite(self, rows: Iterable[FileOutcome]) -> None:
        def write(binary: Any) -> None:
            with open(binary.fileno(), "w", encoding="utf-8", errors="surrogateescape", newline="",
                      closefd=False) as text:
                writer = csv.writer(text)
                writer.writerow(MANIFEST_COLUMNS)
                writer.writerows(row.row() for row in rows)

        write_atomically(self.path, write)

    def append(self, outcome: FileOutcome) -> None:
        self._writer.writerow(outcome.row())
        self._file.flush()

    def finish(self, rows: Iterable[FileOutcome]) -> None:
        """The final manifest: every row in input order."""
        self._file.close()
        self._rewrite(sorted(rows, key=lambda row: row.input))

    def close(self) -> None:
        self._file.close()


# Progress -------------------------------------------------------------------------------------------------------


class _Tally:
    """Counts, and the progress bar (tqdm on stderr) when one is shown."""

    def __init__(self, total: int, show_bar: bool, started: float) -> None:
        self.started = started
        self.counts = {OK: 0, SKIPPED: 0, FAILED: 0}
        self.audio_seconds = 0.0
        self._bar = _progress_bar(total) if show_bar and total else None

    def add(self, outcome: FileOutcome, *, counted_by_bar: bool) -> None:
        self.counts[outcome.status] += 1
        if outcome.status == OK and outcome.duration_s is not None:
            self.audio_seconds += outcome.duration_s
        if self._bar is not None and counted_by_bar:
            elapsed = time.perf_counter() - self.started
            speed = self.audio_seconds / elapsed if elapsed > 0 else 0.0
            failed = f", {self.counts[FAILED]} failed" if self.counts[FAILED] else ""
            self._bar.set_postfix_str(f"{_audio_amount(self.audio_seconds)} of audio, {speed:.0f}x real time{failed}",
                                      refresh=False)
            self._bar.update(1)

    def summary(self, manifest: str) -> ExtractSummary:
        return ExtractSummary(self.counts[OK], self.counts[SKIPPED], self.counts[FAILED], self.audio_seconds,
                              time.perf_counter() - self.started, Path(manifest))

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def _progress_bar(total: int) -> Any:
    if not (sys.stderr and sys.stderr.isatty()):
        return None
    try:
        tqdm = require_extra("tqdm", "the progress bar")
    except MissingExtraError as error:
        # Only a convenience: the run goes on without it.
        print(f"zentrova: no progress bar: {error}", file=sys.stderr)
        return None
    return tqdm.tqdm(total=total, file=sys.stderr, unit="file", dynamic_ncols=True, smoothing=0.1,
                     postfix="0 s of audio",
                     bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt} files [{elapsed}<{remaining}{postfix}]")


# The run --------------------------------------------------------------------------------------------------------


def extract(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    feature: str = "chroma",
    sr: int | None = None,
    jobs: int | None = None,
    progress: bool = True,
    overwrite: bool = False,
    scheduler: "str | distributed.Client | None" = None,
    **feature_params: Any,
) -> ExtractSummary:
    """Extract the features of every audio file of a corpus into a folder of ``.npy`` files.

    Each input file gives ``out_dir/<its path>.npy`` holding exactly
    ``FUNCTION(*load_audio(file, sr=sr), **feature_params)``, where FUNCTION
    is :func:`chroma`, :func:`cqt_magnitude` or :func:`cqt` for the feature
    ``"chroma"``, ``"cqt"`` or ``"cqt_complex"``. ``out_dir/manifest.csv``
    gets one row per input (see :class:`FileOutcome`) and
    ``out_dir/extraction.json`` the settings. A file that cannot be read or
    transformed is recorded as failed and the run goes on. Running again
    skips the files whose output is complete and newer than the file.

    Parameters
    ----------
    inputs : path or iterable of paths
        Audio files, and folders walked recursively for the audio formats
        that can be read (names starting with a dot left out, links
        followed, each folder once). Files are processed in the order of
        their absolute paths.
    out_dir : path
        The output folder, made if missing. A file found in an input folder
        keeps its path relative to that folder, a file given itself keeps
        its name; ``.npy`` is appended (``a/song.flac`` -> ``a/song.flac.npy``).
        Outputs whose names would meet (also by case alone) get a short hash
        of their input's path before ``.npy``.
    feature : {"chroma", "cqt", "cqt_complex"}, default "chroma"
        Chromagrams, CQT magnitudes, or the complex CQT.
    sr : int or None, default None
        None keeps each file's own rate; a rate in Hz resamples every file to
        it first (soxr, high quality; see :func:`load_audio`), so that the
        corpus has one frame rate and one frequency grid.
    jobs : int or None, default None
        Files in flight at once, on a thread pool; None: the number of cores.
        Not with ``scheduler``, where the cluster's workers decide.
    progress : bool, default True
        Show a progress bar (tqdm) on stderr when stderr is a terminal.
    overwrite : bool, default False
        Recompute every file, even those already done, and replace the
        features of an ``out_dir`` made with other settings. Without it such
        an ``out_dir`` is refused.
    scheduler : str, distributed.Client or None, default None
        Run on a Dask cluster instead of this process's threads: a
        scheduler's address (``"tcp://host:8786"``), a client of one, or
        ``"local"`` / ``"local:N"`` for a LocalCluster of N worker processes
        (default: one per core) on this machine, started and closed by the
        call. One task per file, at most a few per worker thread in flight;
        the workers read the inputs and write the outputs themselves, so
        they must see the same files at the same paths (a probe task checks
        that first). The manifest, progress and summary are the client's.
        Needs ``pip install 'zentrova[dask]'``; without a scheduler Dask is
        not imported.
    **feature_params
        The feature function's parameters (``hop_length``, ``fmin``,
        ``n_bins``, ``bins_per_octave``, ``n_octaves``, ``n_chroma``), with
        its defaults.

    Returns
    -------
    ExtractSummary
        Counts of files done, skipped and failed, seconds of audio, wall time.

    Raises
    ------
    ValueError, TypeError
        An unknown feature or parameter, or a parameter out of range.
    SettingsMismatchError (a ValueError)
        ``out_dir`` holds features of other settings and ``overwrite`` is false.
    OutputFolderBusyError (a RuntimeError)
        Another run is writing to ``out_dir``.
    MissingExtraError (an ImportError)
        soundfile, soxr when ``sr`` is given, or Dask when ``scheduler`` is
        given, is not installed.
    ClusterError (a RuntimeError)
        The scheduler cannot be reached or was lost during the run, or its
        workers cannot read the inputs or write to ``out_dir``.
    ExtractionInterrupted (a KeyboardInterrupt)
        Ctrl-C: no new file was started, files under way were finished or
        abandoned, the manifest lists what was finished; run again to resume.

    Notes
    -----
    While the run lasts, ``ZENTROVA_THREADS`` is set so that each transform
    uses ``cores // jobs`` engine threads (one when every core has a file),
    unless it is set already. It is read by every engine call of the
    process, so other threads calling the package meanwhile are bounded too.
    """
    started = time.perf_counter()
    settings = make_settings(feature, sr, feature_params)
    if scheduler is not None:
        if jobs is not None:
            raise ValueError("jobs applies to a run on this machine's threads; with a scheduler the cluster's "
                             "workers set how many files are in flight")
        require_extra("distributed", "running on a Dask cluster (scheduler=...)")
        from zentrova._worker_server import names_local_cluster, start_worker_server

        if names_local_cluster(scheduler):
            # Before Dask is imported here, so that the workers' imports overlap the client's.
            start_worker_server()
        from zentrova._distributed import dask_runner

        # Connected before the output folder is touched: an unreachable scheduler changes nothing.
        with dask_runner(scheduler) as runner:
            return run_extraction(inputs, out_dir, settings, runner, engine_threads=None, progress=progress,
                                  overwrite=overwrite, started=started)
    workers = cores() if jobs is None else jobs
    if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 1:
        raise ValueError(f"jobs must be None or a positive integer, got {jobs!r}")
    return run_extraction(inputs, out_dir, settings, thread_runner(int(workers)),
                          engine_threads=engine_threads_beside(int(workers)), progress=progress, overwrite=overwrite,
                          started=started)


def run_extraction(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    settings: Settings,
    runner: Runner,
    *,
    engine_threads: int | None,
    progress: bool,
    overwrite: bool,
    started: float,
) -> ExtractSummary:
    """The run of :func:`extract` with its jobs run by ``runner``.

    ``engine_threads`` is the value of ZENTROVA_THREADS for the run, in this
    process; None leaves the variable alone (the jobs run elsewhere).
    ``started`` is the run's start on the clock of :func:`time.perf_counter`.
    """
    audio_extensions()  # soundfile is needed to read anything: say so before any work
    if settings.sr is not None:
        require_extra("soxr", "resampling audio (sr=...)")
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    root = os.path.realpath(os.fspath(out_dir))
    os.makedirs(root, exist_ok=True)
    with _locked(root):
        previous = _previous_rows(root, settings, overwrite)
        sources = find_sources(inputs)
        remove_temporaries(root)
        write_atomically(os.path.join(root, SETTINGS_NAME),
                         lambda file: file.write(json.dumps(settings.record(), indent=2).encode() + b"\n"))
        rows: dict[str, FileOutcome] = {}
        jobs: list[FileJob] = []
        for source in sources:
            if source.problem:
                rows[source.path] = FileOutcome(source.path, "", FAILED, error=source.problem)
            elif (kept := _kept(previous.get(source.path), source, root)) is not None:
                rows[source.path] = kept
            else:
                jobs.append(FileJob(source.path, source.output, root, settings))
        tally = _Tally(len(jobs), progress, started)
        for outcome in rows.values():
            tally.add(outcome, counted_by_bar=False)
        manifest = _Manifest(root, rows.values())

        def record(outcome: FileOutcome) -> None:
            rows[outcome.input] = outcome
            manifest.append(outcome)
            tally.add(outcome, counted_by_bar=True)

        with contextlib.ExitStack() as stack:
            stack.callback(manifest.close)
            stack.callback(tally.close)
            if engine_threads is not None:
                stack.enter_context(bounded_engine_threads(engine_threads))
            try:
                runner(jobs, record)
            except KeyboardInterrupt:
                raise ExtractionInterrupted(tally.summary(manifest.path)) from None
            finally:
                # Whatever ended the run, the manifest lists what finished, in order.
                tally.close()
                manifest.finish(rows.values())
    return tally.summary(manifest.path)
