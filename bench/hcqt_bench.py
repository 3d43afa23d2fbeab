"""Benchmark of the harmonic transform: `make bench` runs it.

180 s at 22050 Hz, hop 512, harmonics (0.5, 1, 2, 3, 4, 5), on two grids from
C1: 72 bins at 12 per octave and 216 bins at 36 per octave (with harmonic 5
the highest band edge of either stays below 11025 Hz).  On one thread, by
turns within one process, so that this machine's drifting speed affects all
alike: the harmonic transform (magnitudes), the six separate transforms it
equals, and the single transform of harmonic 1.  Printed: best and median of
each, the ratio of the harmonic transform to the six (target: at most 0.5),
and its time per harmonic against one transform.
"""

import statistics
import time

import numpy as np

import _zentrova
from run import HOP, SECONDS, test_signal

SR = 22050
C1 = 32.70319566257483
HARMONICS = (0.5, 1, 2, 3, 4, 5)
GRIDS = {"72 bins / 12": (72, 12), "216 bins / 36": (216, 36)}
REPEATS = 7
TARGET_RATIO = 0.5


def seconds_of(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def calls(y, n_bins, bins_per_octave):
    """The three measured calls of one grid, all on one thread."""
    def harmonic():
        _zentrova.hcqt(y, SR, HOP, 0.0, n_bins, bins_per_octave, HARMONICS, "magnitude", threads=1)

    def separate():
        for h in HARMONICS:
            _zentrova.cqt_magnitude(y, SR, HOP, C1 * h, n_bins, bins_per_octave, threads=1)

    def single():
        _zentrova.cqt_magnitude(y, SR, HOP, C1, n_bins, bins_per_octave, threads=1)

    return {"hcqt": harmonic, "6 x cqt_magnitude": separate, "1 x cqt_magnitude": single}


def measure(y, n_bins, bins_per_octave):
    """{name: [seconds of each warm call]}, the calls taken by turns."""
    named = calls(y, n_bins, bins_per_octave)
    for call in named.values():
        call()  # banks built, pages touched
    times = {name: [] for name in named}
    for _ in range(REPEATS):
        for name, call in named.items():
            times[name].append(seconds_of(call))
    return times


def main():
    y = test_signal(SECONDS, SR)
    print(f"Harmonic CQT, {SECONDS} s at {SR} Hz, hop {HOP}, harmonics {HARMONICS}, one thread, "
          f"{REPEATS} turns (best / median, ms); this machine's timings are noisy")
    for grid, (n_bins, bins_per_octave) in GRIDS.items():
        times = measure(y, n_bins, bins_per_octave)
        best = {name: min(t) for name, t in times.items()}
        for name, t in times.items():
            print(f"  {grid:14s} {name:18s} {1e3 * best[name]:8.1f} / {1e3 * statistics.median(t):8.1f}")
        ratio = best["hcqt"] / best["6 x cqt_magnitude"]
        per_harmonic = best["hcqt"] / len(HARMONICS) / best["1 x cqt_magnitude"]
        verdict = "meets" if ratio <= TARGET_RATIO else "misses"
        print(f"  {grid:14s} hcqt / six transforms: {ratio:.3f} ({verdict} the target {TARGET_RATIO}); "
              f"per harmonic: {per_harmonic:.3f} of one cqt_magnitude")


if __name__ == "__main__":
    np.seterr(all="raise")
    main()
