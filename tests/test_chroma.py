"""Folding of CQT magnitudes into pitch classes, and the per-frame normalisation."""

import math

import numpy as np
import pytest

import _zentrova
import _zentrova_testing as zt
import reference_cqt as ref
from vector_paths import assert_same_bits, on_every_path

C1 = ref.DEFAULT_FMIN


def classes_of_positions(bins_per_octave, n_chroma, fmin=C1):
    """Class fed by each octave position (-1: none), found by folding one-hot rows."""
    owner = []
    for position in range(bins_per_octave):
        magnitudes = np.zeros((bins_per_octave, 1), np.float32)
        magnitudes[position, 0] = 1.0
        column = zt.fold_magnitudes(magnitudes, bins_per_octave, n_chroma, fmin)[:, 0]
        owner.append(int(np.argmax(column)) if column.any() else -1)
    return owner


@pytest.mark.parametrize(
    "bins_per_octave, expected",
    [
        (12, list(range(12))),
        (36, [0, 0] + [c for c in range(1, 12) for _ in range(3)] + [0]),
        (24, [0] + [c for c in range(1, 12) for _ in range(2)] + [0]),
        (14, list(range(12)) + [-1, -1]),
        (30, [0] + [c for c in range(1, 12) for _ in range(2)] + [-1] * 6 + [0]),
    ],
)
def test_octave_positions_group_into_classes(bins_per_octave, expected):
    assert classes_of_positions(bins_per_octave, 12) == expected


@pytest.mark.parametrize(
    "fmin, n_chroma, offset",
    [(440.0, 12, 9), (27.5, 12, 9), (450.0, 12, 9), (455.0, 12, 10), (3.5, 12, 9), (4.0, 12, 0),
     (C1, 12, 0), (440.0, 24, 18), (C1 * 2 ** (1 / 12), 12, 1)],
)
def test_class_offset_is_the_pitch_class_of_the_lowest_bin(fmin, n_chroma, offset):
    assert zt.chroma_class_offset(fmin, n_chroma) == ref.chroma_offset(fmin, n_chroma) == offset
    # Bin 0 of every octave lands in that class.
    magnitudes = np.zeros((n_chroma * 2, 1), np.float32)
    magnitudes[0, 0] = magnitudes[n_chroma, 0] = 1.0
    assert np.argmax(zt.fold_magnitudes(magnitudes, n_chroma, n_chroma, fmin)[:, 0]) == offset


