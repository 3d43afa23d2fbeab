"""How many engine threads each transform gets while several files run at once
on one machine's cores, and the one place where a run sets that bound.

The bound is the engine's variable ZENTROVA_THREADS: a local run sets it in
this process for its duration, a cluster's worker plugin in the worker's, a
local cluster passes it to its worker processes; a value the user set is
always kept.
"""

import contextlib
import os
from collections.abc import Iterator

#: The variable bounding each engine call's threads (read by _zentrova on every call).
ENGINE_THREADS = "ZENTROVA_THREADS"


def cores() -> int:
    """The cores this process may run on."""
    return os.process_cpu_count() or 1


def engine_threads_beside(files_at_once: int) -> int:
    """Engine threads per transform while this many files run at once on this machine's cores."""
    return max(1, cores() // max(1, files_at_once))


def worker_environment(files_at_once: int) -> dict[str, str]:
    """The variables of worker processes that run this many files at once on this machine (none when the user
    set the bound: the workers inherit it)."""
    return {} if ENGINE_THREADS in os.environ else {ENGINE_THREADS: str(engine_threads_beside(files_at_once))}


def bound_engine_threads(count: int) -> bool:
    """Set ZENTROVA_THREADS to count in this process unless the user set it; returns whether it was set here.

    The variable is process-wide: other calls of the engine made by other
    threads meanwhile are bounded by it too.
    """
    if ENGINE_THREADS in os.environ:
        return False
    os.environ[ENGINE_THREADS] = str(count)
    return True


def unbound_engine_threads() -> None:
    """Remove the bound that :func:`bound_engine_threads` set."""
    os.environ.pop(ENGINE_THREADS, None)


@contextlib.contextmanager
def bounded_engine_threads(count: int) -> Iterator[None]:
    """ZENTROVA_THREADS set to count for the duration, unless the user set it."""
    if not bound_engine_threads(count):
        yield
        return
    try:
        yield
    finally:
        unbound_engine_threads()
