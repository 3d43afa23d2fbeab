"""Features of a whole corpus: :func:`extract`, on top of the batch's layers.

The layers, each importing only those below it: the per-file job
(zentrova._corpus.job: settings, job, outcome, :func:`~zentrova._corpus.job.extract_file`);
the runners of the jobs (zentrova._corpus.runners: this process's threads;
zentrova._corpus.distributed: a Dask cluster, imported only when a scheduler is asked
for); the output folder (zentrova._corpus.output_folder: its lock, the recorded
settings, the manifest, resuming). :func:`extract` checks the settings,
chooses a runner, plans the jobs (which files, which are already done), runs
them and records each outcome in the manifest as it arrives, with the
progress bar and the summary.
"""

import contextlib
import math
import numbers
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from zentrova._corpus.sources import Source, audio_extensions, find_sources
from zentrova._extras import MissingExtraError, require_extra
from zentrova._corpus.job import FAILED, OK, SKIPPED, FileJob, FileOutcome, Settings, make_settings
from zentrova._corpus.output_folder import Manifest, kept, locked, prepare, previous_rows, without_identity
from zentrova._corpus.runners import Job, Runner, thread_runner
from zentrova._corpus.store import (
    committed_entries,
    is_store,
    kept_entry,
    part_jobs,
    prepare_store,
    store_name,
    sweep_staging,
    write_index,
)
from zentrova._corpus.threads import cores

