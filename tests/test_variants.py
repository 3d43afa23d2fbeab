"""The transform's variants in the package: the variable-Q transform, tuning
and filter scale against the compiled module's keywords, CENS chroma against
a plain loop over its definition and a musical fact, and the streams of the
variants against the whole signal."""

import math
import re

import numpy as np
import pytest

import _zentrova
import zentrova
import reference_cqt as ref
from conftest import SR, assert_same_bits, chord, engine_stand_in


@pytest.fixture(scope="module")
def noise():
    return np.random.default_rng(24).standard_normal(SR).astype(np.float32)


def progression(level=1.0, seconds=1.0):
    """C, Am, F, G with a few harmonics, at the given amplitude factor."""
    chords = ([60, 64, 67], [57, 60, 64], [53, 57, 60], [55, 59, 62])
    return (level * np.concatenate([chord(notes, seconds=seconds) for notes in chords])).astype(np.float32)


class TestVariableQ:
    def test_gamma_zero_is_the_cqt(self, noise):
        assert_same_bits(zentrova.vqt(noise, SR, gamma=0.0), zentrova.cqt(noise, SR))
        assert_same_bits(zentrova.vqt(noise, SR, gamma=0, output="magnitude"), zentrova.cqt_magnitude(noise, SR))

    @pytest.mark.parametrize("output, engine", [("complex", _zentrova.cqt_complex),
                                                ("magnitude", _zentrova.cqt_magnitude)])
    def test_the_default_is_the_critical_band_gamma(self, noise, output, engine):
        expected = engine(noise, SR, 512, 0.0, 84, 12, gamma=None)
        assert_same_bits(zentrova.vqt(noise, SR, output=output), expected)
        # And it is not the constant-Q transform.
        assert not np.array_equal(np.abs(zentrova.vqt(noise, SR)), zentrova.cqt_magnitude(noise, SR))

    @pytest.mark.parametrize("function, kwargs, engine, positional", [
        (zentrova.cqt, dict(tuning=-0.3, filter_scale=0.5, gamma=5.0), _zentrova.cqt_complex, (512, 0.0, 84, 12)),
        (zentrova.cqt_magnitude, dict(tuning=0.25, filter_scale=2.0), _zentrova.cqt_magnitude, (512, 0.0, 84, 12)),
        (zentrova.vqt, dict(hop_length=300, fmin=55.0, n_bins=48, bins_per_octave=24, tuning=0.1, filter_scale=1.5),
         _zentrova.cqt_complex, (300, 55.0, 48, 24)),
        (zentrova.chroma, dict(tuning=0.3, filter_scale=0.75, gamma=2.0), _zentrova.chroma_cqt, (512, 36, 7, 12, 0.0)),
    ])
    def test_the_shape_keywords_reach_the_engine(self, noise, function, kwargs, engine, positional):
        keywords = {name: kwargs[name] for name in ("tuning", "filter_scale", "gamma") if name in kwargs}
        if function is zentrova.vqt:
            keywords.setdefault("gamma", None)
        assert_same_bits(function(noise, SR, **kwargs), engine(noise, SR, *positional, **keywords))

    def test_tuning_moves_fmin(self, noise):
        moved = zentrova.DEFAULT_FMIN * 2.0 ** (0.3 / 12)
        assert_same_bits(zentrova.cqt(noise, SR, tuning=0.3), zentrova.cqt(noise, SR, fmin=moved))

    def test_a_lone_bin_is_the_bin_its_neighbours_would_make(self, noise):
        # The same centre and bandwidth as the middle row of three: equal up to the rounding of the octaves' rates.
        lone = zentrova.cqt_magnitude(noise, SR, fmin=440.0, n_bins=1)
        middle = zentrova.cqt_magnitude(noise, SR, fmin=440.0 * 2 ** (-1 / 12), n_bins=3)[1:2]
        np.testing.assert_allclose(lone[:, 2:-2], middle[:, 2:-2], rtol=1e-3, atol=1e-3 * float(middle.max()))

    def test_chroma_keeps_its_results_by_default(self, noise):
        assert_same_bits(zentrova.chroma(noise, SR), _zentrova.chroma_cqt(noise, SR, 512, 36, 7, 12, 0.0))

    @pytest.mark.parametrize("function, kwargs, match", [
        (zentrova.cqt, dict(tuning=0.5), "tuning must be"),
        (zentrova.cqt, dict(tuning=-0.51), "tuning must be"),
        (zentrova.chroma, dict(tuning=math.nan), "tuning must be"),
        (zentrova.cqt, dict(filter_scale=0.0), "filter_scale must be"),
        (zentrova.vqt, dict(filter_scale=math.inf), "filter_scale must be"),
        (zentrova.vqt, dict(gamma=-1.0), "gamma must be"),
        (zentrova.cqt_magnitude, dict(gamma=math.nan), "gamma must be"),
        (zentrova.chroma_cens, dict(win_len_smooth=0), "win_len_smooth must be"),
        (zentrova.vqt, dict(output="phase"), "output must be"),
    ])
    def test_values_out_of_range_are_refused(self, noise, function, kwargs, match):
        with pytest.raises(ValueError, match=match):
            function(noise, SR, **kwargs)


