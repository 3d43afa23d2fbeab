"""Benchmark of corpus extraction: `make bench` runs it.

A synthetic corpus is written to a temporary folder: 40 files of 60 s, FLAC,
44.1 kHz stereo, chords with harmonics changing every two seconds. Measured
by turns, best of a few rounds, each as a multiple of real time (seconds of
audio per second of wall time), with the same number of threads (JOBS):

  (a) decoding alone (soundfile.read of every file);
  (b) decoding and resampling to 22050 Hz (load_audio(file, sr=22050));
  (c) the whole `zentrova batch CORPUS -o OUT --sr 22050 --jobs 2`, a
      command in its own process, start-up included, and its peak memory;
  (d) the transform alone (chroma) on the decoded, resampled signals, one
      engine thread per transform as the batch runs it.

Decoding and the transform share the cores, so the best a pipeline can do
is 1 / (1/(b) + 1/(d)); the target is (c) at 0.85 of that or more.

Then the same command on Dask, `--scheduler local:2` (two worker processes
of one thread each, started and closed by the command), against (c) in the
same rounds; the target is at most 1.3 times its wall time. Runs over an
empty folder give each command's fixed cost (start-up, and for Dask its
import and the cluster's start and close); extract on a cluster already
started and warmed, against extract on this process's threads, gives the
overhead of a Dask task.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import zentrova

FILES = 40
SECONDS = 60
FILE_SR = 44100
TARGET_SR = 22050
JOBS = 2
ROUNDS = 4
TARGET_SHARE = 0.85
TARGET_DASK_RATIO = 1.3
LOCAL, DASK = ["--jobs", str(JOBS)], ["--scheduler", f"local:{JOBS}"]
# A few chords of a common progression, as note numbers.
CHORDS = [(48, 60, 64, 67), (45, 57, 60, 64), (41, 53, 57, 60), (43, 55, 59, 62), (50, 62, 65, 69), (40, 52, 55, 59)]


def music(index, seconds=SECONDS, sr=FILE_SR):
    """Chords with four harmonics each, two seconds apiece with a short attack and decay, a little noise,
    the right channel slightly delayed (float32, shape (n, 2))."""
    rng = np.random.default_rng(index)
    chord_samples = 2 * sr
    t = np.arange(chord_samples) / sr
    envelope = np.minimum(1.0, t / 0.02) * np.exp(-t / 1.5)
    pieces = []
    for position in range(seconds // 2):
        notes = CHORDS[rng.integers(len(CHORDS))]
        tone = np.zeros(chord_samples)
        for note in notes:
            f0 = 440.0 * 2.0 ** ((note - 69 + rng.normal(0, 0.05)) / 12)
            for harmonic in range(1, 5):
                tone += np.sin(2 * np.pi * harmonic * f0 * t + rng.uniform(0, 2 * np.pi)) / harmonic
        pieces.append(0.15 * envelope * tone)
    left = np.concatenate(pieces) + 0.003 * rng.standard_normal(seconds * sr)
    return np.column_stack([left, np.roll(left, 23)]).astype(np.float32)


def write_corpus(folder):
    import soundfile

    for index in range(FILES):
        soundfile.write(folder / f"take{index:02}.flac", music(index), FILE_SR, subtype="PCM_16")
    return sorted(folder.glob("*.flac"))


def on_threads(function, items):
    with ThreadPoolExecutor(JOBS) as pool:
        return list(pool.map(function, items))


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def decode(files):
    import soundfile

    return on_threads(lambda path: soundfile.read(path, dtype="float32", always_2d=True)[0], files)


def decode_and_resample(files):
    return on_threads(lambda path: zentrova.load_audio(path, sr=TARGET_SR)[0], files)


def transform(signals):
    # One engine thread per transform: what the batch gives each file with a file per core.
    return on_threads(lambda y: zentrova.chroma(y, TARGET_SR, threads=1), signals)


# Runs a command and prints its wall time and peak memory. The command is
# started from this small process, not from the benchmark's, whose memory
# (the decoded corpus) a child's peak would otherwise include.
MEASURE = """
import json, resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], check=True)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
"""


def batch_command(corpus, out, *options):
    """Wall time and peak memory (KiB) of one `zentrova batch` run into a new out."""
    shutil.rmtree(out, ignore_errors=True)
    command = [sys.executable, "-m", "zentrova", "batch", str(corpus), "-o", str(out), "--sr", str(TARGET_SR),
               "--quiet", *options]
    env = {key: value for key, value in os.environ.items() if key != "ZENTROVA_THREADS"}
    done = subprocess.run([sys.executable, "-c", MEASURE, *command], check=True, env=env, capture_output=True,
                          text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def warm_cluster_runs(corpus, out):
    """Best wall times of extract on a LocalCluster already started and warmed
    (two worker processes of one thread) and on this process's threads, by turns."""
    import logging

    import distributed

    best = {"dask": float("inf"), "local": float("inf")}
    with distributed.LocalCluster(n_workers=JOBS, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=logging.ERROR, env={"ZENTROVA_THREADS": "1"}) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            for round_ in range(ROUNDS + 1):  # the first round warms both
                for key, scheduler, jobs in (("dask", client, None), ("local", None, JOBS)):
                    shutil.rmtree(out, ignore_errors=True)
                    seconds = timed(lambda: zentrova.extract(corpus, out, sr=TARGET_SR, jobs=jobs, progress=False,
                                                             scheduler=scheduler))
                    if round_:
                        best[key] = min(best[key], seconds)
    return best


