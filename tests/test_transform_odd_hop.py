"""The whole transform with odd hops, where the signal is never halved, against the float64 reference model."""

import numpy as np
import pytest

import _zentrova
import reference_cqt

# (sr, hop, fmin, n_bins, bins_per_octave, seconds)
CASES = {
    "8 kHz 12/oct": (8000, 101, 0.0, 60, 12, 1.0),
    "8 kHz on worker threads": (8000, 3, 0.0, 48, 12, 0.5),
    "16 kHz 24/oct from 55 Hz": (16000, 333, 55.0, 120, 24, 0.6),
    "22.05 kHz 84 bins": (22050, 511, 0.0, 84, 12, 1.0),
    "32 kHz 36/oct from 200 Hz": (32000, 777, 200.0, 144, 36, 0.5),
    "44.1 kHz 36/oct from 100 Hz": (44100, 1001, 100.0, 144, 36, 0.5),
    "48 kHz 24/oct one-bin lowest octave": (48000, 257, 100.0, 121, 24, 0.5),
}


def mixed_tones(sr, seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(sr * seconds)) / sr
    tones = sum(rng.uniform(0.2, 1.0) * np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
                for f in rng.uniform(40.0, 0.4 * sr, size=5))
    return (tones + 0.05 * rng.standard_normal(t.size)).astype(np.float32)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_transform_matches_the_float64_reference(case):
    sr, hop, fmin, n_bins, bins_per_octave, seconds = case
    y = mixed_tones(sr, seconds, seed=hop)
    got = _zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bins_per_octave)
    want = reference_cqt.cqt(y, sr, hop, fmin, n_bins, bins_per_octave)
    assert got.shape == want.shape == (n_bins, y.size // hop + 1)
    scale = np.max(np.abs(want))
    # Single-precision frames, FFTs and sums against float64: the worst error stays within 1e-4 of the largest value.
    assert np.max(np.abs(got - want)) <= 1e-4 * scale
    magnitudes = _zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bins_per_octave)
    assert np.max(np.abs(magnitudes - np.abs(want))) <= 1e-4 * scale
