"""Folding of CQT magnitudes into pitch classes, and the per-frame normalisation;
chromagrams of the engine and of the float64 model against musical facts."""

import math

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
from conftest import C1, SR, chord, note_hz, tone, assert_same_bits as assert_same_bits_as
from vector_paths import assert_same_bits, on_every_path


def classes_of_positions(zt, bins_per_octave, n_chroma, fmin=C1):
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
def test_octave_positions_group_into_classes(zt, bins_per_octave, expected):
    assert classes_of_positions(zt, bins_per_octave, 12) == expected


@pytest.mark.parametrize(
    "fmin, n_chroma, offset",
    [(440.0, 12, 9), (27.5, 12, 9), (450.0, 12, 9), (455.0, 12, 10), (460.0, 12, 10), (3.5, 12, 9), (4.0, 12, 0),
     (C1, 12, 0), (440.0, 24, 18), (C1 * 2 ** (1 / 12), 12, 1)],
)
def test_class_offset_is_the_pitch_class_of_the_lowest_bin(zt, fmin, n_chroma, offset):
    assert zt.chroma_class_offset(fmin, n_chroma) == ref.chroma_offset(fmin, n_chroma) == offset
    # Bin 0 of every octave lands in that class.
    magnitudes = np.zeros((n_chroma * 2, 1), np.float32)
    magnitudes[0, 0] = magnitudes[n_chroma, 0] = 1.0
    assert np.argmax(zt.fold_magnitudes(magnitudes, n_chroma, n_chroma, fmin)[:, 0]) == offset


def test_every_octave_adds_into_the_same_classes_and_frames_scale_to_one(zt):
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


def test_nan_never_becomes_the_maximum(zt):
    magnitudes = np.zeros((12, 1), np.float32)
    magnitudes[0, 0], magnitudes[4, 0], magnitudes[7, 0] = np.nan, 2.0, 4.0
    column = zt.fold_magnitudes(magnitudes, 12, 12, 0.0)[:, 0]
    assert math.isnan(column[0]) and column[4] == 0.5 and column[7] == 1.0


CHROMA_CASES = [(36, 6, 12, 0.0), (24, 5, 12, 55.0), (30, 5, 12, 27.5), (14, 6, 12, 0.0), (12, 7, 12, 450.0),
                (24, 5, 24, 0.0)]


def chord_signal(bins_per_octave):
    rng = np.random.default_rng(bins_per_octave)
    y = sum(tone(f, 3.0) for f in (110.0, 277.2, 329.6, 987.8)) + 0.1 * rng.standard_normal(3 * SR)
    return y.astype(np.float32)


@pytest.mark.parametrize("bins_per_octave, n_octaves, n_chroma, fmin", CHROMA_CASES)
def test_chromagram_matches_the_float64_model(bins_per_octave, n_octaves, n_chroma, fmin):
    hop = 512
    y = chord_signal(bins_per_octave)
    ours = _zentrova.chroma_cqt(y, SR, hop, bins_per_octave, n_octaves, n_chroma, fmin)
    expected = ref.chroma(y.astype(np.float64), SR, hop, bins_per_octave, n_octaves, n_chroma, fmin)
    assert ours.shape == expected.shape
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-5)


@pytest.mark.parametrize("bins_per_octave, n_octaves, n_chroma, fmin", CHROMA_CASES)
def test_every_path_gives_the_same_bits(monkeypatch, bins_per_octave, n_octaves, n_chroma, fmin):
    y = chord_signal(bins_per_octave)
    y[-22050:] = 0.0  # a silent second: frames of zeros stay zero on every path
    results = on_every_path(monkeypatch, lambda: _zentrova.chroma_cqt(y, 22050, 512, bins_per_octave, n_octaves,
                                                                      n_chroma, fmin))
    assert_same_bits(results)


