"""The filters' shape: tuning, gamma (variable-Q bandwidths), filter_scale and
one-bin transforms.  The engine against the float64 model over a table of
cases; the identities that hold bit for bit (a tuning is a moved fmin, the
defaults are the plain transform, streams are the whole signal, every vector
path the same); chromagrams of detuned chords; the range of each keyword."""

import math

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
from conftest import C1, SR, assert_same_bits
from test_stream import block_sizes, run_stream
from test_transform import signal, worst_relative_error
from vector_paths import assert_same_bits as assert_same_bits_on_every_path, on_every_path

# (n, sr, hop, fmin, n_bins, bins_per_octave, shape keywords): several rates,
# hops odd and even, gamma 0 / 5 / the critical-band default (None),
# filter_scale 0.5 / 1 / 2, tuning +-0.3, several at once, lone bins.
CASES = [
    (30_000, 22050, 512, 0.0, 84, 12, dict(gamma=5.0)),
    (30_000, 22050, 512, 0.0, 84, 12, dict(gamma=None)),
    (44_100, 44100, 441, 0.0, 84, 12, dict(gamma=None)),
    (30_000, 16000, 256, 0.0, 72, 24, dict(gamma=5.0)),
    (20_000, 16000, 64, 65.4, 60, 12, dict(filter_scale=0.5)),
    (30_000, 22050, 333, 0.0, 72, 24, dict(filter_scale=2.0)),
    (48_000, 48000, 1024, 0.0, 84, 24, dict(tuning=0.3)),
    (30_000, 11025, 101, 110.0, 48, 12, dict(tuning=-0.3)),
    (30_000, 22050, 512, 55.0, 108, 36, dict(tuning=-0.3, gamma=None, filter_scale=0.5)),
    (22_050, 32000, 777, 0.0, 84, 12, dict(tuning=0.3, gamma=5.0, filter_scale=2.0)),
    (30_000, 22050, 512, 0.0, 84, 12, dict(gamma=0.0, filter_scale=1.0, tuning=0.0)),
    (8_000, 22050, 512, 440.0, 1, 12, {}),
    (8_000, 16000, 333, 0.0, 1, 36, dict(gamma=None, tuning=0.3)),
    (8_000, 44100, 256, 1000.0, 1, 1, dict(filter_scale=2.0)),
]


