"""Repeated calls hold on to no memory."""

import subprocess
import sys
import textwrap

from conftest import skip_under_sanitizer

CHILD = textwrap.dedent(
    """
    import numpy as np
    import _zentrova

    def resident_kib():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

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
    before = resident_kib()
    run(10_000)
    print(before, resident_kib())
    """
)


@skip_under_sanitizer("a sanitizer's quarantine and shadow memory make the resident size meaningless")
def test_ten_thousand_calls_grow_resident_memory_by_under_2_mib():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True, timeout=600)
    before, after = map(int, out.stdout.split())
    assert after - before < 2048, f"resident size grew from {before} KiB to {after} KiB"
