"""The worker pool that shares a stretch of work among threads: every unit
run exactly once in chunks of whole granules, the first failure in range
order carried back to the caller, the caller's stop request answered on
every thread, workers kept between calls, and a working pool in a process
forked after the pool has run."""

import os

import numpy as np
import pytest

import _zentrova
from child_process import run_python
from conftest import assert_same_bits, import_testing_module

zt = import_testing_module()

pytestmark = pytest.mark.threads


def threads_of_process():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize(
    ("total", "threads", "granule"),
    [(1, 4, 1), (2, 2, 1), (1000, 2, 1), (1000, 3, 8), (1003, 8, 8), (4096, 24, 1024), (100000, 5, 7),
     (17, 8, 64)],
)
def test_every_unit_runs_once_in_chunks_of_whole_granules(total, threads, granule):
    run = zt.run_chunks(total, threads, granule)
    assert run["error"] is None
    assert np.all(run["runs"] == 1)
    assert all(start % granule == 0 for start in run["starts"])
    assert run["threads"] <= threads


@pytest.mark.parametrize(("threads", "fail_from"), [(2, 0), (3, 505), (8, 505), (8, 975)])
def test_the_first_failing_chunk_in_range_order_reaches_the_caller(threads, fail_from):
    starts = zt.run_chunks(1000, threads, 10)["starts"]
    first_failing = min(start for start in starts if start >= fail_from)
    for _ in range(30):  # whichever thread meets which failure first
        run = zt.run_chunks(1000, threads, 10, fail_from=fail_from, pause_us=50)
        assert run["error"] == f"chunk at {first_failing}"
        # Every chunk before the failing one ran; none ran twice.
        assert np.all(run["runs"][:first_failing] == 1)
        assert np.all(run["runs"] <= 1)


def test_every_thread_answers_the_callers_stop_request():
    run = zt.run_chunks(64, 4, 1, stop_after_ms=20)
    assert run["error"] == "interrupted"
    assert run["threads"] > 1
    assert run["stopped"] >= run["threads"] and run["unstopped"] == 0


def test_workers_stay_between_calls():
    zt.run_chunks(64, 4, 1, pause_us=1000)
    after_first = threads_of_process()
    for _ in range(5):
        assert zt.run_chunks(64, 4, 1, pause_us=1000)["threads"] > 1
    assert threads_of_process() == after_first


FORKED = r"""
import os, sys
import numpy as np
import _zentrova, _zentrova_testing as zt

signal = np.random.default_rng(5).standard_normal(22050 * 30).astype(np.float32)
def transform():
    return _zentrova.cqt_complex(signal, 22050.0, 256, 0.0, 84, 12, threads=3)

want = transform()
zt.run_chunks(64, 4, 1, pause_us=1000)
read, write = os.pipe()
child = os.fork()
if child == 0:
    # The child: its copy of the parent's pool has no threads behind it.
    run = zt.run_chunks(64, 4, 1, pause_us=1000)
    same = transform().tobytes() == want.tobytes()
    os.write(write, f"{run['threads']} {int(np.all(run['runs'] == 1))} {int(same)}".encode())
    os._exit(0)
os.close(write)
answer = os.read(read, 100).decode()
_, status = os.waitpid(child, 0)
print(answer, os.waitstatus_to_exitcode(status))
"""


@pytest.mark.skipif(os.environ.get("ZENTROVA_SANITIZER") == "thread",
                    reason="ThreadSanitizer starts no thread in a child forked from a process with threads")
def test_a_process_forked_after_the_pool_ran_has_working_threads():
    done = run_python(FORKED, timeout=120)
    assert done.returncode == 0, done.stderr
    threads, all_once, same, status = done.stdout.split()
    assert int(threads) > 1  # workers of the child's own pool took chunks
    assert (all_once, same, status) == ("1", "1", "0")


def test_calls_from_several_threads_at_once_share_the_pool_or_start_their_own():
    # One call holds the pool while the others run beside it.
    import threading

    signal = np.random.default_rng(6).standard_normal(22050 * 20).astype(np.float32)
    want = _zentrova.cqt_complex(signal, 22050.0, 256, 0.0, 84, 12, threads=1)
    results = [None] * 4

    def call(i):
        results[i] = _zentrova.cqt_complex(signal, 22050.0, 256, 0.0, 84, 12, threads=3)

    callers = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(4)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(timeout=120)
    assert not any(caller.is_alive() for caller in callers)
    for result in results:
        assert_same_bits(result, want)