def test_every_octave_adds_into_the_same_classes_and_frames_scale_to_one():
    rng = np.random.default_rng(5)
    magnitudes = rng.random((36 * 3, 40), dtype=np.float32)
    magnitudes[:, 7] = 0.0       # silence
    magnitudes[:, 8] = 1e-23     # below the threshold: left as is
    chroma = zt.fold_magnitudes(magnitudes, 36, 12, 0.0)
    positions = np.arange(36 * 3) % 36
    sums = np.stack([magnitudes[((positions + 1) % 36) // 3 == c].astype(np.float64).sum(0) for c in range(12)])
    loud = np.ones(40, bool)
    loud[[7, 8]] = False
    np.testing.assert_allclose(chroma[:, loud], sums[:, loud] / sums[:, loud].max(0), rtol=2e-6)
    np.testing.assert_allclose(chroma.max(0)[loud], 1.0, rtol=np.finfo(np.float32).eps)
    np.testing.assert_array_equal(chroma[:, 7], 0.0)
    np.testing.assert_allclose(chroma[:, 8], sums[:, 8].astype(np.float32), rtol=1e-6)


def test_nan_never_becomes_the_maximum():
    magnitudes = np.zeros((12, 1), np.float32)
    magnitudes[0, 0], magnitudes[4, 0], magnitudes[7, 0] = np.nan, 2.0, 4.0
    column = zt.fold_magnitudes(magnitudes, 12, 12, 0.0)[:, 0]
    assert math.isnan(column[0]) and column[4] == 0.5 and column[7] == 1.0


CHROMA_CASES = [(36, 6, 12, 0.0), (24, 5, 12, 55.0), (30, 5, 12, 27.5), (14, 6, 12, 0.0), (12, 7, 12, 450.0),
                (24, 5, 24, 0.0)]


def chord_signal(bins_per_octave, sr):
    t = np.arange(3 * sr) / sr
    rng = np.random.default_rng(bins_per_octave)
    y = sum(np.sin(2 * np.pi * f * t) for f in (110.0, 277.2, 329.6, 987.8)) + 0.1 * rng.standard_normal(t.size)
    return y.astype(np.float32)


@pytest.mark.parametrize("bins_per_octave, n_octaves, n_chroma, fmin", CHROMA_CASES)
def test_chromagram_matches_the_float64_model(bins_per_octave, n_octaves, n_chroma, fmin):
    sr, hop = 22050, 512
    y = chord_signal(bins_per_octave, sr)
    ours = _zentrova.chroma_cqt(y, sr, hop, bins_per_octave, n_octaves, n_chroma, fmin)
    expected = ref.chroma(y.astype(np.float64), sr, hop, bins_per_octave, n_octaves, n_chroma, fmin)
    assert ours.shape == expected.shape
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-5)


@pytest.mark.parametrize("bins_per_octave, n_octaves, n_chroma, fmin", CHROMA_CASES)
def test_every_path_gives_the_same_bits(monkeypatch, bins_per_octave, n_octaves, n_chroma, fmin):
    y = chord_signal(bins_per_octave, 22050)
    y[-22050:] = 0.0  # a silent second: frames of zeros stay zero on every path
    results = on_every_path(monkeypatch, lambda: _zentrova.chroma_cqt(y, 22050, 512, bins_per_octave, n_octaves,
                                                                      n_chroma, fmin))
    assert_same_bits(results)


def test_chromagram_has_the_transform_frame_count():
    y = np.random.default_rng(1).standard_normal(40_000).astype(np.float32)
    for hop, bpo, octaves in [(512, 36, 7), (441, 24, 5), (256, 12, 6)]:
        chroma = _zentrova.chroma_cqt(y, 22050, hop, bpo, octaves, 12, 0.0)
        frames = _zentrova.cqt_magnitude(y, 22050, hop, 0.0, bpo * octaves, bpo).shape[1]
        assert chroma.shape == (12, frames)


# Musical truth: chords and scales synthesised with a few harmonics.
SR = 22050
PITCH_CLASSES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def tone(midi, seconds, harmonics=4):
    t = np.arange(int(seconds * SR)) / SR
    f = 440.0 * 2.0 ** ((midi - 69) / 12)
    return sum(np.sin(2 * np.pi * h * f * t) / h for h in range(1, harmonics + 1))


def chord(midis, seconds=2.0):
    return (sum(tone(m, seconds) for m in midis) / len(midis)).astype(np.float32)


@pytest.mark.parametrize(
    "name, midis, classes",
    [
        ("C major", [60, 64, 67], {"C", "E", "G"}),
        ("A minor", [57, 60, 64], {"A", "C", "E"}),
        ("G7", [55, 59, 62, 65], {"G", "B", "D", "F"}),
    ],
)
@pytest.mark.parametrize("bins_per_octave", [24, 36])
def test_chord_tones_are_the_strongest_classes(name, midis, classes, bins_per_octave):
    chroma = _zentrova.chroma_cqt(chord(midis), SR, 512, bins_per_octave, 7, 12, 0.0)
    inner = chroma[:, 10:-10].mean(axis=1)
    top = {PITCH_CLASSES[c] for c in np.argsort(inner)[-len(classes):]}
    assert top == classes, name


def test_chromatic_scale_walks_the_classes_in_order():
    note_s = 0.5
    y = np.concatenate([tone(60 + k, note_s) for k in range(12)]).astype(np.float32)
    chroma = _zentrova.chroma_cqt(y, SR, 512, 36, 7, 12, 0.0)
    frames_per_note = note_s * SR / 512
    for k in range(12):
        middle = int((k + 0.5) * frames_per_note)
        assert np.argmax(chroma[:, middle]) == k


def test_silence_after_a_tone_stays_zero_and_loud_frames_peak_at_one():
    # The lowest filters reach about 1.5 s to either side of their frame.
    y = np.concatenate([tone(69, 1.0), np.zeros(3 * SR)]).astype(np.float32)
    chroma = _zentrova.chroma_cqt(y, SR, 512, 36, 7, 12, 0.0)
    assert np.argmax(chroma[:, 20]) == 9  # A
    np.testing.assert_allclose(chroma[:, 5:35].max(axis=0), 1.0, rtol=1e-6)
    assert not chroma[:, -5:].any()
