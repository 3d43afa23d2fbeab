"""Corpus extraction on a Dask cluster: a real LocalCluster of two worker
processes, checked against the run on this machine's threads bit for bit;
a worker killed mid-run, workers that die writing a part of a store, a file
that kills every worker that touches it, a probe that finds the workers
cannot write, a scheduler that cannot be reached or goes away, and
resuming."""

import contextlib
import logging
import os
import signal
import socket
import sys
import threading

import numpy as np
import pytest

import zentrova
from batch_corpus import (
    BROKEN,
    GOOD,
    SLOW,
    expected,
    files_below,
    output_identities,
    read_manifest,
    statuses,
    wait_for_rows,
    write_audio,
)
from child_process import run_python
from conftest import assert_same_bits, environment_watched, run_cli, without_file_access_override

distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")
import dask  # noqa: E402  (installed with distributed)

from zentrova._corpus.distributed import (  # noqa: E402  (needs distributed)
    CONNECT_TIMEOUT_SECONDS, FORKED_WORKERS_CONFIG, LOCAL_CLUSTER_CONFIG, _connect_timeout)
from zentrova._corpus.runners import ClusterError  # noqa: E402
from zentrova._corpus.worker_server import start_worker_server  # noqa: E402

# One pytest worker runs them all, so that a parallel run starts one cluster, not one per worker.
pytestmark = pytest.mark.xdist_group("dask-cluster")

# The plugins below run in the worker processes, which cannot import this file: they travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def cluster_settings():
    """Those of a cluster that ``--scheduler local:2`` starts, its workers forked from a server that has imported
    what they need. They hold while a test uses the cluster, so that a worker restarted then is forked too, and
    not beyond: the other tests see Dask's own."""
    return dask.config.set(LOCAL_CLUSTER_CONFIG | (FORKED_WORKERS_CONFIG if start_worker_server() else {}))


@contextlib.contextmanager
def local_cluster():
    """Two worker processes of one thread."""
    with cluster_settings():
        local = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                         silence_logs=logging.CRITICAL)
    with local:
        yield local


@pytest.fixture(scope="module")
def cluster():
    with local_cluster() as local:
        yield local


@pytest.fixture
def client(cluster):
    with cluster_settings(), distributed.Client(cluster, set_as_default=False) as connected:
        connected.wait_for_workers(2, timeout=120)
        yield connected


class Patch(distributed.WorkerPlugin):
    """Replaces a module's attribute in the worker processes while registered: replacement(original) gives the
    stand-in, which may call the original."""

    def __init__(self, name, module, attribute, replacement):
        self.name, self.module, self.attribute, self.replacement = name, module, attribute, replacement

    def _owner(self):
        """The module, or the class in it, that holds the attribute ("name" or "Class.name")."""
        import functools
        import importlib

        return functools.reduce(getattr, self.attribute.split(".")[:-1], importlib.import_module(self.module))

    def setup(self, worker):
        name = self.attribute.split(".")[-1]
        self.original = getattr(self._owner(), name)
        setattr(self._owner(), name, self.replacement(self.original))

    def teardown(self, worker):
        setattr(self._owner(), self.attribute.split(".")[-1], self.original)


def poison(load_audio):
    """Reading a file whose name holds "poison" ends the worker process at once, as a crash would."""
    def poisoned(path, **kwargs):
        if "poison" in os.fspath(path):
            os._exit(1)
        return load_audio(path, **kwargs)

    return poisoned


def cannot_write(check_writable):
    """The workers see the inputs but cannot write to the output folder, as on a cluster without shared storage."""
    def refused(folder):
        raise PermissionError(13, "Permission denied", folder)

    return refused


def threads_passed(apply_transform):
    """A transform on a worker fails unless its thread count came with the call, with no ZENTROVA_THREADS set there:
    the worker's engine threads are passed, not put in its process's environment."""
    def checked(transform, y, sr, *, threads=None, **parameters):
        if y.size and (threads is None or "ZENTROVA_THREADS" in os.environ):
            raise RuntimeError(f"threads={threads!r}, ZENTROVA_THREADS={os.environ.get('ZENTROVA_THREADS')!r}")
        return apply_transform(transform, y, sr, threads=threads, **parameters)

    return checked