def case_id(case):
    n, sr, hop, fmin, n_bins, bpo, shape = case
    return f"{sr}/{hop} {n_bins}x{bpo} " + " ".join(f"{key}={value}" for key, value in shape.items())


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_transform_matches_the_float64_model(case):
    n, sr, hop, fmin, n_bins, bpo, shape = case
    y = signal(n, sr)
    ours = _zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo, **shape)
    expected = ref.cqt(y.astype(np.float64), sr, hop, fmin, n_bins, bpo, **shape)
    assert ours.shape == expected.shape
    assert worst_relative_error(ours, expected) <= 1e-4
    re, im = ours.real, ours.imag
    np.testing.assert_array_equal(_zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo, **shape),
                                  np.sqrt(re * re + im * im))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_every_path_gives_the_same_bits(monkeypatch, case):
    n, sr, hop, fmin, n_bins, bpo, shape = case
    y = signal(n, sr)
    y[: n // 5] = 0.0

    def both():
        return (_zentrova.cqt_complex(y, sr, hop, fmin, n_bins, bpo, **shape),
                _zentrova.cqt_magnitude(y, sr, hop, fmin, n_bins, bpo, **shape))

    assert_same_bits_on_every_path(on_every_path(monkeypatch, both))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_engine_schedule_is_the_models(zt, case):
    n, sr, hop, fmin, n_bins, bpo, shape = case
    engine = zt.cqt_schedule(n, sr, hop, fmin, n_bins, bpo, **shape)
    model = ref.schedule(n, sr, hop, fmin, n_bins, bpo, **shape)
    assert engine["fmin"] == model["fmin"]
    np.testing.assert_allclose(engine["freqs"], model["freqs"], rtol=1e-14)
    np.testing.assert_allclose(engine["alphas"], model["alphas"], rtol=1e-9)
    np.testing.assert_allclose(engine["gammas"], model["gammas"], rtol=1e-9)
    assert engine["cutoff"] == pytest.approx(model["cutoff"], rel=1e-12)
    for key, model_key in [("early_downsamples", "early_downsamples"), ("octaves", "octaves"),
                           ("n_ffts", "octave_n_fft"), ("n_frames", "n_frames")]:
        assert engine[key] == model[model_key], key


# --- definitions, exactly ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("fmin", [0.0, 27.5, 440.0])
@pytest.mark.parametrize("tuning, bpo", [(0.3, 12), (-0.3, 12), (-0.5, 36), (0.49, 24), (0.1, 1)])
def test_a_tuning_is_fmin_moved_by_the_fraction_of_a_bin(zt, fmin, tuning, bpo):
    y = signal(20_000, SR)
    moved = (fmin if fmin > 0 else C1) * 2.0 ** (tuning / bpo)
    # Exactly: an fmin an ulp away would give the same float32 results.
    assert zt.cqt_schedule(0, SR, 512, fmin, 3 * bpo, bpo, tuning=tuning)["fmin"] == moved
    for compute in (_zentrova.cqt_complex, _zentrova.cqt_magnitude):
        assert_same_bits(compute(y, SR, 512, fmin, 3 * bpo, bpo, tuning=tuning),
                         compute(y, SR, 512, moved, 3 * bpo, bpo))


@pytest.mark.parametrize("compute", [_zentrova.cqt_complex, _zentrova.cqt_magnitude])
def test_the_default_shape_given_explicitly_is_the_plain_transform(compute):
    y = signal(30_000, SR)
    assert_same_bits(compute(y, SR, 512, 0.0, 84, 12, tuning=0.0, filter_scale=1.0, gamma=0.0),
                     compute(y, SR, 512, 0.0, 84, 12))
    assert_same_bits(compute(y, SR, 512, 0.0, 84, 12, tuning=-0.0, gamma=-0.0), compute(y, SR, 512, 0.0, 84, 12))


@pytest.mark.parametrize("gamma", [5.0, None])
def test_gamma_widens_each_band_by_its_hertz(zt, gamma):
    plan = zt.cqt_schedule(0, SR, 512, 0.0, 84, 12, gamma=gamma)
    expected = plan["alphas"] * 24.7 / 0.108 if gamma is None else np.full(84, gamma)
    np.testing.assert_array_equal(plan["gammas"], expected)
    np.testing.assert_array_equal(plan["widths"], plan["alphas"] + plan["gammas"] / plan["freqs"])
    plain = zt.cqt_schedule(0, SR, 512, 0.0, 84, 12)
    assert plan["cutoff"] == pytest.approx(plain["cutoff"] + plan["gammas"][-1] / 2, rel=1e-15)


@pytest.mark.parametrize("bpo", [1, 12, 36])
def test_a_lone_bin_takes_the_bandwidth_its_neighbours_would_give_it(zt, bpo):
    ratio = 2.0 ** (2.0 / bpo)
    lone = zt.cqt_schedule(0, SR, 512, 440.0, 1, bpo)["alphas"]
    np.testing.assert_array_equal(lone, [(ratio - 1.0) / (ratio + 1.0)])
    among_others = zt.cqt_schedule(0, SR, 512, 440.0, 5, bpo)["alphas"][2]
    assert lone[0] == pytest.approx(among_others, rel=1e-12)


def test_banks_of_different_shapes_are_never_confused():
    # A rate no other test uses: every bank is built here, the wider ones first.
    y, sr = signal(20_000, 22051), 22051
    shapes = [dict(gamma=5.0), dict(gamma=None), dict(filter_scale=2.0), {}, dict(gamma=5.0, filter_scale=2.0)]
    for shape in shapes:
        ours = _zentrova.cqt_complex(y, sr, 512, 0.0, 60, 12, **shape)
        expected = ref.cqt(y.astype(np.float64), sr, 512, 0.0, 60, 12, **shape)
        assert worst_relative_error(ours, expected) <= 1e-4, shape


# --- streams ---------------------------------------------------------------------------------------------------------

# (sr, hop, fmin, n_bins, bins_per_octave, output, shape keywords)
STREAMS = [
    (22050.0, 512, 0.0, 84, 12, "complex", dict(gamma=None)),
    (44100.0, 512, 0.0, 84, 12, "magnitude", dict(tuning=0.3, filter_scale=0.5)),
    (16000.0, 333, 0.0, 72, 24, "complex", dict(gamma=5.0, filter_scale=2.0, tuning=-0.3)),
    (22050.0, 6, 440.0, 1, 12, "complex", dict(gamma=None)),
]


@pytest.mark.parametrize("pattern", ["one_block", "random_with_zeros", "hop"])
@pytest.mark.parametrize("params", STREAMS, ids=str)
def test_stream_gives_the_whole_transforms_bits(params, pattern):
    *cqt_args, output, shape = params
    stream = _zentrova.CqtStream(*cqt_args, output, **shape)
    hop = cqt_args[1]
    y = signal(stream.latency + 5 * hop + 17, 22050, seed=4)
    pieces, _ = run_stream(stream, y, block_sizes(pattern, y.size, cqt_args), hop)
    whole = (_zentrova.cqt_complex if output == "complex" else _zentrova.cqt_magnitude)(y, *cqt_args, **shape)
    assert_same_bits(np.concatenate(pieces, axis=1), whole)


@pytest.mark.parametrize("shape", [dict(tuning=-0.3, gamma=None), dict(filter_scale=0.5, gamma=5.0)], ids=str)
def test_chroma_stream_gives_chroma_cqts_bits(shape):
    params = (22050.0, 512, 36, 7, 12, 0.0)
    stream = _zentrova.ChromaStream(*params, **shape)
    y = signal(stream.latency + 7 * 512 + 5, 22050, seed=5)
    pieces, _ = run_stream(stream, y, block_sizes("random_with_zeros", y.size, (22050.0, 512, 0.0, 252, 36)), 512)
    assert_same_bits(np.concatenate(pieces, axis=1), _zentrova.chroma_cqt(y, *params, **shape))


# --- chromagrams -----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("bpo, n_octaves, fmin, shape", [
    (36, 6, 0.0, dict(tuning=0.3, gamma=None)),
    (12, 7, 0.0, dict(tuning=-0.3, filter_scale=2.0)),
    (24, 5, 55.0, dict(gamma=5.0, filter_scale=0.5)),
], ids=str)
def test_chromagram_matches_the_float64_model(bpo, n_octaves, fmin, shape):
    y = signal(3 * SR, SR, seed=6)
    ours = _zentrova.chroma_cqt(y, SR, 512, bpo, n_octaves, 12, fmin, **shape)
    expected = ref.chroma(y.astype(np.float64), SR, 512, bpo, n_octaves, 12, fmin, **shape)
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-5)


