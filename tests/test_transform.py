"""The whole transform against the independent float64 model, and both against musical facts."""

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
from conftest import tone
from vector_paths import assert_same_bits, on_every_path

# (magnitudes of y, its parameters)
MAGNITUDES = [
    pytest.param(lambda y, sr, hop, n_bins, bpo: ref.cqt_magnitude(y.astype(np.float64), sr, hop, 0.0, n_bins, bpo),
                 id="model"),
    pytest.param(lambda y, sr, hop, n_bins, bpo: _zentrova.cqt_magnitude(y, sr, hop, 0.0, n_bins, bpo), id="engine"),
]

def signal(n, sr, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    tones = sum(np.sin(2 * np.pi * f * t + p) for f, p in ((55.0, 0.3), (261.63, 1.0), (1234.5, 2.0)))
    return (0.3 * tones + 0.2 * rng.standard_normal(n)).astype(np.float32)


def worst_relative_error(ours, expected):
    scale = np.abs(expected).max()
    if scale == 0:
        return np.abs(ours).max()
    return np.abs(ours - expected).max() / scale


# (n, sr, hop, fmin, n_bins, bins_per_octave)
CASES = [
    (30 * 22050, 22050, 512, 0.0, 84, 12),
    (30 * 8000, 8000, 256, 0.0, 72, 12),
    (66_000, 44100, 512, 0.0, 84, 12),
    (48_000, 48000, 1024, 0.0, 84, 24),
    (44_100, 22050, 512, 0.0, 252, 36),
    (20_000, 16000, 64, 65.4, 60, 12),
    (40_000, 22050, 2048, 27.5, 88, 12),
    (30_000, 22050, 441, 0.0, 84, 12),
    (30_000, 11025, 333, 110.0, 120, 24),
    (30_000, 22050, 128, 55.0, 300, 60),
    (44_100, 44100, 1001, 40.0, 180, 60),
    (0, 22050, 512, 0.0, 84, 12),
    (1, 22050, 512, 0.0, 84, 12),
    (300, 22050, 512, 0.0, 84, 12),
    (512, 22050, 512, 0.0, 84, 12),
    (511, 22050, 511, 0.0, 36, 12),
    # Odd hops from the first octave on: the signal is never halved.
    (8000, 8000, 101, 0.0, 60, 12),
    (4000, 8000, 3, 0.0, 48, 12),  # 1334 frames: worker threads where the machine has them
    (9600, 16000, 333, 55.0, 120, 24),
    (22050, 22050, 511, 0.0, 84, 12),
    (16000, 32000, 777, 200.0, 144, 36),
    (22050, 44100, 1001, 100.0, 144, 36),
    (24000, 48000, 257, 100.0, 121, 24),  # a lowest octave of one bin
]


@pytest.mark.parametrize("n, sr, hop, fmin, n_bins, bpo", CASES)
def test_transform_matches_the_float64_model(n, sr, hop, fmin, n_bins, bpo):
    y = signal(n, sr)
    ours = _zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo)
    expected = ref.cqt(y.astype(np.float64), sr, hop, fmin, n_bins, bpo)
    assert ours.shape == expected.shape
    if hop % 2:
        assert ours.shape[1] == n // hop + 1
    assert worst_relative_error(ours, expected) <= 1e-4
    magnitudes = _zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo)
    # Magnitudes are sqrt(re*re + im*im) rounded step by step in float32.
    re, im = ours.real, ours.imag
    np.testing.assert_array_equal(magnitudes, np.sqrt(re * re + im * im))


@pytest.mark.parametrize("n, sr, hop, fmin, n_bins, bpo", CASES)
def test_every_path_gives_the_same_bits(monkeypatch, n, sr, hop, fmin, n_bins, bpo):
    y = signal(n, sr)
    y[: n // 5] = 0.0  # silence too, whose zeros keep their signs on every path

    def both():
        return (_zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo), _zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo))

    assert_same_bits(on_every_path(monkeypatch, both))


@pytest.mark.parametrize(
    ("transform", "chromagram"),
    [
        pytest.param(lambda y: ref.cqt(y, 22050), lambda y: ref.chroma(y, 22050), id="model"),
        pytest.param(lambda y: _zentrova.cqt_complex(y, 22050, 512, 0.0, 84, 12),
                     lambda y: _zentrova.chroma_cqt(y, 22050, 512, 36, 7, 12, 0.0), id="engine"),
    ],
)
def test_empty_signal_gives_one_silent_frame(transform, chromagram):
    empty = np.zeros(0, np.float32)
    values = transform(empty)
    assert values.shape == (84, 1) and not values.any()
    chroma = chromagram(empty)
    assert chroma.shape == (12, 1) and not chroma.any()


