"""Runners of a batch's file jobs, and the local one: a pool of this process's threads.

A runner takes the jobs and hands each outcome to a callback as it arrives,
in the caller's thread; the Dask runner (zentrova._corpus.distributed) is the other
one. Both submit through :func:`run_windowed`, a bounded window of jobs in
flight. A new runner is a function of the :data:`Runner` shape, chosen in
:func:`zentrova._corpus.extract.extract`.
"""

import itertools
import threading
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, wait

from zentrova._corpus.job import FileJob, FileOutcome, extract_file, failed_outcome
from zentrova._corpus.store import PartJob, extract_part, failed_part
from zentrova._corpus.threads import threads_beside

#: A runner's unit of work: one file written as its .npy, or a part job of a feature store (several files).
Job = FileJob | PartJob
#: What a job gives: a file's outcome, a part job's outcomes, or None when it was abandoned.
Outcomes = FileOutcome | list[FileOutcome] | None
#: Runs the jobs and hands each outcome to the callback as it arrives, in the
#: caller's thread. On KeyboardInterrupt it stops starting jobs, hands over
#: those that still finish, and raises again.
Runner = Callable[[Sequence[Job], Callable[[FileOutcome], None]], None]


def perform(job: Job, stop: threading.Event | None = None, threads: int | None = None) -> Outcomes:
    """The work of one job, whichever it is."""
    if isinstance(job, PartJob):
        return extract_part(job, stop, threads)
    return extract_file(job, stop, threads)


def failed(job: Job, error: BaseException) -> Outcomes:
    """The outcomes of a job whose work raised: each of its files failed."""
    if isinstance(job, PartJob):
        return failed_part(job, error)
    return failed_outcome(job, error)

# A file's outcome is taken as soon as it arrives, but the loop also wakes this
# often, so that Ctrl-C is seen at once even where a wait would not be interrupted.
_POLL_SECONDS = 0.25
# Files queued on the pool beyond those running: enough that no thread waits
# for the main thread between two files, few enough that Ctrl-C has little to cancel.
_QUEUED_PER_WORKER = 1


class ClusterError(RuntimeError):
    """A Dask cluster cannot run the extraction: unreachable, lost during the run, or not sharing the files."""


def run_windowed(
    jobs: Sequence[Job],
    record: Callable[[FileOutcome], None],
    submit: Callable[[Job], "Future[Outcomes]"],
    *,
    window: Callable[[], int],
    failure: Callable[[Job, Exception], Outcomes],
    wind_down: Callable[[Mapping["Future[Outcomes]", Job], "HandOver"], None],
) -> None:
    """Submit the jobs, at most ``window()`` in flight, and record each outcome as it completes.

    ``failure`` turns a job whose future raised into its outcome (None to
    record nothing), or raises to end the run. On any exception, Ctrl-C
    included, the futures not yet started are cancelled and ``wind_down``
    gets those still in flight, a job whose outcomes were being recorded
    among them, with the hand-over that records what is left of each, before
    the exception goes on.
    """
    pending = iter(jobs)
    running: dict[Future[Outcomes], Job] = {}
    hand_over = HandOver(record)
    try:
        while True:
            for job in itertools.islice(pending, max(0, window() - len(running))):
                running[submit(job)] = job
            if not running:
                return
            finished, _ = wait(running, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            for future in finished:
                hand_over(future, running[future], failure)
                del running[future]
    except BaseException:
        for future in running:
            future.cancel()
        wind_down(running, hand_over)
        raise


class HandOver:
    """Records the outcomes of finished jobs, counting those of each job recorded: a hand-over cut short by
    Ctrl-C is finished by the next one of the same job, which records only the rest (a part job's outcomes
    are many, and a committed part whose rows were lost would be missing from the run's index)."""

    def __init__(self, record: Callable[[FileOutcome], None]) -> None:
        self._record = record
        self._recorded: dict[Future[Outcomes], int] = {}

    def __call__(self, future: "Future[Outcomes]", job: Job, failure: Callable[[Job, Exception], Outcomes]) -> None:
        try:
            outcome = future.result()
        except Exception as error:
            outcome = failure(job, error)
        outcomes = outcome if isinstance(outcome, list) else [] if outcome is None else [outcome]
        for each in outcomes[self._recorded.get(future, 0):]:
            self._record(each)
            self._recorded[future] = self._recorded.get(future, 0) + 1


def thread_runner(workers: int) -> Runner:
    """Jobs on a pool of ``workers`` threads (reading, resampling and the
    transform release the interpreter lock), a bounded window of them queued,
    each transform on the engine threads left to it by the others."""

    def run(jobs: Sequence[Job], record: Callable[[FileOutcome], None]) -> None:
        stop = threading.Event()

        def wind_down(running: Mapping[Future[Outcomes], Job], hand_over: HandOver) -> None:
            # Files under way stop at their next step; those that get written are still recorded.
            stop.set()
            for future, job in running.items():
                if not future.cancelled():
                    hand_over(future, job, failed)

        threads = threads_beside(workers)
        with ThreadPoolExecutor(workers, thread_name_prefix="zentrova-batch") as pool:
            run_windowed(jobs, record, lambda job: pool.submit(perform, job, stop, threads),
                         window=lambda: workers * (1 + _QUEUED_PER_WORKER), failure=failed,
                         wind_down=wind_down)

    return run