@pytest.mark.parametrize("cents", [-45, -30, 30, 45])
def test_a_detuned_chord_told_its_tuning_has_the_in_tune_chords_classes(cents):
    # A C major chord played `cents` off A440 on a grid of one bin per
    # semitone: told the tuning, the grid follows the chord and the classes'
    # mean profile is the in-tune chord's; untold, the tones straddle bins.
    def profile(y, tuning=0.0):
        return _zentrova.chroma_cqt(y, SR, 512, 12, 7, 12, 0.0, tuning=tuning)[:, 10:-10].mean(axis=1)

    in_tune = profile(detuned_chord([60, 64, 67], 0))
    detuned = detuned_chord([60, 64, 67], cents)
    assert set(np.argsort(profile(detuned, cents / 100))[-3:]) == {0, 4, 7}
    np.testing.assert_allclose(profile(detuned, cents / 100), in_tune, atol=0.02)
    assert np.abs(profile(detuned) - in_tune).max() > 0.2


def detuned_chord(notes, cents, seconds=2.0, harmonics=4):
    t = np.arange(int(seconds * SR)) / SR
    values = sum(np.sin(2 * np.pi * h * 440.0 * 2.0 ** ((note - 69 + cents / 100) / 12) * t) / h
                 for note in notes for h in range(1, harmonics + 1))
    return (values / len(notes)).astype(np.float32)


def test_chroma_still_needs_two_bins():
    with pytest.raises(ValueError, match="bins_per_octave \\* n_octaves"):
        _zentrova.chroma_cqt(np.zeros(100, np.float32), SR, 512, 1, 1, 1, 0.0)


# --- ranges ----------------------------------------------------------------------------------------------------------

# (keyword, value, the value and the range as the message states them)
OUT_OF_RANGE = [
    ("tuning", 0.5, "0.5", "[-0.5, 0.5)"),
    ("tuning", -0.51, "-0.51", "[-0.5, 0.5)"),
    ("tuning", math.nan, "nan", "[-0.5, 0.5)"),
    ("tuning", math.inf, "inf", "[-0.5, 0.5)"),
    ("filter_scale", 0.0, "got 0", "above 0"),
    ("filter_scale", -1.0, "-1", "above 0"),
    ("filter_scale", math.nan, "nan", "above 0"),
    ("filter_scale", math.inf, "inf", "above 0"),
    ("gamma", -1.0, "-1", "at least 0"),
    ("gamma", math.nan, "nan", "at least 0"),
    ("gamma", -math.inf, "-inf", "at least 0"),
]
ENTRY_POINTS = {
    "cqt_complex": lambda *more, **kw: _zentrova.cqt_complex(np.zeros(100, np.float32), SR, 512, 0.0, 84, 12,
                                                              *more, **kw),
    "cqt_magnitude": lambda *more, **kw: _zentrova.cqt_magnitude(np.zeros(100, np.float32), SR, 512, 0.0, 84, 12,
                                                                  *more, **kw),
    "chroma_cqt": lambda *more, **kw: _zentrova.chroma_cqt(np.zeros(100, np.float32), SR, 512, 36, 7, 12, 0.0,
                                                            *more, **kw),
    "CqtStream": lambda *more, **kw: _zentrova.CqtStream(SR, 512, 0.0, 84, 12, "complex", *more, **kw),
    "ChromaStream": lambda *more, **kw: _zentrova.ChromaStream(SR, 512, 36, 7, 12, 0.0, *more, **kw),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
@pytest.mark.parametrize("keyword, value, value_text, stated_range", OUT_OF_RANGE)
def test_a_shape_out_of_range_is_refused_naming_keyword_value_and_range(entry, keyword, value, value_text,
                                                                        stated_range):
    with pytest.raises(ValueError) as caught:
        entry(**{keyword: value})
    message = str(caught.value)
    assert message.startswith(keyword) and value_text in message and stated_range in message


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_the_shape_is_given_by_keyword_only(entry):
    with pytest.raises(TypeError):
        entry(0.3)
