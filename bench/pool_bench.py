"""Benchmark of the worker threads and of this tree against an earlier commit: `make bench` runs it.

- Two threads against one on 180 s of audio (22050 Hz with 84 bins at 12 per
  octave, and 44100 Hz with 252 bins at 36), magnitudes, hop 512: calls by
  turns in one process, best of several; the ratio of the bests.  And the
  CPUs the process used over runs of consecutive two-thread calls (user and
  system time over the calls' wall time, from getrusage, which counts every
  thread of the process; the median of three runs).  The kernel adds a
  running thread's time to the process's only at a clock tick or when the
  thread sleeps, so the time is read once the workers are parked, after a
  pause that the wall time leaves out: read right after a call, the worker's
  last few milliseconds went uncounted or counted towards the next call.
- One thread and two against the module of an earlier commit (BASELINE), built once
  into build/baseline-<commit> by bench/baseline.sh: two child processes, one
  importing each module, asked by turns to time a call, so that the machine's
  drifting speed touches both alike; the ratio of the bests.
- The halvings of the 22050 Hz call alone against their arithmetic floor, on
  one thread and the widest vector path, from the stage profile (best of
  three runs of bench/stage_profile.cpp, which measures the floor's peak rate
  in the same run).
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from run import test_signal  # the signal of the other benchmarks

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BASELINE = "5b4b095"
HOP = 512
SECONDS = 180
REPEATS = 9
CPU_RUN_CALLS = 20
SETTLE_SECONDS = 0.05
CASES = {
    "22050 Hz, 84 bins / 12": (22050, 84, 12),
    "44100 Hz, 252 bins / 36": (44100, 252, 36),
}
# What the issue of this work asks of this machine kind (2 cores).
TARGET_SPEEDUP = {"22050 Hz, 84 bins / 12": 1.6, "44100 Hz, 252 bins / 36": 1.7}
TARGET_CPUS = 1.8
TARGET_BASELINE_RATIO = 0.75
TARGET_FLOOR_RATIO = 1.5


def serve(module_folder, case):
    """Child: imports _zentrova (from module_folder unless it is "-"), then answers each line naming a thread
    count and a number of calls with that many consecutive timed calls: "wall_seconds cpu_seconds" (the
    CPU time counted only for several calls, after a pause)."""
    import _zentrova

    if module_folder != "-":
        assert Path(_zentrova.__file__).parent.resolve() == Path(module_folder).resolve(), _zentrova.__file__

    sr, n_bins, bins_per_octave = CASES[case]
    y = test_signal(SECONDS, sr)

    def call(threads):
        return _zentrova.cqt_magnitude(y, sr, HOP, 0.0, n_bins, bins_per_octave, threads=threads)

    call(1)
    call(2)
    print("ready", flush=True)
    for line in sys.stdin:
        threads, calls = map(int, line.split())
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        for _ in range(calls):
            call(threads)
        wall = time.perf_counter() - start
        if calls > 1:
            time.sleep(SETTLE_SECONDS)  # the workers park, and their time is counted
        after = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        print(wall, cpu, flush=True)


class Server:
    """A child process serving timed calls of one module."""

    def __init__(self, module_folder, case):
        env = dict(os.environ)
        env.pop("ZENTROVA_THREADS", None)
        options = []
        if module_folder != "-":
            # Without the site module (-S) the editable install's import hook, which answers for _zentrova
            # before any folder on sys.path is searched, is never installed: the module folder, then the
            # packages folder (NumPy), come from PYTHONPATH.
            options = ["-S"]
            env["PYTHONPATH"] = os.pathsep.join([module_folder, sysconfig.get_paths()["purelib"]])
        self.child = subprocess.Popen([sys.executable, *options, __file__, "--serve", module_folder, case], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline().strip() == "ready"

    def call(self, threads, calls=1):
        self.child.stdin.write(f"{threads} {calls}\n")
        self.child.stdin.flush()
        wall, cpu = map(float, self.child.stdout.readline().split())
        return wall, cpu

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def two_threads_against_one(case):
    server = Server("-", case)
    walls = {1: [], 2: []}
    for _ in range(REPEATS):
        for threads in (1, 2):
            walls[threads].append(server.call(threads)[0])
    runs = [server.call(2, CPU_RUN_CALLS) for _ in range(3)]
    server.close()
    speedup = min(walls[1]) / min(walls[2])
    cpus = statistics.median(cpu / wall for wall, cpu in runs)
    target = TARGET_SPEEDUP[case]
    print(f"{case}: one thread {min(walls[1]) * 1e3:.2f} ms, two {min(walls[2]) * 1e3:.2f} ms (best of {REPEATS} by"
          f" turns): {speedup:.2f} x (target >= {target}: {'met' if speedup >= target else 'MISSED'});"
          f" CPUs used over {CPU_RUN_CALLS} consecutive two-thread calls {cpus:.2f}"
          f" ({', '.join(f'{cpu / wall:.2f}' for wall, cpu in runs)}; target >= {TARGET_CPUS}:"
          f" {'met' if cpus >= TARGET_CPUS else 'MISSED'})")


def against_baseline(case):
    built = subprocess.run(["bash", str(HERE / "baseline.sh"), BASELINE, sys.executable], cwd=ROOT,
                           capture_output=True, text=True)
    if built.returncode != 0:
        print(f"{case}: the module of {BASELINE} could not be built: {built.stderr.strip()[-300:]}")
        return
    servers = {"this tree": Server("-", case), BASELINE: Server(built.stdout.strip(), case)}
    walls = {(name, threads): [] for name in servers for threads in (1, 2)}
    for _ in range(REPEATS):
        for threads in (1, 2):
            for name, server in servers.items():
                walls[name, threads].append(server.call(threads)[0])
    for server in servers.values():
        server.close()
    for threads in (1, 2):
        ours, theirs = min(walls["this tree", threads]), min(walls[BASELINE, threads])
        ratio = ours / theirs
        target = (f" (target <= {TARGET_BASELINE_RATIO}: {'met' if ratio <= TARGET_BASELINE_RATIO else 'MISSED'})"
                  if threads == 1 else "")
        print(f"{case}, {threads} thread{'s' if threads > 1 else ''}: this tree {ours * 1e3:.2f} ms, {BASELINE}"
              f" {theirs * 1e3:.2f} ms (best of {REPEATS}, by turns): {ratio:.3f} of its time{target}")


def halving_against_floor(case):
    import _zentrova_testing

    sr, n_bins, bins_per_octave = CASES[case]
    available = _zentrova_testing.available_vector_paths()
    path = "avx2" if "avx2" in available else _zentrova_testing.selected_vector_path()
    program = ROOT / "build" / "dev" / "zentrova_stage_profile"
    subprocess.run(["cmake", "--build", str(program.parent), "--target", program.name], check=True,
                   capture_output=True)
    env = dict(os.environ, ZENTROVA_SIMD=path, ZENTROVA_THREADS="1")
    runs = [json.loads(subprocess.run([str(program), str(sr), str(HOP), str(n_bins), str(bins_per_octave),
                                       str(SECONDS)], env=env, check=True, capture_output=True, text=True).stdout)
            for _ in range(3)]
    alone = min(run["halvings alone"] for run in runs)
    floor = min(run["halving floor"] for run in runs)
    print(f"{case}, halvings alone on one thread ({path}): {alone * 1e3:.2f} ms against an arithmetic floor of"
          f" {floor * 1e3:.2f} ms: {alone / floor:.2f} x (target <= {TARGET_FLOOR_RATIO}:"
          f" {'met' if alone / floor <= TARGET_FLOOR_RATIO else 'MISSED'})")


def main():
    print(f"\n== worker threads and the halving kernel, {SECONDS} s of audio, hop {HOP}, magnitudes ==")
    for case in CASES:
        two_threads_against_one(case)
    against_baseline("22050 Hz, 84 bins / 12")
    halving_against_floor("22050 Hz, 84 bins / 12")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        main()
