"""estimate_tuning against recordings of known tuning: harmonic tones and
chords detuned by known amounts, with noise, and in-tune chord progressions."""

import numpy as np
import pytest

import zentrova
from conftest import SR, chord, note_hz

RNG_SEED = 20261217


def detuned(notes, cents, seconds=1.5, harmonics=5, noise=0.05, sr=SR):
    """Harmonic tones of the notes moved by `cents`, with random partial phases and white noise (float32)."""
    rng = np.random.default_rng(RNG_SEED + cents)
    t = np.arange(int(seconds * sr)) / sr
    y = np.zeros_like(t)
    for note in notes:
        f0 = note_hz(note) * 2.0 ** (cents / 1200)
        for h in range(1, harmonics + 1):
            y += np.sin(2 * np.pi * h * f0 * t + rng.uniform(0, 2 * np.pi)) / h
    y /= len(notes)
    return (y + noise * rng.standard_normal(y.size)).astype(np.float32)


@pytest.mark.parametrize("cents", [-45, -31, -12, -3, 0, 8, 26, 45])
@pytest.mark.parametrize("notes", [(57,), (60, 64, 67), (45, 57, 61, 64)], ids=["A3", "C-major", "A-major-spread"])
def test_detuned_tones_and_chords_give_their_tuning(notes, cents):
    assert zentrova.estimate_tuning(detuned(notes, cents), SR) == pytest.approx(cents / 100, abs=0.01)


@pytest.mark.parametrize("sr", [16000, 44100])
def test_other_rates_and_finer_grids(sr):
    y = detuned((50, 53, 57), 20, sr=sr)
    assert zentrova.estimate_tuning(y, sr) == pytest.approx(0.2, abs=0.01)
    # A quarter-tone grid counts in its own bins: 20 cents are 0.4 of a bin.
    assert zentrova.estimate_tuning(y, sr, bins_per_octave=24) == pytest.approx(0.4, abs=0.02)


def test_an_in_tune_progression_is_in_tune():
    progression = np.concatenate([chord(notes, seconds=1.0) for notes in ([60, 64, 67], [57, 60, 64], [53, 57, 60], [55, 59, 62])])
    assert zentrova.estimate_tuning(progression, SR) == pytest.approx(0.0, abs=0.01)


def test_the_answer_is_a_cell_of_the_histogram():
    y = detuned((57,), 12)
    assert zentrova.estimate_tuning(y, SR, resolution=0.05) == pytest.approx(0.1)
    # The grid's ends meet: half a bin sharp is half a bin flat.
    assert -0.5 <= zentrova.estimate_tuning(detuned((57,), 50), SR, resolution=0.1) < 0.5


# (cents, resolution, the nearest cell going round the grid's ends): where the resolution does not divide a bin,
# the cells do not reach ±0.5, and a deviation beyond the highest cell joins whichever end cell is nearer.
NEAR_THE_ENDS = [(46, 0.3, 0.3), (-46, 0.3, -0.3), (49, 0.3, 0.3), (49.7, 0.03, 0.48), (49.8, 0.01, -0.5)]


@pytest.mark.parametrize("cents, resolution, expected", NEAR_THE_ENDS)
def test_a_deviation_beyond_the_outer_cells_joins_the_nearer_one(cents, resolution, expected):
    sr = 22050
    t = np.arange(2 * sr) / sr
    y = np.sin(2 * np.pi * 440.0 * 2.0 ** (cents / 1200) * t).astype(np.float32)
    assert zentrova.estimate_tuning(y, sr, resolution=resolution) == pytest.approx(expected)


def test_stacks_pool_their_signals():
    y = detuned((57,), 26)
    assert zentrova.estimate_tuning(np.stack([y, y[::-1]]), SR) == zentrova.estimate_tuning(y, SR)


@pytest.mark.parametrize("y", [np.zeros(SR, np.float32), np.zeros(0, np.float32), np.ones(3, np.float32)],
                         ids=["silence", "empty", "three-samples"])
def test_no_peaks_mean_no_deviation(y):
    assert zentrova.estimate_tuning(y, SR) == 0.0


@pytest.mark.parametrize(("kwargs", "error", "match"), [
    ({"sr": 0}, ValueError, "sr"),
    ({"bins_per_octave": 0}, ValueError, "bins_per_octave"),
    ({"resolution": 0.0}, ValueError, "resolution"),
    ({"resolution": 0.75}, ValueError, "resolution"),
    ({"resolution": "fine"}, TypeError, "resolution"),
    ({"y": np.array([0.0, np.nan, 0.0])}, ValueError, "non-finite"),
])
def test_parameters_out_of_range_are_refused(kwargs, error, match):
    arguments = {"y": np.zeros(SR, np.float32), "sr": SR, **kwargs}
    with pytest.raises(error, match=match):
        zentrova.estimate_tuning(**arguments)


# The analysis hop of a rate past about 6.07e10 Hz no longer fits the module's 32-bit hop.
@pytest.mark.parametrize("sr", [6.075e10, 1e11, 1e300])
def test_a_rate_whose_analysis_hop_passes_32_bits_is_refused_by_name(sr):
    noise = np.random.default_rng(0).standard_normal(6000)
    expected = (f"sr must be at most 6.074e+10 Hz for estimate_tuning, whose frames about 1/40 s apart must lie "
                f"at most 2**30 samples apart, got {sr!r}")
    with pytest.raises(ValueError) as refused:
        zentrova.estimate_tuning(noise, sr)
    assert str(refused.value) == expected


def test_the_highest_rate_accepted_still_gives_a_tuning():
    assert zentrova.estimate_tuning(np.random.default_rng(0).standard_normal(6000), 6.07e10) == 0.0