if TYPE_CHECKING:
    import distributed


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
    unverified : int
        Files done again, not skipped, because the earlier run's manifest
        (of an older version) did not record their size and time.
    """

    done: int
    skipped: int
    failed: int
    audio_seconds: float
    wall_seconds: float
    manifest: Path
    unverified: int = 0

    @property
    def total(self) -> int:
        """Every input file of the run (done, skipped or failed)."""
        return self.done + self.skipped + self.failed

    def __str__(self) -> str:
        text = f"{self.total} file{'s' * (self.total != 1)}"
        if self.skipped:
            text += f" ({self.skipped} already done)"
        if self.unverified:
            text += (f" ({self.unverified} done again: the earlier manifest did not record {_which(self.unverified)}"
                     " size and time)")
        if self.done:
            speed = self.audio_seconds / self.wall_seconds if self.wall_seconds > 0 else math.inf
            text += (f", {_audio_amount(self.audio_seconds)} of audio in {_wall_time(self.wall_seconds)}"
                     f" ({speed:.0f}x real time)")
        else:
            text += f", none computed, in {_wall_time(self.wall_seconds)}"
        if self.failed:
            text += f"; {self.failed} failed, see {self.manifest}"
        return text


def _which(count: int) -> str:
    return "their" if count != 1 else "its"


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


#: The forms of a run's output: a folder of .npy files, or one Zarr store.
FORMATS = ("npy", "zarr")
# The writers a cluster is planned for (its part jobs are planned before it is asked).
_CLUSTER_WRITERS = 16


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


# Progress -------------------------------------------------------------------------------------------------------


class _Tally:
    """Counts, and the progress bar (tqdm on stderr) when one is shown."""

    def __init__(self, total: int, show_bar: bool, started: float) -> None:
        self.started = started
        self.counts = {OK: 0, SKIPPED: 0, FAILED: 0}
        self.audio_seconds = 0.0
        self.unverified = 0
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
                              time.perf_counter() - self.started, Path(manifest), self.unverified)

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
    format: str | None = None,
    dtype: str = "float32",
    **feature_params: Any,
) -> ExtractSummary:
    """Extract the features of every audio file of a corpus into a folder of ``.npy`` files, or a Zarr store.

    Each input file gives ``out_dir/<its path>.npy`` holding exactly
    ``FUNCTION(*load_audio(file, sr=sr), **feature_params)``, where FUNCTION
    is :func:`chroma`, :func:`chroma_cens`, :func:`cqt_magnitude`,
    :func:`cqt`, ``vqt(..., output="magnitude")`` or :func:`vqt` for the
    feature ``"chroma"``, ``"chroma_cens"``, ``"cqt"``, ``"cqt_complex"``,
    ``"vqt"`` or ``"vqt_complex"``. ``out_dir/manifest.csv``
    gets one row per input (see :class:`FileOutcome`) and
    ``out_dir/extraction.json`` the settings. A file that cannot be read or
    transformed is recorded as failed and the run goes on. Running again
    skips the files whose output is complete and whose size and
    modification time are those recorded in the manifest when it was made.

    Parameters
    ----------
    inputs : path or iterable of paths
        Audio files, and folders walked recursively for the audio formats
        that can be read (names starting with a dot left out, links
        followed, each folder once); an empty path names no file. Files are processed in the order of
        their absolute paths.
    out_dir : path
        The output folder, made if missing (``"."`` for the current folder:
        an empty path is refused). A file found in an input folder
        keeps its path relative to that folder, a file given itself keeps
        its name; ``.npy`` is appended (``a/song.flac`` -> ``a/song.flac.npy``).
        Outputs whose names would meet (also by case alone), or be too long
        for a file system, get a short hash of their input's path before
        ``.npy`` (a long name cut short to fit).
    feature : {"chroma", "chroma_cens", "cqt", "cqt_complex", "vqt", "vqt_complex"}, default "chroma"
        Chromagrams, CENS chromagrams, CQT magnitudes, the complex CQT, or
        the variable-Q transform's magnitudes or complex values.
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
        features of an ``out_dir`` made with other settings: the outputs its
        manifest lists are removed first, those of inputs not given again
        too. Without it such an ``out_dir`` is refused.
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
    format : {"npy", "zarr"} or None, default None
        ``"zarr"``: one Zarr v3 store in ``out_dir`` instead of a ``.npy`` per
        input (the features of many inputs concatenated along the frame axis
        into parts, committed whole, with an index; read it back with
        :func:`open_features`). None: ``"zarr"`` when ``out_dir`` ends in
        ``.zarr``, ``"npy"`` otherwise. Needs ``pip install 'zentrova[store]'``.
    dtype : {"float32", "float16"}, default "float32"
        The stored values' precision (complex features stay complex64). An
        input with a value past float16's range (65504) is a failed row
        naming its largest value: no infinity is ever stored.
    **feature_params
        The feature function's parameters (``hop_length``, ``fmin``,
        ``n_bins``, ``bins_per_octave``, ``n_octaves``, ``n_chroma``,
        ``tuning``, ``filter_scale``, ``gamma``, ``win_len_smooth``), with
        its defaults. ``tuning="estimate"`` uses each file's own
        :func:`estimate_tuning` on the feature's ``bins_per_octave`` and
        records it in the manifest's ``tuning`` column.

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
        soundfile, soxr when ``sr`` is given, Dask when ``scheduler`` is
        given, or zarr for a store, is not installed.
    ClusterError (a RuntimeError)
        The scheduler cannot be reached or was lost during the run, or its
        workers cannot read the inputs or write to ``out_dir``.
    ExtractionInterrupted (a KeyboardInterrupt)
        Ctrl-C: no new file was started, files under way were finished or
        abandoned, the manifest lists what was finished; run again to resume.

    Notes
    -----
    Each transform of a local run uses ``cores // jobs`` engine threads (one
    when every core has a file), and each of a cluster's, its worker
    machine's cores divided by the worker's threads; a ``ZENTROVA_THREADS``
    the user set is kept. The count is passed to each call: the run changes
    no process-wide setting, so other threads calling the package meanwhile
    keep their own.
    """
    started = time.perf_counter()
    settings = make_settings(feature, sr, feature_params, dtype)
    if not os.fspath(out_dir):
        # An unset variable in a script: the current folder is ".".
        raise ValueError("the output folder is an empty path; give '.' for the current folder")
    if format not in (None, *FORMATS):
        raise ValueError(f"format must be None or one of {', '.join(map(repr, FORMATS))}; got {format!r}")
    in_store = format == "zarr" or (format is None and is_store(os.fspath(out_dir)))
    if in_store:
        require_extra("zarr", "writing a feature store")
    # Part jobs are planned before the runner says how many writers it has: a cluster is taken to have
    # more writers than a machine's cores.
    writers = (cores() if jobs is None else jobs) if scheduler is None else _CLUSTER_WRITERS
    with _runner(scheduler, jobs) as runner:
        return _run(inputs, out_dir, settings, runner, progress=progress, overwrite=overwrite, started=started,
                    writers=writers if in_store else None)


@contextlib.contextmanager
def _runner(scheduler: "str | distributed.Client | None", jobs: int | None) -> Iterator[Runner]:
    """The runner :func:`extract` asks for: this process's threads, or a Dask cluster connected (or started)
    for the duration, before the output folder is touched (an unreachable scheduler changes nothing)."""
    if scheduler is None:
        workers = cores() if jobs is None else jobs
        if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 1:
            raise ValueError(f"jobs must be None or a positive integer, got {jobs!r}")
        yield thread_runner(int(workers))
        return
    if jobs is not None:
        raise ValueError("jobs applies to a run on this machine's threads; with a scheduler the cluster's "
                         "workers set how many files are in flight")
    require_extra("distributed", "running on a Dask cluster (scheduler=...)")
    from zentrova._corpus.worker_server import names_local_cluster, start_worker_server

    if names_local_cluster(scheduler):
        # Before Dask is imported here, so that the workers' imports overlap the client's.
        start_worker_server()
    from zentrova._corpus.distributed import dask_runner

    with dask_runner(scheduler) as runner:
        yield runner


def _run(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    settings: Settings,
    runner: Runner,
    *,
    progress: bool,
    overwrite: bool,
    started: float,
    writers: int | None = None,
) -> ExtractSummary:
    """The run of :func:`extract` in its output folder, held for the duration, the jobs run by ``runner``.

    ``started`` is the run's start on the clock of :func:`time.perf_counter`; ``writers`` is None for a
    folder of .npy files, and for a store the number of part jobs that run at once.
    """
    audio_extensions()  # soundfile is needed to read anything: say so before any work
    if settings.sr is not None:
        require_extra("soxr", "resampling audio (sr=...)")
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    root = os.path.realpath(os.fspath(out_dir))
    os.makedirs(root, exist_ok=True)
    with locked(root):
        previous = previous_rows(root, settings, overwrite)
        sources = find_sources(inputs)
        prepare(root, settings)
        if writers is not None:
            return _run_store(sources, root, settings, runner, writers, progress=progress, overwrite=overwrite,
                              started=started)
        rows, jobs = _plan(sources, previous, root, settings)
        tally = _Tally(len(jobs), progress, started)
        tally.unverified = sum(without_identity(previous.get(job.source)) for job in jobs)
        return _run_jobs(jobs, rows, root, runner, tally)


def _run_store(sources: Iterable[Source], root: str, settings: Settings, runner: Runner, writers: int, *,
               progress: bool, overwrite: bool, started: float) -> ExtractSummary:
    """The run into a store: the inputs in committed parts kept (unless ``overwrite``), the others in part
    jobs, and the index of every input placed written at the end, however the run ends."""
    prepare_store(root, clear=overwrite)
    entries, number = committed_entries(root)
    rows: dict[str, FileOutcome] = {}
    files: list[FileJob] = []
    for source in sources:
        if source.problem:
            rows[source.path] = FileOutcome(source.path, "", FAILED, error=source.problem)
        elif (earlier := kept_entry(entries.get(store_name(source.output)), source.path)) is not None:
            rows[source.path] = earlier
        else:
            files.append(FileJob(source.path, source.output, root, settings))
    tally = _Tally(len(files), progress, started)
    try:
        summary = _run_jobs(part_jobs(files, number, writers), rows, root, runner, tally)
    finally:
        write_index(root, rows.values())
    # Every part job has returned: what is still staged is a writer's that died (an interrupted run leaves it
    # to the next run, which sweeps before any writer starts).
    sweep_staging(root)
    return summary


def _plan(sources: Iterable[Source], previous: dict[str, dict[str, str]], root: str,
          settings: Settings) -> tuple[dict[str, FileOutcome], list[FileJob]]:
    """The rows known before any work (files that cannot be read, files kept from an earlier run), and the
    jobs of the others."""
    rows: dict[str, FileOutcome] = {}
    jobs: list[FileJob] = []
    for source in sources:
        if source.problem:
            rows[source.path] = FileOutcome(source.path, "", FAILED, error=source.problem)
        elif (earlier := kept(previous.get(source.path), source, root)) is not None:
            rows[source.path] = earlier
        else:
            jobs.append(FileJob(source.path, source.output, root, settings))
    return rows, jobs


def _run_jobs(jobs: Sequence[Job], rows: dict[str, FileOutcome], root: str, runner: Runner,
              tally: "_Tally") -> ExtractSummary:
    """The jobs run, each outcome recorded in the manifest and counted as it arrives."""
    for outcome in rows.values():
        tally.add(outcome, counted_by_bar=False)
    manifest = Manifest(root, rows.values())

    def record(outcome: FileOutcome) -> None:
        rows[outcome.input] = outcome
        manifest.append(outcome)
        tally.add(outcome, counted_by_bar=True)

    with contextlib.ExitStack() as stack:
        stack.callback(manifest.close)
        stack.callback(tally.close)
        try:
            runner(jobs, record)
        except KeyboardInterrupt:
            raise ExtractionInterrupted(tally.summary(manifest.path)) from None
        finally:
            # Whatever ended the run, the manifest lists what finished, in order.
            tally.close()
            manifest.finish(rows.values())
    return tally.summary(manifest.path)