def main():
    cores = os.process_cpu_count()
    with tempfile.TemporaryDirectory(prefix="zentrova-batch-bench-") as scratch:
        corpus, out = Path(scratch) / "corpus", Path(scratch) / "out"
        corpus.mkdir()
        start = time.perf_counter()
        files = write_corpus(corpus)
        audio = FILES * SECONDS
        print(f"corpus: {FILES} FLAC files of {SECONDS} s, {FILE_SR} Hz stereo, {audio / 3600:.2f} h "
              f"(written in {time.perf_counter() - start:.1f} s); {JOBS} threads or jobs on {cores} cores")
        empty = Path(scratch) / "empty"
        empty.mkdir()
        signals = decode_and_resample(files)  # for (d), and the files are in the page cache for all
        batch_command(corpus, out, *LOCAL)  # a first run, not timed: the same start as the others
        best = {key: float("inf") for key in ["a", "b", "c", "d", "dask", "local empty", "dask empty"]}
        peak_kib = 0
        for _ in range(ROUNDS):
            best["a"] = min(best["a"], timed(lambda: decode(files)))
            best["b"] = min(best["b"], timed(lambda: decode_and_resample(files)))
            run = batch_command(corpus, out, *LOCAL)
            best["c"], peak_kib = min(best["c"], run["seconds"]), max(peak_kib, run["peak_kib"])
            best["d"] = min(best["d"], timed(lambda: transform(signals)))
            best["dask"] = min(best["dask"], batch_command(corpus, out, *DASK)["seconds"])
            best["local empty"] = min(best["local empty"], batch_command(empty, out, *LOCAL)["seconds"])
            best["dask empty"] = min(best["dask empty"], batch_command(empty, out, *DASK)["seconds"])
        speed = {key: audio / best[key] for key in "abcd"}
        ideal = 1 / (1 / speed["b"] + 1 / speed["d"])
        labels = {
            "a": "decoding alone (soundfile)",
            "b": f"decoding + resampling to {TARGET_SR} Hz (soxr HQ)",
            "c": f"zentrova batch --sr {TARGET_SR} --jobs {JOBS}, whole command",
            "d": "transform alone (chroma, one engine thread each)",
        }
        print(f"best of {ROUNDS} rounds taken by turns:")
        for key, label in labels.items():
            print(f"  ({key}) {label:52s} {best[key]:7.2f} s  {speed[key]:7.0f}x real time")
        share = speed["c"] / ideal
        print(f"  ideal pipeline 1/(1/(b) + 1/(d)) = {ideal:.0f}x real time; (c) reaches {share:.3f} of it "
              f"(target {TARGET_SHARE}: {'met' if share >= TARGET_SHARE else 'NOT met'})")
        print(f"  peak memory of (c): {peak_kib / 1024:.0f} MiB (resident set of the batch process)")
        warm = warm_cluster_runs(corpus, Path(scratch) / "warm")
        ratio = best["dask"] / best["c"]
        per_task = (warm["dask"] - warm["local"]) / FILES
        print(f"  --scheduler local:{JOBS}, whole command: {best['dask']:.2f} s, {ratio:.2f} x the local run "
              f"(target {TARGET_DASK_RATIO}: {'met' if ratio <= TARGET_DASK_RATIO else 'NOT met'})")
        print(f"  fixed cost over an empty folder: local {best['local empty']:.2f} s, Dask {best['dask empty']:.2f} s "
              f"(importing Dask, the cluster's start and close)")
        print(f"  on a running, warmed cluster: extract {warm['dask']:.2f} s against {warm['local']:.2f} s on this "
              f"process's threads: {per_task * 1e3:+.1f} ms per task")


if __name__ == "__main__":
    main()
