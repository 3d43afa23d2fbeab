"""Repeated calls hold on to no memory."""

import textwrap

import pytest

from child_process import run_python
from conftest import skip_under_sanitizer

pytestmark = pytest.mark.serial

CHILD = textwrap.dedent(
    """
    import numpy as np
    import _zentrova
    from child_process import status_kib

    y = np.random.default_rng(0).standard_normal(8_000).astype(np.float32)
    calls = [
        lambda: _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 12),
        lambda: _zentrova.cqt_complex(y, 22050, 511, 220.0, 48, 24),
        lambda: _zentrova.chroma_cqt(y, 22050, 256, 36, 5, 12, 0.0),
        lambda: _zentrova.cqt_magnitude(y, 0.0, 512, 0.0, 84, 12),  # refused: the error path too
    ]

    def run(count):
        for i in range(count):
            try:
                calls[i % len(calls)]()
            except ValueError:
                pass

    run(200)  # caches warm
    before = status_kib("VmRSS")
    run(10_000)
    print(before, status_kib("VmRSS"))
    """
)


@skip_under_sanitizer("a sanitizer's quarantine and shadow memory make the resident size meaningless")
def test_ten_thousand_calls_grow_resident_memory_by_under_2_mib():
    out = run_python(CHILD, timeout=600)
    assert out.returncode == 0, out.stderr
    before, after = map(int, out.stdout.split())
    assert after - before < 2048, f"resident size grew from {before} KiB to {after} KiB"


GROWTH_CHILD = textwrap.dedent(
    """
    import numpy as np
    from child_process import status_kib

    before = status_kib("VmRSS")
    block = np.ones(64 << 20, np.uint8)  # every page touched
    during = status_kib("VmRSS")
    del block
    print(before, during, status_kib("VmRSS"), status_kib("VmHWM"))
    """
)


@skip_under_sanitizer("a sanitizer's quarantine keeps freed memory resident")
def test_the_reader_of_the_resident_size_sees_64_mib_come_and_go():
    out = run_python(GROWTH_CHILD, timeout=120)
    assert out.returncode == 0, out.stderr
    before, during, after, peak = map(int, out.stdout.split())
    assert during - before >= 60 * 1024 and during - after >= 60 * 1024
    assert peak - after >= 60 * 1024  # the peak is counted as pages come, in steps: not exactly `during`
