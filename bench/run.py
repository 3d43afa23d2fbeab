"""Benchmark of the whole transform: `make bench` runs it.

Three cases of 180 s of audio: 22050 Hz with hop 512 and 84 bins at 12 per
octave, 44100 Hz with 252 bins at 36 per octave, and the chromagram of 36
bins per octave over 7 octaves at 22050 Hz.  For each, the 4-lane vector path
and the 8-lane one (forced through ZENTROVA_SIMD, read on every call) side by
side, on one thread and on two, measured by calls taken in turns within one
process, so that this machine's drifting speed affects all alike: best and
median of the warm calls.  Then the cold first call, a vectorised NumPy/SciPy
version of the same algorithm measured in the same run, and where the time
goes on one thread on either path (bench/stage_profile.cpp).  Then the cost
of watching for Ctrl-C: the same calls on the main thread (watched when long)
and on another thread (never watched), by turns.  Last, the cost of the
package's call against the module's on 1 s and 180 s, the cost of the
module's check of the samples (NaN, infinity, too loud) against the call, and
the transform's variants on the target case at one thread, by turns: the
variable-Q transform (critical-band bandwidths) against the CQT, CENS chroma
against chroma, and the tuning estimate.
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
HOP = 512
SECONDS = 180
REPEATS = 11
CASES = {
    "22050 Hz, 84 bins / 12": dict(kind="cqt", sr=22050, n_bins=84, bins_per_octave=12),
    "44100 Hz, 252 bins / 36": dict(kind="cqt", sr=44100, n_bins=252, bins_per_octave=36),
    "chroma 36 x 7, 22050 Hz": dict(kind="chroma", sr=22050, n_bins=252, bins_per_octave=36),
}
# The target case and what it must reach on this machine.
TARGET_CASE = "22050 Hz, 84 bins / 12"
TARGET_MS = 20.0
TARGET_SPEEDUP = 1.7


def test_signal(seconds, sr):
    rng = np.random.default_rng(0)
    t = np.arange(int(seconds * sr)) / sr
    tones = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 261.63, 440.0, 1318.5))
    return (0.2 * tones + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


def zentrova_call(case, y):
    """The benchmarked call: magnitudes (or the chromagram) of `y` with the case's parameters."""
    import _zentrova

    p = CASES[case]
    if p["kind"] == "chroma":
        return lambda: _zentrova.chroma_cqt(y, p["sr"], HOP, p["bins_per_octave"], 7, 12, 0.0)
    return lambda: _zentrova.cqt_magnitude(y, p["sr"], HOP, 0.0, p["n_bins"], p["bins_per_octave"])


def vector_paths():
    """The 4-lane path and, where the processor has one, the 8-lane path."""
    import _zentrova_testing

    available = _zentrova_testing.available_vector_paths()
    four = "sse2" if "sse2" in available else ("neon" if "neon" in available else "scalar")
    return [four] + (["avx2"] if "avx2" in available else [])


def measure_paths(case):
    """Runs in a child process: every path and thread count by turns; prints one JSON line."""
    p = CASES[case]
    call = zentrova_call(case, test_signal(SECONDS, p["sr"]))
    start = time.perf_counter()
    call()
    result = {"cold": time.perf_counter() - start, "times": {}, "profiles": {}}
    settings = [(path, threads) for path in vector_paths() for threads in ("1", "2")]
    times = {setting: [] for setting in settings}
    for setting in settings:  # every setting warm before the turns begin
        os.environ["ZENTROVA_SIMD"], os.environ["ZENTROVA_THREADS"] = setting
        call()
    for _ in range(REPEATS):
        for setting in settings:
            os.environ["ZENTROVA_SIMD"], os.environ["ZENTROVA_THREADS"] = setting
            start = time.perf_counter()
            call()
            times[setting].append(time.perf_counter() - start)
    result["times"] = {f"{path}/{threads}": t for (path, threads), t in times.items()}
    if p["kind"] == "cqt":
        for path in vector_paths():
            runs = [stage_profile(case, path) for _ in range(3)]
            result["profiles"][path] = {stage: min(run[stage] for run in runs) for stage in runs[0]}
    print(json.dumps(result))