# Filters shorter than two samples, which once gave silent rows of zeros:
# the engine's refusal names the shortest as the float64 model does, and the
# smallest filter_scale (or largest gamma) it names gives every bin a filter,
# where the next float below (above) does not.
SHORT_FILTERS = [
    (dict(fmin=1000.0, n_bins=24, filter_scale=0.05, gamma=1000.0),
     "bin 11 (1887.7486253633867 Hz) has a filter of 0.49710550346451393 samples at its octave's rate of 11025.0 Hz, "
     "and a filter needs at least 2; filter_scale=0.20116454012893167 is the smallest that gives every bin one, or "
     "gamma=166.70547253926398 the largest at filter_scale=0.05"),
    (dict(fmin=32.7, n_bins=72, filter_scale=0.01, gamma=0.0),
     "bin 71 (1975.3401615802486 Hz) has a filter of 1.9346620571796043 samples at its octave's rate of 22050.0 Hz, "
     "and a filter needs at least 2; filter_scale=0.010337722769606839 is the smallest that gives every bin one"),
    (dict(fmin=32.7, n_bins=72, filter_scale=0.0207, gamma=100.0),
     "bin 11 (61.729380049382755 Hz) has a filter of 0.13773043588413805 samples at its octave's rate of "
     "689.0625 Hz, and a filter needs at least 2; filter_scale=0.6011743117523655 is the smallest that gives every "
     "bin one, or gamma=3.5701283270339137 the largest at filter_scale=0.0207"),
]


def modelled_schedule(kwargs):
    return ref.schedule(0, SR, 512, kwargs["fmin"], kwargs["n_bins"], 12, kwargs["filter_scale"],
                        gamma=kwargs["gamma"])


@pytest.mark.parametrize("kwargs, message", SHORT_FILTERS)
def test_filters_shorter_than_two_samples_are_refused_with_the_shape_that_fits(noise, kwargs, message):
    with pytest.raises(ValueError) as refused:
        zentrova.cqt_magnitude(noise, SR, **kwargs)
    assert str(refused.value) == message
    with pytest.raises(ValueError) as modelled:
        modelled_schedule(kwargs)
    assert message.startswith(str(modelled.value) + "; ")
    for name, value in re.findall(r"(filter_scale|gamma)=(\S+) (?:is|the)", message):
        fitting = {**kwargs, name: float(value)}
        beyond = {**kwargs, name: math.nextafter(float(value), 0.0 if name == "filter_scale" else math.inf)}
        assert zentrova.cqt_magnitude(noise, SR, **fitting).any(axis=1).all()
        modelled_schedule(fitting)
        with pytest.raises(ValueError, match="^bin "):
            zentrova.cqt_magnitude(noise, SR, **beyond)


def hann_weights(width):
    """The inner points of a symmetric Hann window of width + 2 points, summing to 1."""
    points = width + 2
    weights = [0.5 - 0.5 * math.cos(2 * math.pi * i / (points - 1)) for i in range(1, points - 1)]
    return [w / sum(weights) for w in weights]


def cens_by_definition(energies, win_len_smooth):
    """CENS of (n_chroma, frames) energies, one value at a time in float64."""
    rows, frames = energies.shape
    levels = np.zeros((rows, frames))
    for t in range(frames):
        total = float(sum(float(e) for e in energies[:, t]))
        if total <= 1e-20:
            continue
        for c in range(rows):
            share = float(energies[c, t]) / total
            levels[c, t] = 0.25 * sum(share > threshold for threshold in (0.05, 0.1, 0.2, 0.4))
    smoothed = levels
    if win_len_smooth not in (None, 1):
        weights = hann_weights(win_len_smooth)
        # The frames t - centre ... t + width - 1 - centre: an even window reaches one frame further back.
        centre = (win_len_smooth - 1) // 2
        smoothed = np.zeros_like(levels)
        for c in range(rows):
            for t in range(frames):
                smoothed[c, t] = sum(w * levels[c, t + centre - i] for i, w in enumerate(weights)
                                     if 0 <= t + centre - i < frames)
    out = np.zeros_like(smoothed)
    for t in range(frames):
        length = math.sqrt(sum(v * v for v in smoothed[:, t]))
        if length > 0:
            out[:, t] = smoothed[:, t] / length
    return out


def engine_energies(y, **kwargs):
    """The engine's folded chroma energies, before the per-frame scaling."""
    return _zentrova.chroma_cqt(y, SR, kwargs.get("hop_length", 512), kwargs.get("bins_per_octave", 36),
                                kwargs.get("n_octaves", 7), kwargs.get("n_chroma", 12), 0.0,
                                tuning=kwargs.get("tuning", 0.0), normalize=False)


