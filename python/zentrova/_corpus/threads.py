"""How many engine threads each transform gets while several files run at once
on one machine's cores.

The count is passed to each call (``threads=``): nothing here reads more of
the process environment than whether the user set ZENTROVA_THREADS, and
nothing writes it. A bound the user set is kept: the runs then pass None,
which the engine reads as "as ZENTROVA_THREADS says".
"""

import os

#: The variable by which a user bounds every engine call's threads (read by _zentrova on each call).
ENGINE_THREADS = "ZENTROVA_THREADS"


def cores() -> int:
    """The cores this process may run on."""
    return os.process_cpu_count() or 1


def engine_threads_beside(files_at_once: int) -> int:
    """Engine threads per transform while this many files run at once on this machine's cores."""
    return max(1, cores() // max(1, files_at_once))


def threads_beside(files_at_once: int) -> int | None:
    """The ``threads`` of each transform while this many files run at once on this machine: None (the
    user's own ZENTROVA_THREADS) where the user set it, otherwise the cores shared out."""
    return None if ENGINE_THREADS in os.environ else engine_threads_beside(files_at_once)