def stage_profile(case, path):
    """Seconds per stage of one call on one thread and the given vector path, from the profiling
    program built beside the modules."""
    p = CASES[case]
    program = HERE.parent / "build" / "dev" / "zentrova_stage_profile"
    arguments = [p["sr"], HOP, p["n_bins"], p["bins_per_octave"], SECONDS]
    env = dict(os.environ, ZENTROVA_SIMD=path, ZENTROVA_THREADS="1")
    out = subprocess.run([str(program), *map(str, arguments)], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def measure_watch_cost(case):
    """Runs in a child process: the same calls on the main thread, which watches for Ctrl-C during
    long calls, and on another thread, which has no signals to watch, taken in turns."""
    import threading

    os.environ["ZENTROVA_THREADS"] = "1"
    results = {}
    for seconds in (1, 10, SECONDS):
        call = zentrova_call(case, test_signal(seconds, CASES[case]["sr"]))
        call()
        main, other = [], []

        def timed(into):
            start = time.perf_counter()
            call()
            into.append(time.perf_counter() - start)

        for _ in range(3 * REPEATS):
            timed(main)
            side = threading.Thread(target=timed, args=(other,))
            side.start()
            side.join()
        results[seconds] = {"main": min(main), "other": min(other)}
    print(json.dumps(results))


def measure_numpy(case):
    """Runs in a child process: the NumPy/SciPy version's best of three warm calls."""
    sys.path.insert(0, str(HERE))
    import numpy_cqt

    p = CASES[case]
    y = test_signal(SECONDS, p["sr"])
    numpy_cqt.cqt_magnitude(y, p["sr"], HOP, 0.0, p["n_bins"], p["bins_per_octave"])
    best = 1e300
    for _ in range(3):
        start = time.perf_counter()
        numpy_cqt.cqt_magnitude(y, p["sr"], HOP, 0.0, p["n_bins"], p["bins_per_octave"])
        best = min(best, time.perf_counter() - start)
    print(json.dumps({"best": best}))


def measure_variants(case):
    """Runs in a child process at one thread: the variants and what they are compared with, by turns."""
    os.environ["ZENTROVA_THREADS"] = "1"
    import zentrova

    sr = CASES[case]["sr"]
    y = test_signal(SECONDS, sr)
    calls = {
        "cqt_magnitude": lambda: zentrova.cqt_magnitude(y, sr, hop_length=HOP),
        "vqt (gamma=None)": lambda: zentrova.vqt(y, sr, hop_length=HOP, output="magnitude"),
        "chroma": lambda: zentrova.chroma(y, sr, hop_length=HOP),
        "chroma_cens": lambda: zentrova.chroma_cens(y, sr, hop_length=HOP),
        "estimate_tuning": lambda: zentrova.estimate_tuning(y, sr),
    }
    times = {name: [] for name in calls}
    for call in calls.values():
        call()
    for _ in range(5):
        for name, call in calls.items():
            started = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - started)
    print(json.dumps({name: min(values) for name, values in times.items()}))


def report_variants():
    best = child("variants", TARGET_CASE)
    print(f"\n== the variants: {TARGET_CASE}, {SECONDS} s, one thread, best of 5 calls by turns ==")
    for name, seconds in best.items():
        print(f"{name:18s} {seconds * 1e3:9.1f} ms")
    print(f"ratio vqt / cqt_magnitude {best['vqt (gamma=None)'] / best['cqt_magnitude']:.3f};"
          f" chroma_cens / chroma {best['chroma_cens'] / best['chroma']:.3f}")


def child(what, case):
    env = dict(os.environ)
    env.pop("ZENTROVA_THREADS", None)
    env.pop("ZENTROVA_SIMD", None)
    out = subprocess.run([sys.executable, __file__, "--child", what, case],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def describe_machine():
    import _zentrova_testing

    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    print(f"machine: {cpu}, {os.cpu_count()} hardware threads, {platform.system()} {platform.machine()}")
    print(f"python {platform.python_version()}, numpy {np.__version__}; vector paths here:"
          f" {', '.join(_zentrova_testing.available_vector_paths())}"
          f" (default {_zentrova_testing.selected_vector_path()}); compared: {' and '.join(vector_paths())}")


def milliseconds(values):
    return f"{min(values) * 1e3:7.2f} / {statistics.median(values) * 1e3:7.2f}"


def report_case(case, run, numpy_best):
    paths = vector_paths()
    print(f"\n== {case}, hop {HOP}, {SECONDS} s of audio; warm calls by turns, best / median ms ==")
    print(f"{'threads':8s}" + "".join(f"{path:>20s}" for path in paths) + ("   4 / 8 lanes (best)" if len(paths) > 1 else ""))
    best = {}
    for threads in ("1", "2"):
        row = [run["times"][f"{path}/{threads}"] for path in paths]
        best[threads] = [min(t) for t in row]
        ratio = f"{best[threads][0] / best[threads][-1]:16.2f} x" if len(paths) > 1 else ""
        print(f"{threads:8s}" + "".join(f"{milliseconds(t):>20s}" for t in row) + ratio)
    default_best = best["1"][-1]
    print(f"cold first call (default path, threads unset): {run['cold'] * 1e3:.1f} ms;"
          f" {SECONDS / default_best:.0f} s of audio per second on one thread")
    if numpy_best is not None:
        print(f"NumPy/SciPy version: {numpy_best * 1e3:.1f} ms, ratio ours ({paths[-1]}, one thread)/NumPy"
              f" {default_best / numpy_best:.3f}")
    for path, profile in run["profiles"].items():
        shares = ", ".join(f"{stage} {seconds * 1e3:.2f} ms" for stage, seconds in profile.items())
        print(f"profile {path} (one thread, timed stages): {shares}")
    if case == TARGET_CASE and len(paths) > 1:
        fast_ms = best["1"][-1] * 1e3
        speedup = best["1"][0] / best["1"][-1]
        print(f"targets: one thread <= {TARGET_MS:.0f} ms: {'met' if fast_ms <= TARGET_MS else 'MISSED'}"
              f" ({fast_ms:.2f} ms); >= {TARGET_SPEEDUP} x the 4-lane path:"
              f" {'met' if speedup >= TARGET_SPEEDUP else 'MISSED'} ({speedup:.2f} x)")


def report_watch_cost():
    watch = child("watch", TARGET_CASE)
    print(f"\n== the cost of watching for Ctrl-C: {TARGET_CASE}, one thread, best of calls by turns ==")
    for seconds, times in watch.items():
        print(f"{seconds:>4} s of audio: main thread (watched when long) {times['main'] * 1e3:8.3f} ms,"
              f" another thread (never watched) {times['other'] * 1e3:8.3f} ms,"
              f" difference {100 * (times['main'] / times['other'] - 1):+.1f} %")


def by_turns(calls, repeats):
    """The best time of each call, the calls taken in turns `repeats` times after one call each."""
    for run in calls.values():
        run()
    times = {name: [] for name in calls}
    for _ in range(repeats):
        for name, run in calls.items():
            started = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - started)
    return {name: min(values) for name, values in times.items()}


