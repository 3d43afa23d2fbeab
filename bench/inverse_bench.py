"""Benchmark of the way back to audio: `make bench` runs it.

Speed: 30 s at 22050 Hz at the defaults (84 bins, 12 per octave, hop 512),
by turns within one process with the forward transform (zentrova.cqt): the
one-pass inverse (icqt with n_iter=0; target at most 1.5 forward transforms),
one iteration (icqt with 25 iterations less with 9, over 16: the cost of
each further iteration between the projections onto the band, which come
after 8, 32, 128, ... iterations; target at most 2.5), the first iteration
(1 less 0: one iteration and the fixed cost of the final projection) and the
default call's iterations on average (32 less 0, over 32: its two
projections, after 8 iterations and at the end, included).  Printed as ratios of the best of
several.

Quality: 3 s of noise and tones band-limited to 40 Hz - 4 kHz, its transform
with bins from C1 over 8 octaves, the default icqt call's SNR at 36/64 (target
80 dB), 24/128, 48/256 and 12/64 (40 dB), the defaults within 40 - 250 Hz
(40 dB), and ivqt at 36/64 (55 dB, every octave band's gain within 0.1 dB).
"""

import time
import warnings

import numpy as np

import zentrova

SR = 22050
SECONDS = 30
REPEATS = 5
TARGETS = {"one-pass inverse": 1.5, "one iteration": 2.5, "first iteration": None, "default call per iteration": None}
NOTES = {"first iteration": "with the iterations' fixed cost", "default call per iteration": "its projections included"}


def best_seconds(call, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def band_limited(seconds, low=40.0, high=4000.0, seed=0):
    """Noise band-limited to low .. high Hz plus five tones, float64."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1.0 / SR)
    spectrum[(freqs < low) | (freqs > high)] = 0.0
    x = np.fft.irfft(spectrum, n)
    x /= x.std()
    t = np.arange(n) / SR
    for f0 in (55.0, 220.0, 660.0, 1760.0, 3300.0):
        x += np.sin(2 * np.pi * f0 * t + rng.uniform(0, 2 * np.pi))
    return x


def snr_db(x, y):
    return 10 * np.log10(np.sum(x**2) / np.sum((x - y) ** 2))


def in_band(x, low, high):
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(x.size, 1.0 / SR)
    spectrum[(freqs < low) | (freqs > high)] = 0.0
    return np.fft.irfft(spectrum, x.size)


def speed():
    y = band_limited(SECONDS).astype(np.float32)
    C = zentrova.cqt(y, SR)
    calls = {
        "forward": lambda: zentrova.cqt(y, SR),
        "one-pass inverse": lambda: zentrova.icqt(C, SR, length=y.size, n_iter=0),
        "one-pass + 1 iteration": lambda: zentrova.icqt(C, SR, length=y.size, n_iter=1, tol=0.0),
        "one-pass + 9 iterations": lambda: zentrova.icqt(C, SR, length=y.size, n_iter=9, tol=0.0),
        "one-pass + 25 iterations": lambda: zentrova.icqt(C, SR, length=y.size, n_iter=25, tol=0.0),
        "one-pass + 32 iterations": lambda: zentrova.icqt(C, SR, length=y.size, n_iter=32, tol=0.0),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for call in calls.values():
            call()
        times = {name: [] for name in calls}
        for _ in range(REPEATS):
            for name, call in calls.items():
                times[name].append(best_seconds(call, 1))
    best = {name: min(values) for name, values in times.items()}
    ratios = {"one-pass inverse": best["one-pass inverse"] / best["forward"],
              "one iteration": (best["one-pass + 25 iterations"] - best["one-pass + 9 iterations"]) / 16 / best["forward"],
              "first iteration": (best["one-pass + 1 iteration"] - best["one-pass inverse"]) / best["forward"],
              "default call per iteration": (best["one-pass + 32 iterations"] - best["one-pass inverse"]) / 32
              / best["forward"]}
    print(f"inverse at the defaults, {SECONDS} s at {SR} Hz (best of {REPEATS}, by turns):")
    for name, seconds in best.items():
        print(f"  {name:24s} {seconds * 1e3:8.1f} ms")
    for name, ratio in ratios.items():
        target = f"target <= {TARGETS[name]}" if TARGETS[name] else NOTES[name]
        print(f"  {name} / forward: {ratio:.2f} ({target})")


def quality():
    x = band_limited(3.0)
    print("icqt of 3 s band-limited to 40 Hz - 4 kHz, bins from C1 over 8 octaves, default call:")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for bins_per_octave, hop, target in ((36, 64, 80), (24, 128, 40), (48, 256, 40), (12, 64, 40)):
            C = zentrova.cqt(x, SR, hop_length=hop, n_bins=8 * bins_per_octave, bins_per_octave=bins_per_octave)
            start = time.perf_counter()
            y = zentrova.icqt(C, SR, hop_length=hop, bins_per_octave=bins_per_octave, length=x.size)
            took = time.perf_counter() - start
            print(f"  {bins_per_octave}/{hop}: {snr_db(x, y):6.1f} dB (target >= {target}) in {took:.2f} s")
        C = zentrova.cqt(x, SR)
        y = zentrova.icqt(C, SR, length=x.size)
        print(f"  defaults (12/512, 84 bins), 40-250 Hz: {snr_db(in_band(x, 40, 250), in_band(y, 40, 250)):6.1f} dB "
              f"(target >= 40)")
        V = zentrova.vqt(x, SR, hop_length=64, n_bins=288, bins_per_octave=36)
        y = zentrova.ivqt(V, SR, hop_length=64, bins_per_octave=36, length=x.size)
    gains = []
    for low in (40 * 2.0**k for k in range(7)):
        high = min(2 * low, 4000.0)
        gains.append(10 * np.log10(np.sum(in_band(y, low, high) ** 2) / np.sum(in_band(x, low, high) ** 2)))
    print(f"  ivqt 36/64: {snr_db(x, y):6.1f} dB (target >= 55); octave gains 40 Hz - 4 kHz: "
          f"{' '.join(f'{g:+.3f}' for g in gains)} dB (target within +-0.1)")


if __name__ == "__main__":
    speed()
    quality()
