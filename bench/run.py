"""Benchmark of the whole transform: `make bench` runs it.

For 180 s of audio at 22050 Hz (hop 512, 84 bins at 12 per octave) and at
44100 Hz (252 bins at 36 per octave), with ZENTROVA_THREADS=1 and unset, it
prints the time of a warm call, seconds of audio per second of compute, the
extra cost of the first (cold) call, where the time goes, how the cost grows
with the signal's length, and the ratio to a vectorised NumPy/SciPy version of
the same algorithm measured in the same run.  Each measurement runs in a
fresh process, so the cold call is really cold; the speed-up of the threads
and the growth with length are also measured by calls taken in turns within
one process, which this machine's drifting speed cannot skew.  Last, the cost
of watching for Ctrl-C: the same calls on the main thread (watched when long)
and on another thread (never watched), by turns.
"""

import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CASES = {
    "22050 Hz, 84 bins / 12": dict(sr=22050, n_bins=84, bins_per_octave=12),
    "44100 Hz, 252 bins / 36": dict(sr=44100, n_bins=252, bins_per_octave=36),
}
HOP = 512
REPEATS = 9


def test_signal(seconds, sr):
    rng = np.random.default_rng(0)
    t = np.arange(int(seconds * sr)) / sr
    tones = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 261.63, 440.0, 1318.5))
    return (0.2 * tones + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


def zentrova_call(case, y):
    """The benchmarked call: magnitudes of `y` with the case's parameters."""
    import _zentrova

    params = CASES[case]
    return lambda: _zentrova.cqt_magnitude(y, params["sr"], HOP, 0.0, params["n_bins"], params["bins_per_octave"])


def measure(case, seconds, engine):
    """Runs in a child process; prints one JSON line."""
    params = CASES[case]
    y = test_signal(seconds, params["sr"])
    if engine == "zentrova":
        call = zentrova_call(case, y)
    else:
        sys.path.insert(0, str(HERE))
        import numpy_cqt

        def call():
            return numpy_cqt.cqt_magnitude(y, params["sr"], HOP, 0.0, params["n_bins"], params["bins_per_octave"])

    start = time.perf_counter()
    call()
    cold = time.perf_counter() - start
    warm = []
    for _ in range(REPEATS if engine == "zentrova" else 3):
        start = time.perf_counter()
        call()
        warm.append(time.perf_counter() - start)
    result = {"cold": cold, "warm": statistics.median(warm), "best": min(warm)}
    # The stage profile is taken on one thread only (its FFT share is timed alone there).
    if engine == "zentrova" and os.environ.get("ZENTROVA_THREADS") == "1":
        result["profile"] = stage_profile(case, seconds)
    print(json.dumps(result))


def stage_profile(case, seconds):
    """Seconds per stage of one call, from the profiling program built beside the modules."""
    params = CASES[case]
    program = HERE.parent / "build" / "dev" / "zentrova_stage_profile"
    arguments = [params["sr"], HOP, params["n_bins"], params["bins_per_octave"], seconds]
    out = subprocess.run([str(program), *map(str, arguments)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def measure_scaling(case, short_seconds, long_seconds):
    """Runs in a child process: warm calls on the short and the long signal by
    turns, so that drift of the machine's speed affects both alike."""
    calls = [zentrova_call(case, test_signal(s, CASES[case]["sr"])) for s in (short_seconds, long_seconds)]
    times = [[], []]
    for call in calls:
        call()
    for _ in range(REPEATS):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            call()
            times[i].append(time.perf_counter() - start)
    print(json.dumps({"short": statistics.median(times[0]), "long": statistics.median(times[1])}))


def measure_speedup(case, seconds):
    """Runs in a child process: warm calls with ZENTROVA_THREADS=1 and unset by
    turns (the variable is read on every call), for the same reason."""
    call = zentrova_call(case, test_signal(seconds, CASES[case]["sr"]))
    times = {"1": [], None: []}
    call()
    for _ in range(REPEATS):
        for setting in times:
            if setting is None:
                os.environ.pop("ZENTROVA_THREADS", None)
            else:
                os.environ["ZENTROVA_THREADS"] = setting
            start = time.perf_counter()
            call()
            times[setting].append(time.perf_counter() - start)
    print(json.dumps({"one": statistics.median(times["1"]), "unset": statistics.median(times[None])}))


def measure_watch_cost(case):
    """Runs in a child process: the same calls on the main thread, which
    watches for Ctrl-C during long calls, and on another thread, which has no
    signals to watch, taken in turns."""
    import threading

    results = {}
    for seconds in (1, 10, 180):
        call = zentrova_call(case, test_signal(seconds, CASES[case]["sr"]))
        call()
        main, other = [], []

        def timed(into):
            start = time.perf_counter()
            call()
            into.append(time.perf_counter() - start)

        for _ in range(REPEATS * 3):
            timed(main)
            side = threading.Thread(target=timed, args=(other,))
            side.start()
            side.join()
        results[seconds] = {"main": min(main), "other": min(other)}
    print(json.dumps(results))


def child(case, seconds, engine, threads=None):
    env = dict(os.environ)
    env.pop("ZENTROVA_THREADS", None)
    if threads is not None:
        env["ZENTROVA_THREADS"] = str(threads)
    out = subprocess.run(
        [sys.executable, __file__, "--child", case, str(seconds), engine],
        env=env, check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def describe_machine():
    try:
        import _zentrova_testing

        backend = _zentrova_testing.simd_backend
    except ImportError:
        backend = "unknown"
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    print(f"machine: {cpu}, {os.cpu_count()} hardware threads, {platform.system()} {platform.machine()}")
    print(f"python {platform.python_version()}, numpy {np.__version__}, vector back-end: {backend}")


def main():
    describe_machine()
    seconds = 180
    for case in CASES:
        print(f"\n== {case}, hop {HOP}, {seconds} s of audio ==")
        numpy_run = child(case, seconds, "numpy")
        profile = None
        for threads, label in ((1, "ZENTROVA_THREADS=1"), (None, "ZENTROVA_THREADS unset")):
            run = child(case, seconds, "zentrova", threads)
            if threads == 1:
                profile = run["profile"]
            warm = run["warm"]
            print(f"{label:24s} warm {warm * 1e3:8.2f} ms (best {run['best'] * 1e3:.2f})"
                  f"  {seconds / warm:8.0f} s audio/s"
                  f"  cold call +{(run['cold'] - warm) * 1e3:.1f} ms"
                  f"  NumPy/SciPy {numpy_run['warm'] * 1e3:.1f} ms, ratio ours/NumPy {warm / numpy_run['warm']:.3f}")
        speedup = child(case, seconds, "speedup")
        print(f"threads unset / one thread, calls by turns: {speedup['one'] * 1e3:.2f} -> {speedup['unset'] * 1e3:.2f} ms,"
              f" speed-up {speedup['one'] / speedup['unset']:.2f} x on {os.cpu_count()} hardware threads")
        total = sum(profile.values())
        shares = ", ".join(f"{k} {100 * v / total:.0f}%" for k, v in profile.items())
        print(f"profile (one thread, timed stages): {shares}")
        scaling = child(case, 60, "scaling", 1)
        print(f"length scaling (one thread, calls by turns): 180 s costs"
              f" {scaling['long'] / scaling['short']:.2f} x 60 s (linear: 3)")
    watch = child(next(iter(CASES)), 0, "watch", 1)
    print("\n== the cost of watching for Ctrl-C (one thread, best of calls by turns) ==")
    for seconds, times in watch.items():
        print(f"{seconds:>4} s of audio: main thread (watched when long) {times['main'] * 1e3:8.3f} ms,"
              f" another thread (never watched) {times['other'] * 1e3:8.3f} ms,"
              f" difference {100 * (times['main'] / times['other'] - 1):+.1f} %")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.argv[4] == "scaling":
            measure_scaling(sys.argv[2], float(sys.argv[3]), 180)
        elif sys.argv[4] == "speedup":
            measure_speedup(sys.argv[2], float(sys.argv[3]))
        elif sys.argv[4] == "watch":
            measure_watch_cost(sys.argv[2])
        else:
            measure(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    else:
        main()