def report_finite_check():
    """The samples' check (NaN, infinity, too loud), made by the module in the first halving when the
    package asks for it: the module's call with and without it, and the package's NumPy check of before
    (which the package still uses for estimate_tuning and to name a stack's channel), by turns."""
    import _zentrova
    from zentrova._transform import refuse_non_finite

    p = CASES[TARGET_CASE]
    sr = p["sr"]
    y = test_signal(SECONDS, sr)

    def module(**keywords):
        return lambda: _zentrova.cqt_magnitude(y, sr, HOP, 0.0, p["n_bins"], p["bins_per_octave"], threads=2,
                                               **keywords)

    best = by_turns({"call": module(), "checked": module(check_samples=True),
                     "numpy": lambda: refuse_non_finite(y, sr)}, 2 * REPEATS)
    cost = best["checked"] / best["call"] - 1
    print(f"\n== the check for NaN, infinity and too loud samples: {SECONDS} s at {sr} Hz, two threads,"
          f" best of {2 * REPEATS} calls by turns ==")
    print(f"module call {best['call'] * 1e3:.2f} ms, with check_samples=True {best['checked'] * 1e3:.2f} ms:"
          f" {100 * cost:+.1f} % (target <= 2 %: {'met' if cost <= 0.02 else 'MISSED'}); the separate NumPy"
          f" check it replaces: {best['numpy'] * 1e3:.2f} ms, {100 * best['numpy'] / best['call']:.1f} %")


def measure_overhead(case):
    """Runs in a child process at one thread: the package's call against the module's on 1 s and 180 s."""
    os.environ["ZENTROVA_THREADS"] = "1"
    import _zentrova
    import zentrova

    p = CASES[case]
    sr = p["sr"]
    results = {}
    for seconds, repeats in ((1, 400), (SECONDS, REPEATS)):
        y = test_signal(seconds, sr)
        best = by_turns({
            "module": lambda: _zentrova.cqt_magnitude(y, sr, HOP, 0.0, p["n_bins"], p["bins_per_octave"]),
            "package": lambda: zentrova.cqt_magnitude(y, sr, hop_length=HOP, n_bins=p["n_bins"],
                                                      bins_per_octave=p["bins_per_octave"]),
        }, repeats)
        results[seconds] = best
    print(json.dumps(results))


def report_overhead():
    best = child("overhead", TARGET_CASE)
    print(f"\n== the package's call against the module's: {TARGET_CASE}, one thread, best of calls by turns ==")
    for seconds, target in (("1", 1.05), (str(SECONDS), 1.02)):
        times = best[seconds]
        ratio = times["package"] / times["module"]
        print(f"{seconds:>4} s of audio: package {times['package'] * 1e6:10.1f} us, module"
              f" {times['module'] * 1e6:10.1f} us, ratio {ratio:.3f} (target <= {target}:"
              f" {'met' if ratio <= target else 'MISSED'})")


def main():
    describe_machine()
    for case, params in CASES.items():
        numpy_best = child("numpy", case)["best"] if params["kind"] == "cqt" else None
        report_case(case, child("paths", case), numpy_best)
    report_watch_cost()
    report_overhead()
    report_finite_check()
    report_variants()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if sys.argv[2] == "numpy":
            measure_numpy(sys.argv[3])
        elif sys.argv[2] == "watch":
            measure_watch_cost(sys.argv[3])
        elif sys.argv[2] == "overhead":
            measure_overhead(sys.argv[3])
        elif sys.argv[2] == "variants":
            measure_variants(sys.argv[3])
        else:
            measure_paths(sys.argv[3])
    else:
        main()
