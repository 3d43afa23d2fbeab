"""Valid but extreme parameters cost what the signal costs: the package's own
arrays are counted before they are made, or sized by what the signal needs,
and a stream opens without building filters its signal has not reached.

Each case runs in a child interpreter: the memory cases under an
address-space limit a little above what it has mapped at the start, so that
an array of the parameter's size fails there, not in the test process; the
streams and the empty stacks with the bank cache's counters, which show any
filter bank or FFT setup built.
"""

import json
import subprocess
import textwrap

import numpy as np
import pytest

import zentrova
from child_process import run_python
from conftest import skip_under_sanitizer

pytestmark = pytest.mark.serial

# Room the child leaves itself under its address-space limit: far more than
# the cases need, far less than the arrays their parameters once asked for.
ROOM_MIB = 768

LIMITED_CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import zentrova
    from child_process import status_kib

    sr = 22050
    t = np.arange(2 * sr) / sr
    # A4 20 cents sharp, with a little noise.
    y = np.sin(2 * np.pi * 440 * 2 ** (0.2 / 12) * t) + 0.01 * np.random.default_rng(0).standard_normal(t.size)
    zentrova.chroma_cens(y[:4096], sr)
    mapped = status_kib("VmSize") * 1024
    room = int(sys.argv[1]) * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room, resource.RLIM_INFINITY))
    outcomes = []
    for request in sys.argv[2:]:
        try:
            outcomes.append(["result", repr(eval(request))[:60]])
        except Exception as error:
            outcomes.append([type(error).__name__, str(error)])
    print(json.dumps(outcomes))
    """
)


def run_limited(*requests):
    done = run_python(LIMITED_CHILD, ROOM_MIB, *requests, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@skip_under_sanitizer("a sanitizer's shadow memory needs an unlimited address space")
def test_a_smoothing_window_beyond_the_machine_is_refused_before_it_is_made():
    requests = ["zentrova.chroma_cens(y, sr, win_len_smooth=10**9)", "zentrova.chroma_cens(y, sr, win_len_smooth=10**8)",
                "zentrova.chroma_cens(y, sr, win_len_smooth=10**6).shape"]
    huge, large, fitting = run_limited(*requests)
    for (kind, message), window, mib in zip([huge, large], [10**9, 10**8], [22888, 2288], strict=True):
        assert kind == "MemoryError", message
        assert message.startswith(f"chroma_cens's smoothing of 87 frames by win_len_smooth={window} needs {mib} MiB "
                                  "of memory, more than the "), message
        assert message.endswith(" MiB this machine can give"), message
    assert fitting == ["result", "(12, 87)"]


@skip_under_sanitizer("a sanitizer's shadow memory needs an unlimited address space")
def test_a_fine_tuning_histogram_takes_the_cells_the_peaks_fill_only():
    # 1 / resolution cells would be 7.45 GiB of counts.
    [(kind, value)] = run_limited("zentrova.estimate_tuning(y, sr, resolution=1e-9)")
    assert kind == "result", value
    assert float(value) == pytest.approx(0.2, abs=0.01)


# Streams from a latency of about 10**4 samples to one of 2**32: the last
# three once took 50 s to 170 s to open, a bank of filters as long as the
# latency built before the first sample.
STREAMS = [
    "zentrova.CqtStream(22050)",
    "zentrova.ChromaStream(192000, fmin=1.0)",
    "zentrova.HcqtStream(192000, fmin=0.1, harmonics=(1, 2))",
    "zentrova.CqtStream(192000, fmin=0.01)",
    "zentrova.ChromaStream(44100, fmin=0.01)",
    "zentrova.CqtStream(192000, fmin=0.01, bins_per_octave=240)",
    "zentrova.ChromaStream(44100, fmin=0.01, filter_scale=10)",
    "zentrova.HcqtStream(192000, hop_length=64, fmin=0.01, harmonics=(1,), output='complex')",
]

# Evaluates each request with the bank cache emptied, and prints what it gave (a stream's latency, or an array's
# shape and dtype) with the cache's counters after it, which show any filter bank or FFT setup built.
BUILT_CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import _zentrova, zentrova

    report = []
    for request in sys.argv[1:]:
        _zentrova.cache_clear()
        made = eval(request)
        what = made.latency if hasattr(made, "latency") else [list(made.shape), str(made.dtype)]
        report.append([what, list(_zentrova.cache_info())])
    print(json.dumps(report))
    """
)
NOTHING_BUILT = [0, 0, 0, 0, 0]


def built(requests, what):
    # A bound on a hang, not a measure of speed: each request takes milliseconds, or once took minutes.
    try:
        done = run_python(BUILT_CHILD, *requests, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what} took more than 120 s")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_opening_a_stream_builds_nothing_whatever_its_latency():
    # The last request shows that the counters see what a stream builds once its first frames are due.
    first_frames = f"(lambda s: s.push(np.zeros(s.latency + 4096, np.float32)))({STREAMS[0]})"
    *opened, (_, after_frames) = built([*STREAMS, first_frames], "opening the streams")
    latencies = [latency for latency, _ in opened]
    assert min(latencies) < 10**5 and max(latencies) > 2**32
    for request, (latency, counters) in zip(STREAMS, opened, strict=True):
        assert counters == NOTHING_BUILT, f"{request} (latency {latency}) built {counters} when it opened"
    entries, _, _, misses, _ = after_frames
    assert entries > 0 and misses > 0


# A stack of no signals once built the filter banks of one silent channel to
# learn its shape: seconds to minutes for filters longer than the signals.
EMPTY_STACKS = [
    "zentrova.cqt(np.zeros((0, 4000)), 192000, fmin=0.01)",
    "zentrova.chroma_cens(np.zeros((2, 0, 4000)), 44100, fmin=0.01)",
    "zentrova.hcqt(np.zeros((0, 4000)), 192000, fmin=0.01, output='complex')",
]


def test_a_stack_of_no_signals_is_shaped_without_building_filters():
    assert built(EMPTY_STACKS, "shaping the empty stacks") == [[[[0, 84, 8], "complex64"], NOTHING_BUILT],
                                                                [[[2, 0, 12, 8], "float32"], NOTHING_BUILT],
                                                                [[[0, 6, 72, 8], "complex64"], NOTHING_BUILT]]


# Stacks of no signals against one silent signal of the same length: the same
# shape and dtype, whether the stream that counts the frames reaches them or not.
@pytest.mark.parametrize("n", [0, 1, 511, 513, 1025, 20_000])
@pytest.mark.parametrize("call", [
    lambda y: zentrova.cqt(y, 22050),
    lambda y: zentrova.cqt_magnitude(y, 22050, hop_length=333),
    lambda y: zentrova.vqt(y, 22050, output="magnitude"),
    lambda y: zentrova.chroma_cens(y, 44100, hop_length=64),
    lambda y: zentrova.hcqt(y, 22050, output="complex"),
    lambda y: zentrova.cqt(y, 192000, fmin=0.5, hop_length=1024),
], ids=["cqt", "cqt_magnitude-odd-hop", "vqt", "chroma_cens", "hcqt", "long-filters"])
def test_an_empty_stack_has_the_shape_of_one_silent_signal(call, n):
    empty, one = call(np.zeros((0, n))), call(np.zeros((1, n)))
    assert (empty.shape[1:], empty.dtype) == (one.shape[1:], one.dtype)
