"""The process that a local Dask cluster's workers are forked from.

Spawning a worker starts a fresh interpreter that imports Dask, NumPy and the
engine before its first task: about a second per worker on a small machine,
most of the run for a corpus of minutes. A multiprocessing fork server started
at once, before this process imports Dask itself, does those imports once
(on another core, while the client imports Dask), and every worker, a
restarted one too, is then forked from it ready to work. Unlike a plain fork,
the server was started from a clean interpreter, so the caller's threads and
locks never reach the workers.
"""

import multiprocessing
from multiprocessing import forkserver

#: What a worker needs for a file's task; the ones not installed are skipped.
WORKER_MODULES = ["distributed", "zentrova._corpus.runners", "soundfile", "soxr", "zarr"]


def names_local_cluster(scheduler: object) -> bool:
    """Whether a scheduler argument asks for a cluster on this machine (``"local"`` or ``"local:N"``)."""
    return isinstance(scheduler, str) and (scheduler == "local" or scheduler.startswith("local:"))


def _server_running() -> bool:
    # The standard library says whether its fork server runs only through
    # the server's own record; an interpreter without it is taken to have none.
    return getattr(getattr(forkserver, "_forkserver", None), "_forkserver_pid", None) is not None


def start_worker_server() -> bool:
    """Start the fork server with the workers' modules imported, unless one runs already.

    A fork server the program started itself is left as it is, its preload
    unchanged: workers forked from it import the modules on their first task.
    The server started here is the standard library's own, which the
    program's other fork-server processes use too; it stays until the program
    ends, as any fork server does.

    Returns
    -------
    bool
        Whether workers can be forked from it: False where the platform has
        no fork server (Windows), whose workers are then spawned as Dask does
        by default.
    """
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    if not _server_running():
        multiprocessing.get_context("forkserver").set_forkserver_preload(WORKER_MODULES)
        forkserver.ensure_running()
    return True