def dies_once(where):
    """The first call of ``where`` on the cluster ends its worker (before or after the call): the scheduler gives
    the part job to another worker, which writes the same part again."""
    def replacement(original):
        def call(*arguments):
            # (the part, whose parts folder is store/parts) or (staging, store/parts/name)
            parts = arguments[0].parts if where == "after committing" else os.path.dirname(arguments[1])
            store = os.path.dirname(parts)
            marker = os.path.join(os.path.dirname(store), "a-worker-died")
            result = original(*arguments) if where == "after committing" else None
            try:
                open(marker, "x").close()
            except FileExistsError:
                return result if where == "after committing" else original(*arguments)
            os._exit(1)

        return call

    return replacement


POISON = Patch("test-poison", "zentrova._corpus.job", "load_audio", poison)
THREADS_PASSED = Patch("test-threads-passed", "zentrova._corpus.job", "apply_transform", threads_passed)
# A worker that dies after committing a part, and one that dies with the part staged, not yet renamed into place.
DIES_ONCE = {"after committing": Patch("test-dies-after-committing", "zentrova._corpus.store", "_OpenPart.commit",
                                       dies_once("after committing")),
             "before the rename": Patch("test-dies-before-the-rename", "zentrova._corpus.store", "_rename_into_place",
                                        dies_once("before the rename"))}
CANNOT_WRITE = Patch("test-cannot-write", "zentrova._corpus.distributed", "check_writable", cannot_write)


@pytest.fixture
def plugin(client):
    """Registers a plugin on the workers (those restarted later too) and removes it after the test."""
    registered = []

    def register(instance):
        client.register_plugin(instance)
        registered.append(instance.name)

    yield register
    for name in registered:
        client.unregister_worker_plugin(name)


