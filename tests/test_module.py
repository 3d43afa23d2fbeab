"""The _zentrova entry points: schedules (the engine's and the float64 model's),
argument conversion, refused values, the lock."""

import math
import re
import sys
import threading
import time

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
from conftest import C1, assert_same_bits
from filter_oracle import octave_bandwidth


def expected_cutoff(fmin, n_bins, bins_per_octave):
    top = fmin * 2.0 ** ((n_bins - 1) / bins_per_octave)
    return top * (1 + ref.CUTOFF_BANDWIDTH_FACTOR * octave_bandwidth(bins_per_octave))


@pytest.fixture(scope="module")
def noise():
    return np.random.default_rng(7).standard_normal(30_000).astype(np.float32)


# --- schedules -----------------------------------------------------------------------------------------------------

# The engine's schedule under the model's names.
_MODEL_NAMES = {"octave_srs": "octave_sr", "octave_hops": "octave_hop", "octave_lengths": "octave_length",
                "n_ffts": "octave_n_fft"}


@pytest.fixture(params=["model", "engine"])
def schedule(request):
    """schedule(n, sr, hop, n_bins, bins_per_octave) of the float64 model or of the engine, with fmin C1."""
    if request.param == "model":
        return lambda n, sr, hop, n_bins, bpo: ref.schedule(n, sr, hop, 0.0, n_bins, bpo)
    zt = request.getfixturevalue("zt")

    def engine(n, sr, hop, n_bins, bpo):
        plan = {_MODEL_NAMES.get(key, key): value for key, value in zt.cqt_schedule(n, sr, hop, 0.0, n_bins, bpo).items()}
        plan["top_length"] = plan["octave_length"][0]
        return plan

    return engine


