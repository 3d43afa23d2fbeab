"""Requests too large for the machine are refused before they take memory,
and Ctrl-C stops a long call promptly and cleanly.

Both run in child interpreters, so that a failure cannot take the suite down.
"""

import json
import re
import textwrap

import pytest

from child_process import interrupt_once_started, run_python
from conftest import skip_under_sanitizer

pytestmark = pytest.mark.serial

# Each request would need far more memory than any machine this runs on: the
# per-bin vectors of 2**31 bins, the result of 2**30 frames, the halving
# buffers of a long signal.  The first two are calls that once grew past
# 14 GB before failing.
OVERSIZED = [
    "_zentrova.cqt_complex(np.zeros(1, np.float32), 0.5, 1048576, 27.5, 2147483647, 2147483647)",
    "_zentrova.chroma_cqt(noise(4096), 22050.0, 3, 2147483647, 1, 12, 1000.0)",
    "_zentrova.cqt_magnitude(noise(4096), 22050.0, 512, 0.0, 2**30, 2**30)",
    "_zentrova.cqt_magnitude(np.zeros(2**30, np.float32), 22050.0, 1, 0.0, 84, 12)",
    "_zentrova.chroma_cqt(np.zeros(2**30, np.float32), 22050.0, 1, 36, 7, 12, 0.0)",
    "_zentrova.cqt_complex(np.zeros(2**31 - 1, np.float32), 22050.0, 2**20, 0.0, 2**20, 2**18)",
    "_zentrova.hcqt(np.zeros(2**30, np.float32), 22050.0, 1, 0.0, 72, 12, (0.5, 1, 2, 3, 4, 5), 'complex')",
    "_zentrova.HcqtStream(22050.0, 512, 0.0, 2**29, 2**29, (1, 1.5), 'complex')",
]

MEMORY_CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import _zentrova
    from child_process import status_kib

    def noise(n):
        return np.random.default_rng(0).standard_normal(n).astype(np.float32)

    outcomes = []
    for request in sys.argv[1:]:
        try:
            eval(request)
            outcomes.append(["no error", ""])
        except Exception as error:
            outcomes.append([type(error).__name__, str(error)])
    print(json.dumps({"outcomes": outcomes, "peak_mib": status_kib("VmHWM") / 1024}))
    """
)


@skip_under_sanitizer("a sanitizer's shadow memory makes the resident size meaningless")
def test_requests_beyond_the_machine_raise_memory_error_before_taking_memory():
    done = run_python(MEMORY_CHILD, *OVERSIZED, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    for request, (kind, message) in zip(OVERSIZED, report["outcomes"], strict=True):
        assert kind == "MemoryError", f"{request}: {kind} {message}"
        # The message names the request and what it needs.
        assert "n_bins=" in message and "MiB" in message, message
    assert report["peak_mib"] < 300


# Asked under an address-space limit a little above what the child has mapped, so that it is refused on any
# machine: a CQT of 2**24 zeros (reserved, never touched) at hop 1, whose result alone is (2**24 + 1) frames of 84
# float32 magnitudes.
COUNTED_CHILD = textwrap.dedent(
    """
    import json, resource
    import numpy as np
    import _zentrova
    from child_process import status_kib

    y = np.zeros(2**24, np.float32)
    room = status_kib("VmSize") * 1024 + (256 << 20)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (room if hard == resource.RLIM_INFINITY else min(room, hard), hard))
    try:
        _zentrova.cqt_magnitude(y, 22050.0, 1, 0.0, 84, 12)
        print(json.dumps(["no error", ""]))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
    """
)


@skip_under_sanitizer("a sanitizer reserves its shadow memory in the address space this limits")
def test_a_refusal_states_at_least_the_memory_of_the_result():
    done = run_python(COUNTED_CHILD, timeout=120)
    assert done.returncode == 0, done.stderr
    kind, message = json.loads(done.stdout)
    assert kind == "MemoryError", message
    needs = re.search(r"needs (\d+) MiB", message)
    assert needs is not None, message
    assert int(needs[1]) >= (2**24 + 1) * 84 * 4 // 2**20, message


# Calls that would run for minutes: one bank of 20000 filters being built,
# the frames of seven octaves of 1000-filter banks with a hop of 1, and
# millions of frames of small transforms, which only the frame loop's own
# check stops promptly (no transform is long enough to check inside).
LONG_CALLS = {
    "bank build": "_zentrova.cqt_magnitude(y, 22050.0, 512, 2000.0, 20000, 20000)",
    "frames": "_zentrova.chroma_cqt(y, 22050.0, 1, 1000, 7, 12, -5.0)",
    "small frames": "_zentrova.cqt_magnitude(np.ones(2**23, np.float32), 22050.0, 1, 1000.0, 24, 12)",
    "harmonics": "_zentrova.hcqt(y, 22050.0, 1, 0.0, 7000, 1000, (1, 1.25), 'magnitude')",
    "adjoint": "_zentrova.cqt_adjoint(np.zeros((20000, 9), np.complex64), 22050.0, 512, 2000.0, 20000, 4096)",
}

INTERRUPT_CHILD = textwrap.dedent(
    """
    import json, os, sys, time
    import numpy as np
    import _zentrova

    def threads():
        return len(os.listdir("/proc/self/task"))

    y = np.random.default_rng(0).standard_normal(4096).astype(np.float32)
    # Frames enough for every worker thread a long call may use: they are
    # started now and parked between calls, so that only threads the
    # interrupted call leaves behind are counted.
    _zentrova.cqt_complex(np.zeros(1 << 14, np.float32), 22050.0, 1, 1000.0, 12, 12)
    baseline, entries = threads(), _zentrova.cache_info().entries
    # Called outside eval: an interrupt inside eval'd code would make the
    # interpreter end by SIGINT at exit even when the exception is caught.
    call = eval("lambda: " + sys.argv[1])
    print("started", flush=True)
    try:
        call()
        outcome, at = "finished", time.monotonic()
    except KeyboardInterrupt:
        outcome, at = "KeyboardInterrupt", time.monotonic()
    entries_added = _zentrova.cache_info().entries - entries
    after = _zentrova.cqt_complex(y, 22050.0, 256, 0.0, 84, 12)
    print(json.dumps({"outcome": outcome, "at": at, "threads_left": threads() - baseline,
                      "entries_added": entries_added,
                      "after": after.view(np.uint32).tolist()}))
    """
)

FRESH = textwrap.dedent(
    """
    import json
    import numpy as np
    import _zentrova
    y = np.random.default_rng(0).standard_normal(4096).astype(np.float32)
    print(json.dumps(_zentrova.cqt_complex(y, 22050.0, 256, 0.0, 84, 12).view(np.uint32).tolist()))
    """
)


@skip_under_sanitizer("instrumented builds are too slow for the timing of a prompt stop")
@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_call_promptly_and_leaves_nothing_behind(zt, call):
    returncode, out, err, sent = interrupt_once_started(INTERRUPT_CHILD, call, after=1.0, timeout=60)
    assert returncode == 0, err
    report = json.loads(out)
    assert report["outcome"] == "KeyboardInterrupt"
    assert report["at"] - sent < 1.0
    assert report["threads_left"] == 0
    if call == LONG_CALLS["bank build"]:
        # The bank's two FFT setups, made before its rows, are kept; the
        # unfinished bank is not.
        assert report["entries_added"] == 2
    fresh = run_python(FRESH, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    assert report["after"] == json.loads(fresh.stdout)