class TestChromaCens:
    @pytest.mark.parametrize("win_len_smooth", [None, 1, 2, 5, 41])
    @pytest.mark.parametrize("signal, kwargs", [
        ("progression", {}),
        ("progression", dict(hop_length=1024, bins_per_octave=24, n_octaves=6, tuning=0.2)),
        ("short", {}),  # fewer frames than the longest window
        ("swell", {}),  # one class's share from next to nothing to nearly all: every quantisation level
    ], ids=["default", "options", "short", "swell"])
    def test_the_definition(self, win_len_smooth, signal, kwargs):
        if signal == "swell":
            t = np.arange(2 * SR) / SR
            y = (np.sin(2 * np.pi * 440 * t) * t ** 3 + 0.3 * np.random.default_rng(7).standard_normal(t.size))
            y = y.astype(np.float32)
        else:
            y = progression(seconds=0.5 if signal == "progression" else 0.025)
        y[: y.size // 8] = 0.0  # silent frames stay zero
        got = zentrova.chroma_cens(y, SR, win_len_smooth=win_len_smooth, **kwargs)
        expected = cens_by_definition(engine_energies(y, **kwargs), win_len_smooth)
        assert got.dtype == np.float32 and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-7)

    def test_shares_just_above_at_and_just_below_each_threshold(self, monkeypatch):
        # Hand-made energies in place of the engine's: in each frame one class holds a share a millionth above, at or
        # below a threshold, the next class the rest; integers out of a million, which float32 and the division keep
        # exact.
        energies = np.zeros((12, 12), np.float32)
        for t, (threshold, offset) in enumerate((threshold, offset) for threshold in (0.05, 0.1, 0.2, 0.4)
                                                for offset in (1, 0, -1)):
            share = round(threshold * 1_000_000) + offset
            energies[t % 12, t], energies[(t + 1) % 12, t] = share, 1_000_000 - share
        engine_stand_in(monkeypatch, "chroma_cqt", lambda *args, **kwargs: energies.copy())
        got = zentrova.chroma_cens(np.zeros(4096, np.float32), SR, win_len_smooth=None)
        np.testing.assert_allclose(got, cens_by_definition(energies, None), rtol=1e-6, atol=1e-7)

    def test_a_stack_is_its_signals(self):
        y = np.stack([progression(), progression(0.3)[::-1], np.zeros(4 * SR, np.float32)])
        stacked = zentrova.chroma_cens(y.reshape(3, 1, -1), SR, win_len_smooth=5)
        assert stacked.shape[:2] == (3, 1)
        for channel, signal in zip(stacked[:, 0], y):
            assert_same_bits(channel, zentrova.chroma_cens(signal, SR, win_len_smooth=5))

    def test_a_progression_keeps_its_classes_20_db_quieter(self):
        loud = zentrova.chroma_cens(progression(), SR)
        quiet = zentrova.chroma_cens(progression(0.1), SR)
        # The three notes of each chord, in the middle of each second.
        classes = [{0, 4, 7}, {9, 0, 4}, {5, 9, 0}, {7, 11, 2}]
        frames_per_chord = loud.shape[1] // 4
        for index, notes in enumerate(classes):
            middle = index * frames_per_chord + frames_per_chord // 2
            for cens in (loud, quiet):
                strongest = set(np.argsort(cens[:, middle])[-3:].tolist())
                assert strongest == notes
        np.testing.assert_array_equal(np.argmax(loud, axis=0), np.argmax(quiet, axis=0))
        np.testing.assert_allclose(loud, quiet, atol=1e-6)


class TestVariantStreams:
    @pytest.mark.parametrize("stream, whole, kwargs", [
        (lambda: zentrova.CqtStream(SR, tuning=0.3, filter_scale=0.5, gamma=5.0, output="complex"),
         lambda y: zentrova.cqt(y, SR, tuning=0.3, filter_scale=0.5, gamma=5.0), {}),
        (lambda: zentrova.CqtStream(SR, hop_length=300, gamma=None, tuning=-0.2),
         lambda y: zentrova.vqt(y, SR, hop_length=300, tuning=-0.2, output="magnitude"), {}),
        (lambda: zentrova.ChromaStream(SR, tuning=0.1, filter_scale=2.0, gamma=None),
         lambda y: zentrova.chroma(y, SR, tuning=0.1, filter_scale=2.0, gamma=None), {}),
    ], ids=["cqt", "vqt", "chroma"])
    def test_blocks_give_the_whole_signal(self, noise, stream, whole, kwargs):
        opened = stream()
        blocks = [noise[i : i + 3001] for i in range(0, noise.size, 3001)]
        frames = np.concatenate([opened.push(block) for block in blocks] + [opened.finish()], axis=1)
        assert_same_bits(frames, whole(noise))