SEVEN_OCTAVES_OF_12 = [(72 - 12 * j, 84 - 12 * j) for j in range(7)]
# (n, sr, hop, n_bins, bins_per_octave, worked values of the schedule)
SCHEDULES = {
    "84x12": (100_000, 22050, 512, 84, 12, dict(
        early_halvings=0, top_sr=22050.0, top_hop=512, octaves=SEVEN_OCTAVES_OF_12,
        octave_sr=[22050.0 / 2**j for j in range(7)], octave_hop=[512 >> j for j in range(7)],
        n_frames=100_000 // 512 + 1)),
    "84x12 one early halving": (100_001, 44100, 512, 84, 12, dict(
        early_halvings=1, top_sr=22050.0, top_hop=256, top_length=50_001, octaves=SEVEN_OCTAVES_OF_12,
        n_frames=50_001 // 256 + 1)),
    # Early halvings stop while the hop still halves in every octave after them.
    "84x36 five early halvings": (100_000, 22050, 512, 84, 36, dict(
        early_halvings=5, top_sr=22050 / 32, top_hop=16, top_length=3125, octaves=[(48, 84), (12, 48), (0, 12)],
        octave_hop=[16, 8, 4])),
    "84x36 odd length": (50_001, 22050, 512, 84, 36, dict(early_halvings=5, top_length=1563)),
    # An odd hop never halves.
    "odd hop 441": (100_000, 44100, 441, 84, 12, dict(
        early_halvings=0, octave_sr=[44100.0] * 7, octave_hop=[441] * 7, n_frames=100_000 // 441 + 1)),
    "odd hop 511": (22050, 22050, 511, 84, 12, dict(
        early_halvings=0, octaves=SEVEN_OCTAVES_OF_12, octave_sr=[22050.0] * 7, octave_hop=[511] * 7,
        n_frames=22050 // 511 + 1)),
    "90x12": (1000, 22050, 512, 90, 12, dict(
        early_halvings=0, octaves=[(78 - 12 * j, 90 - 12 * j) for j in range(7)] + [(0, 6)])),
    "525x75": (1000, 22050, 511, 525, 75, dict(
        early_halvings=0, octaves=[(450 - 75 * j, 525 - 75 * j) for j in range(7)], n_frames=1000 // 511 + 1)),
    "5x12": (1000, 22050, 512, 5, 12, dict(early_halvings=7, top_sr=22050 / 128, top_hop=4, octaves=[(0, 5)])),
    "empty": (0, 22050, 512, 84, 12, dict(early_halvings=0, octaves=SEVEN_OCTAVES_OF_12, n_frames=1)),
}


@pytest.mark.parametrize("case", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_schedule_worked_examples(schedule, case):
    n, sr, hop, n_bins, bpo, expected = case
    plan = schedule(n, sr, hop, n_bins, bpo)
    assert plan["fmin"] == C1
    np.testing.assert_allclose(plan["freqs"], C1 * 2.0 ** (np.arange(n_bins) / bpo), rtol=1e-14)
    np.testing.assert_allclose(plan["alphas"], octave_bandwidth(bpo), rtol=1e-9)
    assert plan["cutoff"] == pytest.approx(expected_cutoff(C1, n_bins, bpo), rel=1e-12)
    early = plan["early_halvings"]
    assert plan["top_sr"] == sr / 2**early and plan["top_hop"] == hop // 2**early
    assert {key: plan[key] for key in expected} == expected


@pytest.mark.parametrize("case", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_engine_schedule_is_the_models_and_shapes_the_result(zt, case):
    n, sr, hop, n_bins, bpo, _ = case
    engine = zt.cqt_schedule(n, sr, hop, 0.0, n_bins, bpo)
    model = ref.schedule(n, sr, hop, 0.0, n_bins, bpo)
    # Each lower octave halves rate, hop and length while the hop stays even.
    for key in ("early_halvings", "top_sr", "top_hop", "octaves", "octave_srs", "octave_hops", "octave_lengths",
                "n_ffts", "n_frames"):
        assert engine[key] == model[_MODEL_NAMES.get(key, key)], key
    shape = _zentrova.cqt_magnitude(np.zeros(n, np.float32), sr, hop, 0.0, n_bins, bpo).shape
    assert shape == (n_bins, engine["n_frames"])


def test_default_grid_starts_at_c1_and_cutoff_sits_just_above_the_top_bin(schedule):
    plan = schedule(1000, 22050, 512, 84, 12)
    assert plan["fmin"] == C1
    assert plan["freqs"][45] == pytest.approx(440.0, rel=1e-12)  # A4, 45 semitones above C1
    np.testing.assert_allclose(plan["alphas"], (2 ** (1 / 6) - 1) / (2 ** (1 / 6) + 1), rtol=1e-12)
    assert plan["cutoff"] / plan["freqs"][-1] == pytest.approx(1.043, abs=5e-4)


@pytest.mark.parametrize("implementation", ["model", "engine"])
def test_bandwidths_of_an_uneven_grid_use_centred_differences(request, implementation):
    relative_bandwidths = (ref if implementation == "model" else request.getfixturevalue("zt")).relative_bandwidths
    freqs = np.array([100.0, 200.0, 800.0])
    d = np.array([1.0, 2.0 / 3.0, 0.5])  # bins per octave at each point
    r = 2.0 ** (2.0 / d)
    np.testing.assert_allclose(relative_bandwidths(freqs), (r - 1) / (r + 1), rtol=1e-12)


# --- calls -------------------------------------------------------------------------------------------------------


def test_results_are_new_c_contiguous_arrays(noise):
    mag = _zentrova.cqt_magnitude(noise, 22050, 512, 0.0, 84, 12)
    cplx = _zentrova.cqt_complex(noise, 22050, 512, 0.0, 84, 12)
    chroma = _zentrova.chroma_cqt(noise, 22050, 512, 36, 7, 12, 0.0)
    assert (mag.dtype, cplx.dtype, chroma.dtype) == (np.float32, np.complex64, np.float32)
    for a in (mag, cplx, chroma):
        assert a.flags.c_contiguous and a.flags.owndata and a.ndim == 2
    assert mag.shape == cplx.shape == (84, 30_000 // 512 + 1)
    np.testing.assert_allclose(np.abs(cplx), mag, rtol=1e-6, atol=1e-30)
    assert chroma.shape == (12, _zentrova.cqt_magnitude(noise, 22050, 512, 0.0, 252, 36).shape[1])


def test_keywords_in_any_order_give_the_same_result(noise):
    by_position = _zentrova.cqt_magnitude(noise, 22050, 512, 0.0, 84, 12)
    by_keyword = _zentrova.cqt_magnitude(bins_per_octave=12, n_bins=84, fmin=0.0, hop=512, sr=22050, y=noise)
    np.testing.assert_array_equal(by_position, by_keyword)
    chroma = _zentrova.chroma_cqt(n_chroma=12, fmin=0.0, n_octaves=7, y=noise, bins_per_octave=36, hop=512, sr=22050)
    np.testing.assert_array_equal(chroma, _zentrova.chroma_cqt(noise, 22050, 512, 36, 7, 12, 0.0))


# (name, arguments after the signal, keywords): a bound function is the function, bit for bit and word for word.
BOUND = [
    ("cqt_magnitude", (22050, 512, 55.0, 60, 12), dict(tuning=0.25, filter_scale=1.5, gamma=3.0, threads=2)),
    ("cqt_complex", (16000, 333, 0.0, 48, 24), dict(gamma=None, check_samples=True)),
    ("hcqt", (22050, 256, 40.0, 36, 12, [0.5, 1.0, 3.0], "complex"), dict(tuning=-0.1)),
    ("chroma_cqt", (22050, 512, 36, 7, 12, 0.0), dict(normalize=False, filter_scale=0.75)),
]


@pytest.mark.parametrize("name, arguments, keywords", BOUND, ids=[case[0] for case in BOUND])
def test_a_bound_function_is_the_function_with_its_arguments(noise, name, arguments, keywords):
    function, bound = getattr(_zentrova, name), getattr(_zentrova, f"bind_{name}")(*arguments, **keywords)
    assert_same_bits(bound(noise), function(noise, *arguments, **keywords))
    assert_same_bits(bound(noise[:100]), function(noise[:100], *arguments, **keywords))
    refused = bound if "check_samples" in keywords else getattr(_zentrova, f"bind_{name}")(
        *arguments, **keywords, check_samples=True)
    with pytest.raises(_zentrova.SampleRefusal) as caught:
        refused(np.full(3000, np.nan, np.float32))
    with pytest.raises(_zentrova.SampleRefusal) as expected:
        function(np.full(3000, np.nan, np.float32), *arguments, **(keywords | {"check_samples": True}))
    assert str(caught.value) == str(expected.value)
    bad_hop = (arguments[0], 0, *arguments[2:])
    with pytest.raises(ValueError) as caught:
        getattr(_zentrova, f"bind_{name}")(*bad_hop, **keywords)(noise)
    with pytest.raises(ValueError) as expected:
        function(noise, *bad_hop, **keywords)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda y: y.astype(np.float64), id="float64"),
        pytest.param(lambda y: y.tolist(), id="list"),
        pytest.param(lambda y: y.astype(">f4"), id="big-endian"),
        pytest.param(lambda y: np.repeat(y, 2)[::2], id="strided"),
        pytest.param(lambda y: np.asfortranarray(y.reshape(2, -1)), id="2-D Fortran"),
    ],
)
def test_conversions_read_the_same_flat_signal(noise, convert):
    expected = _zentrova.cqt_complex(noise, 22050, 511, 0.0, 48, 12)
    np.testing.assert_array_equal(_zentrova.cqt_complex(convert(noise), 22050, 511, 0.0, 48, 12), expected)


def test_two_dimensional_signal_is_read_row_by_row(noise):
    stacked = np.stack([noise[:15_000], noise[15_000:]])
    fortran = np.asfortranarray(stacked)
    expected = _zentrova.cqt_magnitude(noise, 22050, 512, 0.0, 36, 12)
    np.testing.assert_array_equal(_zentrova.cqt_magnitude(stacked, 22050, 512, 0.0, 36, 12), expected)
    np.testing.assert_array_equal(_zentrova.cqt_magnitude(fortran, 22050, 512, 0.0, 36, 12), expected)


def test_zero_dimensional_signal_is_one_sample():
    assert _zentrova.cqt_magnitude(np.float32(1.0), 22050, 512, 0.0, 24, 12).shape == (24, 1)


def test_nonpositive_and_nan_fmin_select_c1(noise):
    expected = _zentrova.cqt_magnitude(noise, 22050, 512, C1, 36, 12)
    for fmin in (0.0, -5.0, math.nan):
        np.testing.assert_array_equal(_zentrova.cqt_magnitude(noise, 22050, 512, fmin, 36, 12), expected)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda y: _zentrova.cqt_magnitude(y, 22050, 512.0, 0.0, 84, 12), id="float hop"),
        pytest.param(lambda y: _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 2**31), id="bpo 2**31"),
        pytest.param(lambda y: _zentrova.cqt_complex(y, 22050, 512, 0.0, 84), id="missing argument"),
        pytest.param(lambda y: _zentrova.chroma_cqt(y, 22050, 512, 36, 7, 12, 0.0, 1), id="surplus argument"),
        pytest.param(lambda y: _zentrova.cqt_magnitude(y, "22050", 512, 0.0, 84, 12), id="string sr"),
        pytest.param(lambda y: _zentrova.cqt_magnitude(["a", "b"], 22050, 512, 0.0, 84, 12), id="strings"),
        pytest.param(lambda y: _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 12, fmax=3), id="unknown keyword"),
    ],
)
def test_unconvertible_arguments_raise_type_error(noise, call):
    with pytest.raises(TypeError):
        call(noise)


Y = np.zeros(100, np.float32)
REFUSED = [
    (lambda: _zentrova.cqt_magnitude(Y, 0.0, 512, 0.0, 84, 12), "sr", "0"),
    (lambda: _zentrova.cqt_magnitude(Y, -22050, 512, 0.0, 84, 12), "sr", "-22050"),
    (lambda: _zentrova.cqt_magnitude(Y, math.nan, 512, 0.0, 84, 12), "sr", "nan"),
    (lambda: _zentrova.cqt_complex(Y, math.inf, 512, 0.0, 84, 12), "sr", "inf"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 0, 0.0, 84, 12), "hop", "0"),
    (lambda: _zentrova.cqt_complex(Y, 22050, -512, 0.0, 84, 12), "hop", "-512"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 0, 12), "n_bins", "0"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, -3, 12), "n_bins", "-3"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 84, 0), "bins_per_octave", "0"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, math.inf, 84, 12), "fmin", "inf"),
    (lambda: _zentrova.cqt_complex(Y, 22050, 512, -math.inf, 84, 12), "fmin", "-inf"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 36, 7, 0, 0.0), "n_chroma", "0"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 11, 7, 12, 0.0), "bins_per_octave", "11"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 36, 0, 12, 0.0), "n_octaves", "0"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 1, 1, 1, 0.0), "bins_per_octave * n_octaves", "1"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 2**16, 2**16, 12, 0.0), "bins_per_octave * n_octaves", "4294967296"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 0, 36, 7, 12, 0.0), "hop", "0"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 1e-9, 84, 12), "fmin", "1e-09"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 1e307, 84, 12), "fmin", "1e+307"),
]