class TestOnACluster:
    @pytest.mark.parametrize("connect", ["client", "address"])
    def test_the_same_files_and_statuses_as_on_one_machine_and_a_rerun_skips(self, corpus, tmp_path, client, connect):
        scheduler = client if connect == "client" else client.scheduler.address
        summary = zentrova.extract(corpus, tmp_path / "dask", sr=22050, scheduler=scheduler, progress=False)
        zentrova.extract(corpus, tmp_path / "local", sr=22050, progress=False)
        assert (summary.done, summary.skipped, summary.failed) == (len(GOOD), 0, len(BROKEN))
        assert files_below(tmp_path / "dask") == files_below(tmp_path / "local")
        for relative in GOOD:
            name = f"{relative}.npy"
            assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes()
        assert statuses(tmp_path / "dask") == statuses(tmp_path / "local")
        assert {row["status"] for row in read_manifest(tmp_path / "dask")} == {"ok", "failed"}

        before = output_identities(tmp_path / "dask")
        again = zentrova.extract(corpus, tmp_path / "dask", sr=22050, scheduler=scheduler, progress=False)
        assert (again.done, again.skipped, again.failed) == (0, len(GOOD), len(BROKEN))
        assert output_identities(tmp_path / "dask") == before

    def test_a_store_written_by_the_workers_holds_what_a_local_run_writes(self, corpus, tmp_path, client):
        zarr = pytest.importorskip("zarr")
        summary = zentrova.extract(corpus, tmp_path / "dask.zarr", feature="hcqt", dtype="float16",
                                   scheduler=client, progress=False)
        zentrova.extract(corpus, tmp_path / "local.zarr", feature="hcqt", dtype="float16", progress=False, jobs=2)
        assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))
        on_cluster = zentrova.open_features(tmp_path / "dask.zarr")
        local = zentrova.open_features(tmp_path / "local.zarr")
        assert sorted(on_cluster) == sorted(local) == sorted(GOOD)
        for name in GOOD:
            assert np.asarray(on_cluster[name]).tobytes() == np.asarray(local[name]).tobytes()
        # Several parts: the part jobs went to the workers, not one job for the whole store.
        parts = zarr.open_group(tmp_path / "dask.zarr", mode="r")["parts"]
        assert len(list(parts.array_keys())) > 1
        assert statuses(tmp_path / "dask.zarr") == statuses(tmp_path / "local.zarr")

    def test_a_worker_killed_mid_run_has_its_files_done_elsewhere(self, slow_corpus, tmp_path, client):
        out = tmp_path / "out"
        result = {}
        running = threading.Thread(target=lambda: result.update(
            summary=zentrova.extract(slow_corpus, out, feature="cqt", scheduler=client, progress=False, **SLOW)))
        running.start()
        wait_for_rows(out, 2, running.is_alive)
        victim = next(iter(client.run(os.getpid).values()))
        os.kill(victim, signal.SIGKILL)
        running.join(timeout=300)
        assert not running.is_alive()
        assert (result["summary"].done, result["summary"].failed) == (24, 0)
        rows = read_manifest(out)
        assert len(rows) == 24 and {row["status"] for row in rows} == {"ok"}
        for row in rows[::5]:
            assert_same_bits(np.load(out / row["output"]), expected(row["input"], "cqt", None, SLOW))
        client.wait_for_workers(2, timeout=120)

    @pytest.mark.parametrize("where", list(DIES_ONCE))
    def test_a_worker_that_dies_writing_a_part_has_its_job_done_again_into_the_same_store(
            self, corpus, tmp_path, client, plugin, where):
        plugin(DIES_ONCE[where])
        store = tmp_path / "dask.zarr"
        summary = zentrova.extract(corpus, store, feature="cqt", scheduler=client, progress=False)
        assert (tmp_path / "a-worker-died").exists()
        assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))
        zentrova.extract(corpus, tmp_path / "local.zarr", feature="cqt", progress=False)
        on_cluster, local = zentrova.open_features(store), zentrova.open_features(tmp_path / "local.zarr")
        assert sorted(on_cluster) == sorted(local) == sorted(GOOD)
        for name in GOOD:
            assert np.asarray(on_cluster[name]).tobytes() == np.asarray(local[name]).tobytes()
        assert [path.name for path in store.rglob(".zentrova-*")] == []
        client.wait_for_workers(2, timeout=120)

    def test_a_file_that_kills_every_worker_fails_after_the_allowed_attempts(self, tmp_path, client, plugin):
        folder = tmp_path / "corpus"
        for name in ["a.wav", "b.wav", "zz poison.wav"]:
            write_audio(folder / name, [60], 0.5, 22050, 1)
        plugin(POISON)
        summary = zentrova.extract(folder, tmp_path / "out", scheduler=client, progress=False)
        assert (summary.done, summary.failed) == (2, 1)
        poisoned = {row["input"]: row for row in read_manifest(tmp_path / "out")}[str(folder / "zz poison.wav")]
        assert poisoned["status"] == "failed" and "worker that ran it died" in poisoned["error"]
        assert not (tmp_path / "out" / "zz poison.wav.npy").exists()
        client.wait_for_workers(2, timeout=120)

    @pytest.mark.skipif("ZENTROVA_THREADS" in os.environ, reason="the workers would follow the user's ZENTROVA_THREADS")
    def test_each_task_is_given_its_engine_threads_and_no_environment_changes(self, corpus, tmp_path, client, plugin):
        plugin(THREADS_PASSED)
        with environment_watched() as changes:
            summary = zentrova.extract(corpus, tmp_path / "out", sr=22050, scheduler=client, progress=False)
        assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN)), read_manifest(tmp_path / "out")
        assert changes == []

    def test_workers_that_cannot_write_stop_the_run_before_any_file(self, corpus, tmp_path, client, plugin):
        plugin(CANNOT_WRITE)
        with pytest.raises(zentrova.ClusterError, match="cannot use the files .*Permission denied.*shared filesystem"):
            zentrova.extract(corpus, tmp_path / "out", scheduler=client, progress=False)
        assert read_manifest(tmp_path / "out") == []
        assert not [name for name in files_below(tmp_path / "out") if name.endswith(".npy")]


def test_the_command_on_local_worker_processes_writes_what_the_local_run_writes(corpus, tmp_path):
    dask_run = run_cli("batch", corpus, "-o", tmp_path / "dask", "--sr", 16000, "--scheduler", "local:2",
                       cwd=tmp_path, timeout=300)
    local_run = run_cli("batch", corpus, "-o", tmp_path / "local", "--sr", 16000, cwd=tmp_path)
    assert dask_run.returncode == local_run.returncode == 1, dask_run.stderr
    assert dask_run.stderr.splitlines()[:-1] == local_run.stderr.splitlines()[:-1]  # the same failures named
    for relative in GOOD:
        name = f"{relative}.npy"
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes()
    assert statuses(tmp_path / "dask") == statuses(tmp_path / "local")


def test_an_input_this_machine_cannot_read_is_a_failed_file_and_the_run_goes_on(tmp_path):
    inputs = tmp_path / "in"
    # The first in the order of the run: the one a check of the cluster would try first.
    for name in ["0_locked.wav", "song.wav"]:
        write_audio(inputs / name, [57, 60, 64], 0.5, 22050, 1)
    (inputs / "0_locked.wav").chmod(0)
    command = (*without_file_access_override(), sys.executable, "-m", "zentrova")
    runs = {where: run_cli("batch", inputs, "-o", tmp_path / where, *options, cwd=tmp_path, command=command,
                           timeout=300)
            for where, options in [("dask", ["--scheduler", "local:1"]), ("local", [])]}
    for where, done in runs.items():
        assert done.returncode == 1, done.stderr
        failure, summary = done.stderr.splitlines()
        assert failure.startswith(f"zentrova: failed: {inputs / '0_locked.wav'}: ") and "1 failed" in summary
        assert statuses(tmp_path / where) == {str(inputs / "0_locked.wav"): "failed", str(inputs / "song.wav"): "ok"}


