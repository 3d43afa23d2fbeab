"""Many Python threads calling at once, with and without worker threads:
the same bits as one call after another, and no deadlock; the bank and
FFT-setup cache they share: builds that hold up no one else.  The cache's
bound and contents, from one thread, are in test_cache.py."""

import os
import threading
import time

import numpy as np
import pytest

import _zentrova
from conftest import assert_same_bits

pytestmark = pytest.mark.threads

N_THREADS = 8
# Fewer under ThreadSanitizer, which slows every call many times over.
CALLS_PER_THREAD = int(os.environ.get("ZENTROVA_STRESS_CALLS", "100"))
DEADLINE_S = 300


def parameter_sets(rate_offset):
    # Sample rates no other test uses, so that filter banks and FFT setups are
    # built while other threads look them up.
    base = 17011.0 + rate_offset
    sets = []
    for i in range(12):
        sr = base + 37.0 * (i % 4)
        hop = (64, 511, 256, 333)[i % 4]
        bpo = (12, 24, 36)[i % 3]
        n_bins = bpo * (1 + i % 3)
        n = 2_000 + 2_500 * i
        sets.append((sr, hop, n_bins, bpo, n))
    # Long enough for worker threads in every octave: 1100 frames.
    sets.append((base + 5.0, 64, 48, 12, 64 * 1100))
    sets.append((base + 5.0, 65, 24, 12, 65 * 1100))
    return sets


FMIN = 130.0  # short filters keep the 1600 calls quick


def run_call(kind, y, sr, hop, n_bins, bpo):
    if kind == 0:
        return _zentrova.cqt_magnitude(y, sr, hop, FMIN, n_bins, bpo)
    if kind == 1:
        return _zentrova.cqt_complex(y, sr, hop, FMIN, n_bins, bpo)
    return _zentrova.chroma_cqt(y, sr, hop, bpo, n_bins // bpo, 12, FMIN)


def plan(sets):
    """The calls of every thread: (kind, parameter set) pairs."""
    return [[((t + j) % 3, sets[(7 * t + j) % len(sets)]) for j in range(CALLS_PER_THREAD)] for t in range(N_THREADS)]


@pytest.mark.parametrize("threads_env, rate_offset", [("2", 0.0), (None, 0.5)])
def test_concurrent_calls_match_sequential_bits(monkeypatch, threads_env, rate_offset):
    if threads_env is None:
        monkeypatch.delenv("ZENTROVA_THREADS", raising=False)
    else:
        monkeypatch.setenv("ZENTROVA_THREADS", threads_env)
    sets = parameter_sets(rate_offset)
    rng = np.random.default_rng(11)
    signals = {s[4]: rng.standard_normal(s[4]).astype(np.float32) for s in sets}
    calls = plan(sets)
    results = [[None] * CALLS_PER_THREAD for _ in range(N_THREADS)]
    errors = []
    start = threading.Barrier(N_THREADS)

    def worker(t):
        try:
            start.wait()
            for j, (kind, (sr, hop, n_bins, bpo, n)) in enumerate(calls[t]):
                results[t][j] = run_call(kind, signals[n], sr, hop, n_bins, bpo)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    # Daemon threads: a deadlock fails the test instead of hanging the run.
    workers = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(N_THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(DEADLINE_S)
    assert not any(w.is_alive() for w in workers), "calls still running: deadlock or runaway"
    assert not errors, errors

    for t in range(N_THREADS):
        for j, (kind, (sr, hop, n_bins, bpo, n)) in enumerate(calls[t]):
            expected = run_call(kind, signals[n], sr, hop, n_bins, bpo)
            np.testing.assert_array_equal(results[t][j], expected, err_msg=f"thread {t} call {j}")


# --- the bank and FFT-setup cache ------------------------------------------------------------------------------------

# One octave of 600 filters some 9500 samples long: a second or more of bank building, a hundred times what a
# transform with banks at hand takes.
SLOW_BUILD = (22050.0, 512, 2000.0, 600, 600)


def test_a_slow_bank_build_on_one_thread_leaves_cached_transforms_on_others_running():
    y = np.random.default_rng(2).standard_normal(4096).astype(np.float32)
    cached = (22050.0, 256, 0.0, 84, 12)
    expected = _zentrova.cqt_magnitude(y, *cached)
    before = _zentrova.cache_info().misses
    slow = threading.Thread(target=_zentrova.cqt_magnitude, args=(y, *SLOW_BUILD), daemon=True)
    slow.start()
    # The bank is missed (and its entry made) before its rows are built.
    while _zentrova.cache_info().misses == before and slow.is_alive():
        time.sleep(0.001)
    for _ in range(20):
        assert_same_bits(_zentrova.cqt_magnitude(y, *cached), expected)
    assert slow.is_alive(), "the slow build ended before the cached transforms did"
    slow.join(DEADLINE_S)


def test_waiters_for_a_bank_being_built_get_the_one_bank_built():
    y = np.random.default_rng(4).standard_normal(4096).astype(np.float32)
    params = (22050.0, 512, 1900.0, 400, 400)  # a key no other test builds
    before = _zentrova.cache_info()
    results = [None] * 4

    def call(i):
        results[i] = _zentrova.cqt_magnitude(y, *params)

    workers = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(len(results))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(DEADLINE_S)
    after = _zentrova.cache_info()
    for result in results[1:]:
        assert_same_bits(result, results[0])
    # Whatever was built (the bank, and its setups unless another bank of its size made them) was built once and
    # kept; the other threads waited for it.
    assert after.misses - before.misses == after.entries - before.entries >= 1
    assert after.hits - before.hits >= len(results) - 1