@pytest.mark.parametrize("call, name, value", REFUSED, ids=[f"{n}={v}" for _, n, v in REFUSED])
def test_out_of_range_values_raise_value_error_naming_them(call, name, value):
    with pytest.raises(ValueError) as caught:
        call()
    message = str(caught.value)
    assert name in message and value in message


def test_a_signal_of_2_to_the_31_samples_is_refused():
    # Zero pages that are never touched cost no memory.
    huge = np.zeros(2**31, np.float32)
    with pytest.raises(ValueError, match=r"y must hold fewer than 2\*\*31 samples, got 2147483648"):
        _zentrova.cqt_magnitude(huge, 22050, 512, 0.0, 84, 12)


def test_input_is_left_unchanged(noise):
    before = noise.copy()
    _zentrova.cqt_complex(noise, 22050, 512, 0.0, 84, 12)
    np.testing.assert_array_equal(noise, before)


@pytest.mark.serial
def test_interpreter_lock_is_released_during_the_computation():
    y = np.random.default_rng(3).standard_normal(6_000_000).astype(np.float32)
    old = sys.getswitchinterval()
    # A long switch interval: without a released lock the main thread could
    # not run at all while the call computes.
    sys.setswitchinterval(5.0)
    spans, ticks = [], []
    try:

        def call():
            start = time.perf_counter()
            _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 12)
            spans.append((start, time.perf_counter()))

        workers = [threading.Thread(target=call) for _ in range(2)]
        for w in workers:
            w.start()
        while any(w.is_alive() for w in workers):
            ticks.append(time.perf_counter())
            time.sleep(0.0005)
        for w in workers:
            w.join()
    finally:
        sys.setswitchinterval(old)
    assert len(spans) == 2
    for start, end in spans:
        assert any(start < t < end for t in ticks)