def test_local_workers_are_spawned_where_the_platform_has_no_fork_server(corpus, tmp_path, monkeypatch):
    import multiprocessing

    real_get_context = multiprocessing.get_context

    def without_fork_server(method=None):
        if method == "forkserver":
            raise ValueError("cannot find context for 'forkserver'")  # as on Windows
        return real_get_context(method)

    monkeypatch.setattr(multiprocessing, "get_all_start_methods", lambda: ["spawn"])
    monkeypatch.setattr(multiprocessing, "get_context", without_fork_server)
    summary = zentrova.extract(corpus, tmp_path / "dask", sr=22050, scheduler="local:1", progress=False)
    zentrova.extract(corpus, tmp_path / "local", sr=22050, progress=False)
    assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))
    for relative in GOOD:
        name = f"{relative}.npy"
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "local" / name).read_bytes()


def test_a_local_cluster_starts_cleanly_while_the_usual_dashboard_port_is_taken(corpus, tmp_path):
    with socket.socket() as taken:
        with contextlib.suppress(OSError):  # else another process holds it, which is the case tested
            taken.bind(("", 8787))
            taken.listen()
        summary = zentrova.extract(corpus, tmp_path / "out", sr=22050, scheduler="local:1", progress=False)
    assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))


def test_an_unreachable_scheduler_is_one_line_and_exit_2(corpus, tmp_path):
    with socket.socket() as unused:  # a port nothing listens on
        unused.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{unused.getsockname()[1]}"
    # Dask's configuration shortens the wait, so that this test does not sit out the default.
    done = run_cli("batch", corpus, "-o", tmp_path / "out", "--scheduler", address, cwd=tmp_path, timeout=90,
                   environment={"DASK_ZENTROVA__CONNECT_TIMEOUT": "1s"})
    assert done.returncode == 2
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"zentrova: error: cannot reach the Dask scheduler at {address}")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("configured, seconds", [(None, CONNECT_TIMEOUT_SECONDS), ("2s", 2.0), (3, 3.0),
                                                 ("never", None), ("0s", None), (-1, None)])
def test_the_connect_timeout_comes_from_dasks_configuration(configured, seconds):
    with dask.config.set({"zentrova.connect-timeout": configured}):
        if seconds is not None:
            assert _connect_timeout() == seconds
            return
        with pytest.raises(ClusterError, match=f"zentrova.connect-timeout must be a positive duration, "
                                               f"got {configured!r}"):
            _connect_timeout()


def test_a_scheduler_that_goes_away_ends_the_run_with_the_manifest_of_what_finished(slow_corpus, tmp_path):
    out = tmp_path / "out"
    failure = {}

    def run(scheduler):
        try:
            zentrova.extract(slow_corpus, out, feature="cqt", scheduler=scheduler, progress=False, **SLOW)
        except zentrova.ClusterError as error:
            failure["error"] = error

    with local_cluster() as doomed:
        running = threading.Thread(target=run, args=(doomed.scheduler_address,))
        running.start()
        wait_for_rows(out, 2, running.is_alive)
        doomed.close()
        running.join(timeout=120)
    assert not running.is_alive()
    assert "lost the Dask scheduler" in str(failure["error"])
    finished = {row["input"] for row in read_manifest(out) if row["status"] == "ok"}
    assert 2 <= len(finished) < 24
    assert {f"{os.path.relpath(path, slow_corpus)}.npy" for path in finished} <= set(files_below(out))


def test_a_fork_server_the_program_started_keeps_its_preload(tmp_path):
    # In a child: this process may have started the fork server for the tests above.
    script = """
import multiprocessing
from multiprocessing import forkserver
from zentrova._corpus.worker_server import start_worker_server
multiprocessing.set_forkserver_preload(["json"])
forkserver.ensure_running()
before = forkserver._forkserver._forkserver_pid
assert start_worker_server()
print(forkserver._forkserver._preload_modules, forkserver._forkserver._forkserver_pid == before)
"""
    done = run_python(script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["['json']", "True"]
