"""The batch extraction on a Dask cluster: one task per input file, each the
same :func:`~zentrova._corpus.job.extract_file` as on one machine, submitted in a
bounded window, their outcomes recorded by the client as they arrive.

Imported only when a scheduler is asked for: a local run never imports Dask.
Workers read the inputs and write the outputs themselves, so the client and
the workers must see one filesystem under the same paths; a probe task checks
that before any file is submitted.
"""

import contextlib
import logging
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from concurrent.futures import CancelledError, Future

import dask
import dask.utils
import distributed

from zentrova._files import check_writable
from zentrova._corpus.job import FileOutcome
from zentrova._messages import one_line
from zentrova._corpus.store import PartJob
from zentrova._corpus.runners import ClusterError, HandOver, Job, Outcomes, Runner, failed, perform, run_windowed
from zentrova._corpus.threads import cores, threads_beside
from zentrova._version import VERSION
from zentrova._corpus.worker_server import names_local_cluster, start_worker_server

#: How long connecting to a scheduler may take before the run gives up,
#: unless Dask's configuration says otherwise under ``zentrova.connect-timeout``
#: (a file, or ``DASK_ZENTROVA__CONNECT_TIMEOUT=30s`` in the environment).
CONNECT_TIMEOUT_SECONDS = 10
#: Tasks in flight per worker thread of the cluster: enough that no worker
#: waits for the client between two files, few enough that a corpus of a
#: million files never puts a million tasks on the scheduler.
TASKS_PER_THREAD = 3
# How often the window follows workers that join or leave.
_WINDOW_REFRESH_SECONDS = 2.0
#: The scheduler's settings for a cluster this process starts (a cluster of
#: your own has its own, distributed.scheduler.allowed-failures, 3 by
#: default): a file whose worker dies is run on another, and set aside when
#: that one dies too; it is then tried once more alone (see _runner), so a
#: file that kills every worker fails after killing four.
LOCAL_CLUSTER_CONFIG = {"distributed.scheduler.allowed-failures": 1}
#: Where the platform has one, its workers are forked from a server that has
#: imported what a task needs (see _worker_server).
FORKED_WORKERS_CONFIG = {"distributed.worker.multiprocessing-method": "forkserver"}


def probe(source: str | None, out_dir: str) -> tuple[str, str]:
    """Run on a worker before any file: can it read an input (one this machine reads) and write to the output
    folder?

    Returns
    -------
    version : str
        The worker's version of zentrova.
    problem : str
        What it cannot do, on one line; empty when it can. Returned, not
        raised: a task that raises is logged by the worker, on the
        command's stderr for a cluster started by the run.
    """
    try:
        if source is not None:
            _read_a_byte(source)
        check_writable(out_dir)
    except OSError as error:
        return VERSION, one_line(error)
    return VERSION, ""


def _read_a_byte(path: str) -> None:
    with open(path, "rb") as file:
        file.read(1)


def _readable_here(path: str) -> bool:
    try:
        _read_a_byte(path)
    except OSError:
        return False
    return True


def extract_on_worker(job: Job, threads: int | None) -> Outcomes:
    """:func:`~zentrova._corpus.runners.perform` as a task (a file's .npy, or a part job of a store written by
    the worker): each transform on ``threads`` engine threads, or where
    that is None, on the worker machine's cores shared among the worker's threads (its own ZENTROVA_THREADS,
    where set, kept)."""
    if threads is None:
        threads = threads_beside(distributed.get_worker().state.nthreads)
    return perform(job, threads=threads)


def _local_workers(scheduler: str) -> int | None:
    """N of ``"local:N"`` (the cores for ``"local"``), or None for an address."""
    if not names_local_cluster(scheduler):
        return None
    if scheduler == "local":
        return cores()
    count = scheduler.removeprefix("local:")
    if not count.isdigit() or int(count) < 1:
        raise ValueError(f"scheduler 'local:N' needs a number N of worker processes of 1 or more, got {scheduler!r}")
    return int(count)


def _connect_timeout() -> float:
    """Seconds to wait for a scheduler, as Dask's configuration gives them."""
    configured = dask.config.get("zentrova.connect-timeout", None)
    if configured is None:
        return CONNECT_TIMEOUT_SECONDS
    try:
        seconds = dask.utils.parse_timedelta(configured, default="s")
    except (TypeError, ValueError, KeyError):
        seconds = None
    if seconds is None or not seconds > 0:
        raise ClusterError(f"Dask's configuration zentrova.connect-timeout must be a positive duration, "
                           f"got {configured!r}")
    return float(seconds)


@contextlib.contextmanager
def _connected(scheduler: "str | distributed.Client") -> Iterator[distributed.Client]:
    if isinstance(scheduler, distributed.Client):
        yield scheduler  # the caller's: neither closed nor changed beyond the run
        return
    workers = _local_workers(scheduler)
    with contextlib.ExitStack() as stack:
        if workers is None:
            try:
                client = distributed.Client(scheduler, timeout=_connect_timeout(), set_as_default=False)
            except (OSError, ValueError, TypeError) as error:
                raise ClusterError(f"cannot reach the Dask scheduler at {scheduler}: {one_line(error)}") from None
        else:
            # No dashboard: it costs the start of every run, and a cluster that lives for one run is
            # watched through the progress bar. The scheduler's HTTP server (health and metrics) still
            # starts: on a free port of this machine alone, not on the usual 8787, which another cluster may
            # hold (the scheduler would then warn, and move).
            config = LOCAL_CLUSTER_CONFIG | (FORKED_WORKERS_CONFIG if start_worker_server() else {})
            with dask.config.set(config):
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, silence_logs=logging.ERROR))
            client = distributed.Client(cluster, set_as_default=False)
        stack.enter_context(client)
        yield client