# --- bins past the Nyquist frequency ---------------------------------------------------------------------------------

# (call, fmin, n_bins, bins_per_octave, the largest count that fits, named as): the band of the highest bin
# reaches past sr / 2.  At 22050 Hz, 101 bins from C1 fit (the 101st, 10548 Hz, has its edge at 10776 Hz).
BEYOND_NYQUIST = [
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 12000.0, 12, 12), 12000.0, 12, 12, None, "n_bins"),
    (lambda: _zentrova.cqt_complex(Y, 22050, 512, 0.0, 120, 12), C1, 120, 12, 101, "n_bins"),
    (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 102, 12), C1, 102, 12, 101, "n_bins"),
    (lambda: _zentrova.CqtStream(22050, 512, 0.0, 102, 12, "complex"), C1, 102, 12, 101, "n_bins"),
    (lambda: _zentrova.cqt_magnitude(Y, 8000, 64, 110.0, 144, 24), 110.0, 144, 24, 124, "n_bins"),
    (lambda: _zentrova.chroma_cqt(Y, 22050, 512, 36, 9, 12, 0.0), C1, 324, 36, 8, "n_octaves"),
    (lambda: _zentrova.ChromaStream(16000, 512, 12, 8, 12, 0.0), C1, 96, 12, 7, "n_octaves"),
]
NYQUIST_MESSAGE = re.compile(r"sr=[\d.]+ Hz .* highest bin, at ([\d.e+]+) Hz, has its band edge at ([\d.e+]+) Hz")