@pytest.mark.parametrize("sr, hop, bpo", [(22050, 512, 12), (44100, 512, 12), (16000, 333, 24), (48000, 1024, 36)])
def test_sines_peak_in_their_bins_in_every_octave(sr, hop, bpo):
    n_bins = 7 * bpo
    freqs = ref.frequency_grid(0.0, n_bins, bpo)
    for k in range(bpo // 2, n_bins, bpo):  # one pitch in each octave
        y = tone(freqs[k], 4.0, sr).astype(np.float32)
        mag = _zentrova.cqt_magnitude(y, sr, hop, 0.0, n_bins, bpo)
        middle = mag[:, mag.shape[1] // 4 : 3 * mag.shape[1] // 4]
        assert np.argmax(middle.mean(axis=1)) == k


@pytest.mark.parametrize("magnitudes_of", MAGNITUDES)
@pytest.mark.parametrize(
    ("sr", "hop", "bins_per_octave"),
    [
        (22050, 512, 12),  # no early halving
        (44100, 512, 12),  # one early halving
        (48000, 1024, 12),
        (16000, 256, 12),
        (11025, 441, 12),  # odd hop: every octave at the full rate
        (22050, 511, 12),
        (22050, 512, 36),
        (22050, 301, 24),
        (22050, 1001, 36),
    ],
)
def test_a_440_hz_sine_peaks_in_the_a4_bin(magnitudes_of, sr, hop, bins_per_octave):
    y = tone(440.0, 2.0, sr).astype(np.float32)
    magnitudes = magnitudes_of(y, sr, hop, 7 * bins_per_octave, bins_per_octave)
    # A4 lies 3 octaves and 9 semitones above C1.
    a4 = 3 * bins_per_octave + 9 * bins_per_octave // 12
    middle = magnitudes[:, magnitudes.shape[1] // 4 : -magnitudes.shape[1] // 4]
    assert np.all(np.argmax(middle, axis=0) == a4)


@pytest.mark.threads
@pytest.mark.parametrize(
    ("n", "sr", "hop", "fmin", "n_bins", "bpo"),
    [
        (5 * 24 * 512, 8000, 5, 100.0, 36, 12),  # 12289 frames: 24 threads for every octave
        (1200 * 512, 22050, 511, 0.0, 84, 12),
        (1200 * 512, 22050, 512, 0.0, 84, 12),  # halvings long enough to be shared too
    ],
)
def test_thread_count_does_not_change_a_bit(monkeypatch, vector_path, n, sr, hop, fmin, n_bins, bpo):
    y = signal(n, sr, seed=3)
    results = []
    for threads in ("1", "2", "3", "8", "24"):
        monkeypatch.setenv("ZENTROVA_THREADS", threads)
        results.append((_zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo),
                        _zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo)))
    for complex_values, magnitudes in results[1:]:
        np.testing.assert_array_equal(complex_values, results[0][0])
        np.testing.assert_array_equal(magnitudes, results[0][1])


# Every case runs on several threads; the quickest one also under
# ThreadSanitizer, where the others would take minutes.
@pytest.mark.parametrize(
    ("n", "sr", "hop", "fmin", "n_bins", "bpo"),
    [
        (2**21 + 777, 22050, 512, 0.0, 84, 12),
        (2**20, 16000, 64, 65.4, 60, 12),  # 16385 frames: twelve segments on three threads
        pytest.param(1_500_001, 8000, 256, 0.0, 72, 12, marks=pytest.mark.threads),
        (1_500_000, 44100, 2048, 27.5, 88, 12),  # 733 frames: one segment
        (2**21 + 1, 22050, 510, 0.0, 84, 24),  # a hop halved once: the lower octaves share a level
        # A frame's reach (about 70 000 samples) beyond a segment's first block, which completes none of its frames.
        (30 * 44100, 44100, 256, 0.0, 216, 36),
    ],
)
def test_long_signals_run_in_segments_with_the_bits_of_the_level_by_level_run(n, sr, hop, fmin, n_bins, bpo):
    import _zentrova_testing

    y = signal(n, sr, seed=5)
    # The level-by-level run's bits do not depend on its threads: computed once.
    complex_values, _ = _zentrova_testing.level_by_level_cqt(y, sr, hop, fmin, n_bins, bpo, False, 1)
    magnitudes, _ = _zentrova_testing.level_by_level_cqt(y, sr, hop, fmin, n_bins, bpo, True, 1)
    for threads in (1, 2, 3):
        # A CQT is the harmonic transform of the first harmonic alone.
        assert _zentrova_testing.harmonics_run_in_segments(n, sr, hop, fmin, n_bins, bpo, [1.0], threads)
        np.testing.assert_array_equal(_zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo, threads=threads),
                                      complex_values)
        np.testing.assert_array_equal(_zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo, threads=threads),
                                      magnitudes)