def _probe(client: distributed.Client, jobs: Sequence[Job]) -> None:
    """Whether the workers see the files as this machine does: the first input that this machine can read
    (one it cannot is a failed file of the run, not a sign of the cluster's), and the output folder."""
    files = [file for job in jobs for file in (job.files if isinstance(job, PartJob) else [job])]
    source = next((file.source for file in files if _readable_here(file.source)), None)
    future = client.submit(probe, source, files[0].out_dir, pure=False)
    try:
        answer = future.result()
    except OSError as error:  # as a worker of an earlier version says what it cannot do
        answer = ("", one_line(error))
    finally:
        future.release()
    # A worker of an earlier version answers with its version alone.
    version, problem = answer if isinstance(answer, tuple) else (answer, "")
    if problem:
        raise ClusterError(
            f"a Dask worker cannot use the files ({problem}): the workers must read the inputs and write "
            "the output folder at the same paths as this machine, on a shared filesystem")
    if version != VERSION:
        raise ClusterError(f"the Dask workers run zentrova {version} and this process {VERSION}: install the "
                           "same version on both, or the features would differ from a local run")


def _window(client: distributed.Client) -> Callable[[], int]:
    size, checked = 0, -float("inf")

    def current() -> int:
        nonlocal size, checked
        if time.monotonic() - checked > _WINDOW_REFRESH_SECONDS:
            threads = sum(client.nthreads().values())
            size, checked = TASKS_PER_THREAD * max(1, threads), time.monotonic()
        return size

    return current


@contextlib.contextmanager
def dask_runner(scheduler: "str | distributed.Client") -> Iterator[Runner]:
    """A runner of the jobs on a Dask cluster, connected (or started) for the duration.

    Parameters
    ----------
    scheduler : str or distributed.Client
        A scheduler's address (``"tcp://host:8786"``), a client of one, or
        ``"local"`` / ``"local:N"`` for a LocalCluster of N worker processes
        (default: the cores) of one thread each, started and closed here.

    Raises
    ------
    ClusterError
        The scheduler cannot be reached.
    ValueError
        A malformed ``"local:N"``.
    """
    # A cluster started here shares this machine's cores among its workers;
    # others' workers know their own machines.
    local_workers = _local_workers(scheduler) if isinstance(scheduler, str) else None
    threads = None if local_workers is None else threads_beside(local_workers)
    with _connected(scheduler) as client:
        yield _runner(client, threads)


def _runner(client: distributed.Client, threads: int | None) -> Runner:
    def run(jobs: Sequence[Job], record: Callable[[FileOutcome], None]) -> None:
        if not jobs:
            return
        _probe(client, jobs)
        set_aside: list[Job] = []

        def failure(job: Job, error: Exception) -> Outcomes:
            if isinstance(error, CancelledError) and client.status != "running":
                raise ClusterError("lost the Dask scheduler; the manifest lists the files finished, run the same "
                                   "command again to do the rest") from None
            if isinstance(error, distributed.KilledWorker) and job not in set_aside:
                # Dask charges a worker's death to every task it held, so a
                # file queued beside the culprit may be charged too: tried
                # again alone below, only the culprit dies again.
                set_aside.append(job)
                return None
            if isinstance(error, distributed.KilledWorker):
                error = RuntimeError(f"every Dask worker that ran it died ({one_line(error)})")
            return failed(job, error)

        def submit(job: Job) -> "Future[Outcomes]":
            return _outcome_of(client.submit(extract_on_worker, job, threads, pure=False))

        run_windowed(jobs, record, submit, window=_window(client), failure=failure, wind_down=_leave_running)
        if set_aside:
            run_windowed(list(set_aside), record, submit, window=lambda: 1, failure=failure,
                         wind_down=_leave_running)

    return run


def _outcome_of(task: "distributed.Future[Outcomes]") -> "Future[Outcomes]":
    """The task's outcome, taken from the cluster once the task ends, after which Dask is told to forget the task.

    A finished task's outcome waits in its worker's memory until taken, and
    the culprit of a run often comes next on that worker: its death loses the
    outcome, Dask runs the task again and charges it any death during that
    run. The outcome is taken here by ``result()``, which returns it or
    raises, whatever state the task is in by then. (Dask's executor reads the
    task's state again after taking its outcome: an outcome lost in between
    made a finished file a failed one, "cannot unpack" its outcome; one lost
    while being taken left its future pending for ever.) Released at once, a
    recorded file's task is neither run again nor charged after a later death.
    """
    outcome: Future[Outcomes] = Future()

    def take(ended: "distributed.Future[Outcomes]") -> None:  # in distributed's thread for callbacks
        try:
            if ended.cancelled():
                outcome.cancel()
                outcome.set_running_or_notify_cancel()  # wakes those waiting for it
            elif outcome.set_running_or_notify_cancel():
                try:
                    outcome.set_result(ended.result())
                except Exception as error:
                    outcome.set_exception(error)
        finally:
            ended.release()

    def cancel_task(done: "Future[Outcomes]") -> None:
        if done.cancelled() and not task.cancelled():
            task.cancel()

    outcome.add_done_callback(cancel_task)
    task.add_done_callback(take)
    return outcome


def _leave_running(running: Mapping["Future[Outcomes]", Job], hand_over: HandOver) -> None:
    """Tasks already running on workers finish there: their outputs are complete
    files, left out of the manifest and redone when the run is resumed."""
