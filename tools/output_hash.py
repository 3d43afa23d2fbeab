"""One hash over the compiled module's outputs for a table of parameter sets.

A refactoring or a new code path of the engine must leave every output bit as
it was: run this before and after the change (with the same ZENTROVA_THREADS)
and compare the last line.  Each case's own hash is printed too, so that a
difference can be traced to its parameters.

    .venv/bin/python tools/output_hash.py
"""

import hashlib

import numpy as np

import _zentrova

# (sr, hop, fmin, n_bins, bins_per_octave): defaults, early halvings, odd
# hops, a partial lowest octave, one short octave, a high fmin, 36 per octave.
CQT_CASES = [
    (22050.0, 512, 0.0, 84, 12),
    (44100.0, 512, 0.0, 84, 12),
    (44100.0, 512, 0.0, 84, 36),
    (22050.0, 333, 0.0, 84, 12),
    (22050.0, 1, 110.0, 24, 12),
    (16000.0, 256, 0.0, 90, 12),
    (22050.0, 512, 0.0, 5, 12),
    (48000.0, 1024, 440.0, 48, 24),
    (8000.0, 64, 55.0, 60, 12),
    (22050.0, 160, 0.0, 525, 75),
    (44100.0, 512, 0.0, 252, 36),
    (11025.0, 7, 27.5, 36, 12),
]
# (sr, hop, bins_per_octave, n_octaves, n_chroma, fmin)
CHROMA_CASES = [
    (22050.0, 512, 36, 7, 12, 0.0),
    (22050.0, 512, 12, 4, 12, 440.0),
    (44100.0, 256, 24, 6, 12, 0.0),
    (16000.0, 333, 48, 5, 24, 0.0),
    (22050.0, 512, 14, 6, 12, 0.0),
    (22050.0, 1024, 36, 6, 12, 27.5),
]
LENGTHS = (0, 1, 1000, 66_150)


def signal(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 22050.0
    tones = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 261.63, 440.0, 1318.5))
    return (0.2 * tones + 0.05 * rng.standard_normal(n)).astype(np.float32)


def main():
    whole = hashlib.sha256()
    for i, n in enumerate(LENGTHS):
        y = signal(n, i)
        for case in CQT_CASES:
            for name in ("cqt_complex", "cqt_magnitude"):
                out = getattr(_zentrova, name)(y, *case)
                digest = hashlib.sha256(out.tobytes() + str(out.shape).encode()).hexdigest()[:16]
                print(f"{name:14s} n={n:6d} {case}: {digest}")
                whole.update(digest.encode())
        for case in CHROMA_CASES:
            out = _zentrova.chroma_cqt(y, *case)
            digest = hashlib.sha256(out.tobytes() + str(out.shape).encode()).hexdigest()[:16]
            print(f"{'chroma_cqt':14s} n={n:6d} {case}: {digest}")
            whole.update(digest.encode())
    print(f"all outputs: {whole.hexdigest()}")


if __name__ == "__main__":
    main()
