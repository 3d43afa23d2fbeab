"""Whatever it is handed, the module returns a result or raises TypeError,
ValueError or MemoryError: never a crash."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _zentrova

HERE = Path(__file__).resolve().parent


def test_property_based_hostile_arguments_never_crash(tmp_path):
    log = tmp_path / "calls.log"
    env = dict(os.environ, ZENTROVA_HOSTILE_LOG=str(log), PYTHONPATH=os.pathsep.join([str(HERE), *sys.path]))
    child = subprocess.run([sys.executable, str(HERE / "hostile_cases.py"), "200"], env=env,
                           capture_output=True, text=True, timeout=600)
    calls = log.read_text().splitlines() if log.exists() else []
    if child.returncode != 0:
        last = calls[-1] if calls else "(no call logged)"
        pytest.fail(f"exit {child.returncode} after {len(calls)} calls; last call: {last}\n{child.stderr[-3000:]}")
    assert len(calls) >= 400  # 200 examples for each entry point


Y = np.zeros(1000, np.float32)


# Regressions found by the property test and by review, each once a crash,
# an overflow or a silent wrong result.
@pytest.mark.parametrize(
    "call, error",
    [
        # (n + 1) / 2 overflowed for n = 2**31 - 1, giving a negative frame count.
        (lambda: _zentrova.cqt_magnitude(np.zeros(2**31 - 1, np.float32), 22050, 2, 0.0, 84, 12), MemoryError),
        # n / hop + 1 frames overflowed int32.
        (lambda: _zentrova.cqt_magnitude(np.zeros(2**31 - 1, np.float32), 22050, 1, 0.0, 84, 12), ValueError),
        # A result larger than the machine: refused instead of killing the process when filled.
        (lambda: _zentrova.cqt_complex(np.zeros(2**31 - 1, np.float32), 22050, 2**20, 0.0, 2**20, 2**18), MemoryError),
        # Filters longer than any supported transform.
        (lambda: _zentrova.cqt_magnitude(Y, 1e300, 2**30, 0.0, 84, 12), ValueError),
        (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 5e-324, 84, 12), ValueError),
        # Top frequency overflows to infinity.
        (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 2**20, 1), ValueError),
        # A rate whose Nyquist frequency rounds to 0: no bin fits below it.
        (lambda: _zentrova.cqt_magnitude(Y, 5e-324, 512, 0.0, 24, 12), ValueError),
    ],
)
def test_refused_extremes(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("sr", [1e-300, 1e-30, 0.5])
def test_extreme_but_valid_rates_give_results(sr):
    # log2(sr / cutoff) far outside int32 once made the early halving count undefined.  The bins lie where the
    # rate carries them, fmin a twentieth of it (close enough to sr / 2 for no halving before the highest octave).
    out = _zentrova.cqt_magnitude(Y, sr, 512, sr / 20, 24, 12)
    assert out.shape == (24, 1000 // 512 + 1)


def test_nan_and_infinite_samples_do_not_crash():
    y = np.random.default_rng(0).standard_normal(5000).astype(np.float32)
    y[[10, 2000]] = np.nan
    y[3000] = np.inf
    out = _zentrova.cqt_magnitude(y, 22050, 256, 0.0, 36, 12)
    assert out.shape == (36, 5000 // 256 + 1)
    assert np.isnan(out).any()
