"""Benchmark of the streaming transform: `make bench` runs it after run.py.

On 180 s of audio at 22050 Hz with the default CQT (hop 512, 84 bins at 12
per octave, magnitudes), all on one thread (ZENTROVA_THREADS=1):

- throughput of a stream fed blocks of 512, 4096 and 65536 samples, as a
  ratio to the whole-signal transform of the same audio (measured by turns
  with it, the median ratio of several rounds, so that the machine's drifting
  speed cannot skew it);
- the time of one push of 512 samples, median and 99th percentile;
- resident memory after pushing one hour of audio against after one minute,
  in a fresh process that keeps none of the frames;
- the latency of these settings, in samples and milliseconds;
- the most a stream fed 512-sample blocks from Python could reach, were its
  pushes to work at the whole-signal transform's rate: that transform's time
  against itself plus the same loop of pushes given empty slices (each round
  by turns with a whole-signal transform of its own).
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np

SR = 22050
HOP = 512
SECONDS = 180
BLOCKS = (512, 4096, 65536)
ROUNDS = 3
PACKAGE_ROUNDS = 9
RSS_BLOCK = 4096

os.environ["ZENTROVA_THREADS"] = "1"

import _zentrova  # noqa: E402  (after the thread setting, which it reads on every call)


def test_signal(n):
    rng = np.random.default_rng(0)
    t = np.arange(n) / SR
    tones = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 261.63, 440.0, 1318.5))
    return (0.2 * tones + 0.05 * rng.standard_normal(n)).astype(np.float32)


def open_stream():
    return _zentrova.CqtStream(SR, HOP, 0.0, 84, 12, "magnitude")


def open_package_stream():
    import zentrova

    return zentrova.CqtStream(SR, hop_length=HOP)


def whole_seconds(y):
    start = time.perf_counter()
    _zentrova.cqt_magnitude(y, SR, HOP, 0.0, 84, 12)
    return time.perf_counter() - start


def stream_seconds(y, block, push_times=None, empty=False, opener=open_stream):
    """The loop of a stream fed y in blocks; with `empty`, the same loop pushing the blocks' empty slices."""
    stream = opener()
    pieces = []
    length = 0 if empty else block
    start = time.perf_counter()
    for at in range(0, y.size, block):
        if push_times is None:
            pieces.append(stream.push(y[at : at + length]))
        else:
            before = time.perf_counter()
            pieces.append(stream.push(y[at : at + block]))
            push_times.append(time.perf_counter() - before)
    pieces.append(stream.finish())
    return time.perf_counter() - start


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def rss_child():
    """Pushes an hour of audio in blocks, dropping the frames; prints the resident KiB at 1 and 60 minutes."""
    block = test_signal(10 * SR)  # ten seconds, pushed over and over
    stream = open_stream()
    pushed = 0
    marks = {}
    for minutes in (1, 60):
        while pushed < minutes * 60 * SR:
            at = pushed % block.size
            stream.push(block[at : at + min(RSS_BLOCK, block.size - at)])
            pushed += min(RSS_BLOCK, block.size - at)
        marks[minutes] = resident_kib()
    print(marks[1], marks[60])


def report_package_stream(y):
    """zentrova.CqtStream against the module's stream: an empty push, best of many by turns, and blocks of 512
    against the whole-signal transform, by turns (the best of either: a round's one call of each swings with the
    machine, and the ratio of two such figures swings twice as much)."""
    module, package = open_stream(), open_package_stream()
    empty = y[:0]
    times = {"module": [], "package": []}
    for _ in range(20):
        for name, stream in (("module", module), ("package", package)):
            start = time.perf_counter()
            for _ in range(1000):
                stream.push(empty)
            times[name].append((time.perf_counter() - start) / 1000)
    module_push, package_push = min(times["module"]), min(times["package"])
    ratio = package_push / module_push
    print(f"  an empty push: zentrova.CqtStream {package_push * 1e6:.2f} us, the module's {module_push * 1e6:.2f} us,"
          f" ratio {ratio:.2f} (target <= 1.5: {'met' if ratio <= 1.5 else 'MISSED'})")
    wholes, streams = [], []
    for _ in range(PACKAGE_ROUNDS):
        wholes.append(whole_seconds(y))
        streams.append(stream_seconds(y, 512, opener=open_package_stream))
    throughput = min(wholes) / min(streams)
    print(f"  zentrova.CqtStream, blocks of 512: throughput ratio {throughput:.2f} of the whole-signal transform"
          f" (target >= 0.5: {'met' if throughput >= 0.5 else 'MISSED'})")


def main():
    if sys.argv[1:] == ["rss"]:
        rss_child()
        return
    y = test_signal(SECONDS * SR)
    whole_seconds(y)  # banks and setups built
    stream_seconds(y[: 10 * SR], 4096)
    print(f"Streaming, {SECONDS} s at {SR} Hz, hop {HOP}, 84 bins / 12, magnitudes, one thread")
    reference = []
    ratios = {block: [] for block in BLOCKS}
    times = {block: [] for block in BLOCKS}
    push_times = []
    ceilings = []
    for round_ in range(ROUNDS):
        for block in BLOCKS:
            whole = whole_seconds(y)
            reference.append(whole)
            streamed = stream_seconds(y, block, push_times if block == 512 and round_ == 0 else None)
            times[block].append(streamed)
            ratios[block].append(whole / streamed)
        whole = whole_seconds(y)
        ceilings.append(whole / (whole + stream_seconds(y, 512, empty=True)))
    print(f"  whole-signal transform: {statistics.median(reference) * 1e3:8.1f} ms "
          f"({SECONDS / statistics.median(reference):.0f}x real time)")
    for block in BLOCKS:
        target = {512: "  (target >= 0.7)", 4096: "  (target >= 0.8)"}.get(block, "")
        print(f"  stream, blocks of {block:6d}: {statistics.median(times[block]) * 1e3:8.1f} ms, "
              f"throughput ratio {statistics.median(ratios[block]):.2f}{target}")
    pushes = np.array(push_times) * 1e6
    whole_per_block = statistics.median(reference) / (y.size / 512) * 1e6
    print(f"  one push of 512 samples: median {np.median(pushes):.1f} us, 99th percentile "
          f"{np.percentile(pushes, 99):.1f} us, {np.percentile(pushes, 99) / np.median(pushes):.2f} x the median"
          f" (target <= 2); the whole-signal transform: {whole_per_block:.1f} us per 512 samples; 512 samples last"
          f" {512 / SR * 1e6:.0f} us")
    print(f"  the same loop pushing no samples: at most {statistics.median(ceilings):.2f} of the whole-signal "
          f"throughput for blocks of 512, were a push to work at the whole signal's rate")
    report_package_stream(y)
    child = subprocess.run([sys.executable, __file__, "rss"], capture_output=True, text=True, check=True)
    minute, hour = map(int, child.stdout.split())
    print(f"  resident memory, blocks of {RSS_BLOCK}: {minute / 1024:.1f} MiB after 1 minute, "
          f"{hour / 1024:.1f} MiB after 60 minutes ({(hour - minute) / 1024:+.2f} MiB; target: flat)")
    latency = open_stream().latency
    print(f"  latency: {latency} samples = {latency / SR * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
