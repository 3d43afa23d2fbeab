"""The vector paths a test can force with ZENTROVA_SIMD, and raw-bit comparison of their results.

Every path of the build is a test parameter; one the processor lacks (AVX2 on an older x86-64) is skipped.
Only the test-only module can tell which paths this processor runs: without it, AVAILABLE is empty and
every test that runs on each path is skipped, while the rest of the suite still runs.
"""

import os
import platform

import numpy as np
import pytest

try:
    import _zentrova_testing
except ImportError:
    _zentrova_testing = None

BUILT = {"x86_64": ("avx2", "sse2", "scalar"), "amd64": ("avx2", "sse2", "scalar"),
         "aarch64": ("neon", "scalar"), "arm64": ("neon", "scalar")}.get(platform.machine().lower(), ("scalar",))
AVAILABLE = tuple(_zentrova_testing.available_vector_paths()) if _zentrova_testing else ()
_UNKNOWN = "without the test-only module _zentrova_testing the paths this processor runs are unknown"


def _lacking(path):
    return _UNKNOWN if _zentrova_testing is None else f"this processor lacks {path}"


def path_params():
    # Under the thread sanitizer, which slows every call many times over, one
    # path: the threads are started and joined by the same code on every path.
    paths = AVAILABLE[:1] if os.environ.get("ZENTROVA_SANITIZER") == "thread" else BUILT
    return [pytest.param(path, marks=pytest.mark.skipif(path not in AVAILABLE, reason=_lacking(path)))
            for path in paths]


def on_every_path(monkeypatch, compute):
    """compute() once on every path this processor runs: {path: result}."""
    if _zentrova_testing is None:
        pytest.skip(_UNKNOWN)
    results = {}
    for path in AVAILABLE:
        monkeypatch.setenv("ZENTROVA_SIMD", path)
        results[path] = compute()
    monkeypatch.delenv("ZENTROVA_SIMD")
    return results


def raw_bits(values):
    values = np.ascontiguousarray(values)
    if values.dtype == np.complex64:
        values = values.view(np.float32)
    assert values.dtype == np.float32
    return values.view(np.uint32)


def assert_same_bits(results):
    """Every path's result (an array or a tuple of arrays) equal bit for bit to the scalar path's."""
    def arrays(result):
        return result if isinstance(result, tuple) else (result,)

    reference = arrays(results["scalar"])
    for path, result in results.items():
        assert len(arrays(result)) == len(reference)
        for got, want in zip(arrays(result), reference):
            np.testing.assert_array_equal(raw_bits(got), raw_bits(want), err_msg=f"{path} differs from scalar")