@pytest.mark.parametrize("call, fmin, n_bins, bins_per_octave, fitting, name", BEYOND_NYQUIST)
def test_bins_past_the_nyquist_frequency_are_refused_naming_what_fits(call, fmin, n_bins, bins_per_octave, fitting,
                                                                       name):
    with pytest.raises(ValueError) as caught:
        call()
    message = str(caught.value)
    top, edge = map(float, NYQUIST_MESSAGE.search(message).groups())
    assert top == pytest.approx(fmin * 2 ** ((n_bins - 1) / bins_per_octave), rel=1e-12)
    assert edge == pytest.approx(expected_cutoff(fmin, n_bins, bins_per_octave), rel=1e-9)
    if fitting is None:
        assert "not one bin fits" in message
    else:
        assert f"{name}={fitting} is the most that fits" in message


@pytest.mark.parametrize("fmin, gamma, advice", [(10900.0, 0.0, "lower fmin"), (10900.0, None, "lower fmin"),
                                                  (10900.0, 100.0, "lower fmin or gamma"),
                                                  (0.0, 22050.0, "lower gamma"), (0.0, 1e6, "lower gamma")])
def test_when_not_one_bin_fits_the_refusal_says_what_would_help(fmin, gamma, advice):
    with pytest.raises(ValueError, match=f"not one bin fits; {advice}$"):
        _zentrova.cqt_magnitude(Y, 22050, 512, fmin, 84, 12, gamma=gamma)


@pytest.mark.parametrize("sr, fmin, bins_per_octave", [(22050.0, 0.0, 12), (8000.0, 110.0, 24), (44100.0, 27.5, 36)])
def test_the_largest_count_said_to_fit_is_accepted_and_its_band_edge_is_below_nyquist(zt, sr, fmin, bins_per_octave):
    with pytest.raises(ValueError, match="the most that fits") as caught:
        _zentrova.cqt_magnitude(Y, sr, 512, fmin, 20 * bins_per_octave, bins_per_octave)
    fitting = int(str(caught.value).split("n_bins=")[1].split()[0])
    schedule = zt.cqt_schedule(len(Y), sr, 512, fmin, fitting, bins_per_octave)
    assert schedule["cutoff"] <= sr / 2 < expected_cutoff(schedule["fmin"], fitting + 1, bins_per_octave)


# --- settings read once per call -------------------------------------------------------------------------------------

CALLS_WITH_THREADS = {
    "cqt_complex": lambda y, **kw: _zentrova.cqt_complex(y, 22050, 64, 0.0, 84, 12, **kw),
    "cqt_magnitude": lambda y, **kw: _zentrova.cqt_magnitude(y, 44100, 128, 0.0, 84, 24, **kw),
    "chroma_cqt": lambda y, **kw: _zentrova.chroma_cqt(y, 22050, 64, 36, 7, 12, 0.0, **kw),
}