@pytest.mark.parametrize("bins_per_octave, n_octaves, n_chroma, fmin", CHROMA_CASES)
def test_unnormalised_chroma_is_the_models_class_sums_and_scales_to_the_chromagram(bins_per_octave, n_octaves,
                                                                                   n_chroma, fmin):
    # Silent frames at the end, past the reach of the longest filters: left as they are by the scaling.
    y = np.concatenate([chord_signal(bins_per_octave), np.zeros(3 * SR, np.float32)])
    sums = _zentrova.chroma_cqt(y, SR, 512, bins_per_octave, n_octaves, n_chroma, fmin, normalize=False)
    expected = ref.chroma(y.astype(np.float64), SR, 512, bins_per_octave, n_octaves, n_chroma, fmin, normalize=False)
    assert np.abs(sums - expected).max() <= 1e-4 * np.abs(expected).max()
    # Each frame scaled in single precision by the inverse of its largest value.
    largest = np.abs(sums).max(axis=0)
    loud = largest > np.float32(1e-20)
    scaled = sums.copy()
    scaled[:, loud] *= np.float32(1.0) / largest[loud]
    assert not loud.all()
    assert_same_bits_as(_zentrova.chroma_cqt(y, SR, 512, bins_per_octave, n_octaves, n_chroma, fmin), scaled)


def test_chromagram_has_the_transform_frame_count():
    y = np.random.default_rng(1).standard_normal(40_000).astype(np.float32)
    for hop, bpo, octaves in [(512, 36, 7), (441, 24, 5), (256, 12, 6)]:
        chroma = _zentrova.chroma_cqt(y, 22050, hop, bpo, octaves, 12, 0.0)
        frames = _zentrova.cqt_magnitude(y, 22050, hop, 0.0, bpo * octaves, bpo).shape[1]
        assert chroma.shape == (12, frames)


# Musical truth: chords and scales synthesised with a few harmonics.
PITCH_CLASSES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
C_MAJOR = ([60, 64, 67], {"C", "E", "G"})
A_MINOR = ([57, 60, 64], {"A", "C", "E"})
G7 = ([55, 59, 62, 65], {"G", "B", "D", "F"})

# (chromagram of y, its parameters, tolerance of each frame's largest value from 1)
CHROMAGRAMS = [
    pytest.param(lambda y, bpo, fmin: ref.chroma(y.astype(np.float64), SR, 512, bpo, 7, 12, fmin), 1e-12, id="model"),
    pytest.param(lambda y, bpo, fmin: _zentrova.chroma_cqt(y, SR, 512, bpo, 7, 12, fmin), 1e-6, id="engine"),
]


@pytest.mark.parametrize(("chromagram", "rtol"), CHROMAGRAMS)
@pytest.mark.parametrize(
    "notes, classes, bins_per_octave, fmin",
    [
        (*C_MAJOR, 12, 0.0),
        (*C_MAJOR, 24, 0.0),
        (*C_MAJOR, 36, 0.0),
        (*C_MAJOR, 12, 27.5),  # classes stay anchored on C when the lowest bin is an A
        (*A_MINOR, 24, 0.0),
        (*A_MINOR, 36, 0.0),
        (*G7, 24, 0.0),
        (*G7, 36, 0.0),
    ],
)
def test_chord_tones_are_the_strongest_classes(chromagram, rtol, notes, classes, bins_per_octave, fmin):
    y = chord(notes)
    chroma = chromagram(y, bins_per_octave, fmin)
    assert chroma.shape == (12, y.size // 512 + 1)
    inner = chroma[:, 10:-10].mean(axis=1)
    assert {PITCH_CLASSES[c] for c in np.argsort(inner)[-len(classes):]} == classes
    np.testing.assert_allclose(chroma.max(axis=0), 1.0, rtol=rtol)


def test_chromatic_scale_walks_the_classes_in_order():
    note_s = 0.5
    y = np.concatenate([tone(note_hz(60 + k), note_s, harmonics=4) for k in range(12)]).astype(np.float32)
    chroma = _zentrova.chroma_cqt(y, SR, 512, 36, 7, 12, 0.0)
    frames_per_note = note_s * SR / 512
    for k in range(12):
        middle = int((k + 0.5) * frames_per_note)
        assert np.argmax(chroma[:, middle]) == k


def test_silence_after_a_tone_stays_zero_and_loud_frames_peak_at_one():
    # The lowest filters reach about 1.5 s to either side of their frame.
    y = np.concatenate([tone(440.0, 1.0, harmonics=4), np.zeros(3 * SR)]).astype(np.float32)
    chroma = _zentrova.chroma_cqt(y, SR, 512, 36, 7, 12, 0.0)
    assert np.argmax(chroma[:, 20]) == 9  # A
    np.testing.assert_allclose(chroma[:, 5:35].max(axis=0), 1.0, rtol=1e-6)
    assert not chroma[:, -5:].any()
