"""The bank and FFT-setup cache seen from one thread: a bound kept over many
parameter sets, results that never depend on what it holds, banks that a
live stream keeps while the cache drops them, and clearing.  (Threads that
share it are in test_concurrency.py.)"""

import json
import os
import subprocess
import sys

import numpy as np

import _zentrova
from conftest import assert_same_bits

DEADLINE_S = 300


CACHE_CHILD = """
import hashlib, json, sys
import numpy as np
import _zentrova

order = json.loads(sys.argv[1])
fresh = sys.argv[2] == "fresh"
y = np.random.default_rng(0).standard_normal(3000).astype(np.float32)
digests, largest = {}, 0
for i in order:
    sr = 8000.0 + 11.0 * i
    if fresh:
        _zentrova.cache_clear()
    if i % 2:
        out = _zentrova.cqt_complex(y, sr, 128 + i % 3, 55.0 + i % 7, 24 + i % 13, 12 + 12 * (i % 2))
    else:
        out = _zentrova.chroma_cqt(y, sr, 128, 12 * (1 + i % 3), 3, 12, 55.0)
    digests[i] = hashlib.sha256(out.tobytes()).hexdigest()
    largest = max(largest, _zentrova.cache_info().bytes)
print(json.dumps({"digests": digests, "largest": largest, "info": list(_zentrova.cache_info())}))
"""


def run_cache_child(order, mode, cache_mb):
    env = dict(os.environ, ZENTROVA_CACHE_MB=str(cache_mb))
    done = subprocess.run([sys.executable, "-c", CACHE_CHILD, json.dumps(order), mode], capture_output=True,
                          text=True, env=env, timeout=DEADLINE_S)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_many_parameter_sets_keep_the_cache_within_its_bound_and_the_bits_of_a_fresh_cache():
    sets = list(range(500))
    bounded = run_cache_child(sets, "bounded", 1)
    entries, size, hits, misses, evictions = bounded["info"]
    assert bounded["largest"] <= 1 << 20
    assert evictions > 0 and misses == evictions + entries
    fresh = run_cache_child(sets[::-1], "fresh", 256)
    assert bounded["digests"] == fresh["digests"]


def test_a_live_stream_keeps_its_banks_while_the_cache_drops_everything(monkeypatch):
    monkeypatch.setenv("ZENTROVA_CACHE_MB", "0")
    params = (21011.0, 256, 0.0, 72, 12)
    y = np.random.default_rng(8).standard_normal(50_000).astype(np.float32)
    stream = _zentrova.CqtStream(*params, "complex")
    first = stream.push(y[:20_000])
    _zentrova.cache_clear()
    # Other parameter sets fill and empty the cache in between.
    for sr in (21013.0, 21017.0, 21019.0):
        _zentrova.cqt_complex(y[:5000], sr, 256, 0.0, 72, 12)
    assert _zentrova.cache_info().evictions > 0
    rest = stream.push(y[20_000:])
    last = stream.finish()
    assert_same_bits(np.concatenate([first, rest, last], axis=1), _zentrova.cqt_complex(y, *params))


def test_clearing_the_cache_empties_it_and_zeroes_its_counters():
    _zentrova.cqt_magnitude(np.ones(2048, np.float32), 20011.0, 512, 0.0, 36, 12)
    assert _zentrova.cache_info().entries > 0
    _zentrova.cache_clear()
    assert tuple(_zentrova.cache_info()) == (0, 0, 0, 0, 0)
    assert _zentrova.cache_info()._fields == ("entries", "bytes", "hits", "misses", "evictions")