@pytest.mark.parametrize("call", CALLS_WITH_THREADS.values(), ids=CALLS_WITH_THREADS.keys())
def test_an_explicit_thread_count_gives_the_same_bits_as_any_other(call, monkeypatch):
    # 3000 frames at the highest octave: work for several worker threads.
    y = np.random.default_rng(5).standard_normal(64 * 3000).astype(np.float32)
    monkeypatch.setenv("ZENTROVA_THREADS", "1")
    expected = call(y)
    for threads in (1, 2, 3, 24):
        assert_same_bits(call(y, threads=threads), expected)


def test_a_negative_thread_count_is_refused():
    for make in (lambda: _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 84, 12, threads=-1),
                 lambda: _zentrova.chroma_cqt(Y, 22050, 512, 36, 7, 12, 0.0, threads=-2),
                 lambda: _zentrova.CqtStream(22050, 512, 0.0, 84, 12, "complex", threads=-1),
                 lambda: _zentrova.ChromaStream(22050, 512, 36, 7, 12, 0.0, threads=-1)):
        with pytest.raises(ValueError, match="threads must be 0 .* got -"):
            make()


@pytest.mark.parametrize("threads, environment, expected", [(0, "5", 5), (0, "0", 1), (3, "5", 3), (1, None, 1)])
def test_the_plan_carries_the_settings_read_on_the_calling_thread(zt, monkeypatch, threads, environment, expected):
    if environment is None:
        monkeypatch.delenv("ZENTROVA_THREADS", raising=False)
    else:
        monkeypatch.setenv("ZENTROVA_THREADS", environment)
    monkeypatch.setenv("ZENTROVA_SIMD", "scalar")
    monkeypatch.setenv("ZENTROVA_CACHE_MB", "7")
    schedule = zt.cqt_schedule(1000, 22050, 512, 0.0, 84, 12, threads=threads)
    assert (schedule["threads"], schedule["vector_path"], schedule["cache_bytes"]) == (expected, "scalar", 7 << 20)
    # The frame stage's thread count follows the plan's, not the environment's.
    assert zt.thread_count(512 * 100, threads=threads) == min(expected, 24)


@pytest.mark.parametrize("setting", ["lots", "-1", "12MB"])
def test_a_cache_bound_that_is_not_a_number_of_mib_is_refused(monkeypatch, setting):
    monkeypatch.setenv("ZENTROVA_CACHE_MB", setting)
    with pytest.raises(ValueError, match="ZENTROVA_CACHE_MB"):
        _zentrova.cqt_magnitude(Y, 22050, 512, 0.0, 84, 12)


# --- float16 -------------------------------------------------------------------------------------------------------


def float16_rounding_cases():
    """Every finite half, the float32 values on either side of it and of each midpoint to the next half (where
    ties go to even), values that round to zero or past the largest half, and the infinities."""
    halves = np.arange(0x7C00, dtype=np.uint16).view(np.float16).astype(np.float32)
    midpoints = (halves[:-1] + (halves[1:] - halves[:-1]) / np.float32(2)).astype(np.float32)
    around = [halves, midpoints, np.float32([65504, 65519.99, 65520, 65536, 1e38, np.inf, 2.0**-25, 1e-30, 1e-45])]
    around += [np.nextafter(values, np.float32(np.inf)) for values in around[:2]]
    around += [np.nextafter(values, np.float32(0)) for values in around[:2]]
    values = np.concatenate(around)
    return np.concatenate([values, -values]).astype(np.float32)


def test_to_float16_rounds_every_value_as_numpy_does_on_every_path(vector_path):
    values = float16_rounding_cases()
    with np.errstate(over="ignore"):
        expected = values.astype(np.float16)
    for length in (values.size, 7, 8, 9):  # a tail after whole vectors, and none
        assert_same_bits(_zentrova.to_float16(values[:length]), expected[:length])
    stacked = _zentrova.to_float16(values[:24].reshape(2, 3, 4))
    assert stacked.dtype == np.float16 and stacked.shape == (2, 3, 4)
    assert_same_bits(stacked.reshape(-1), expected[:24])
    assert np.isnan(_zentrova.to_float16(np.float32([np.nan] * 9))).all()
