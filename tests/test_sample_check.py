"""The refusal of bad samples: NaN and infinity anywhere, and samples too
loud for the float32 results, through every function and stream of the
package and through the compiled module's ``check_samples``, each message
held to one computed with NumPy; and the package's cache of checked
parameters, which must never let a bad value through."""

import math
import re

import numpy as np
import pytest

import _zentrova
import zentrova
import zentrova._parameters
import zentrova._transform as transform_module
from conftest import SR, assert_same_bits

N = 6000


def float32_of(y):
    with np.errstate(over="ignore"):
        return np.asarray(y, dtype=np.float32)


def place(index, position, sr=SR):
    """Where a sample is, as the refusals say it: index, time and, in a stack, channel."""
    where = f"sample {index} ({index / sr:.6g} s)"
    return where + (f" of channel {', '.join(map(str, position))}" if position else "")


def non_finite_message(y, name="y", start=0):
    """The refusal of NaN and infinity, from NumPy: how many, and the first in row-major order."""
    samples = float32_of(y)
    bad = ~np.isfinite(samples)
    count = int(bad.sum())
    first = tuple(int(i) for i in np.argwhere(bad)[0])
    return (f"{name} holds {count} non-finite sample{'s' * (count != 1)} (NaN or infinity), the first at "
            f"{place(start + first[-1], first[:-1])}")


def loud_message(y, bound, name="y", start=0):
    """The refusal of a sample above the bound, from NumPy: the largest, and the first that large."""
    magnitudes = np.abs(float32_of(y))
    first = np.unravel_index(int(np.argmax(magnitudes)), magnitudes.shape)
    return (f"{name} is too loud for the float32 results of these parameters: its largest sample, of magnitude "
            f"{float(magnitudes[first]):.6g}, passes the bound {bound:.6g} (scale the signal down), at "
            f"{place(start + int(first[-1]), tuple(int(i) for i in first[:-1]))}")


def signal(shape=(N,), dtype=np.float32, seed=0):
    return (0.3 * np.random.default_rng(seed).standard_normal(shape)).astype(dtype)


def damaged(shape, values, dtype=np.float32):
    y = signal(shape, dtype)
    for index, value in values.items():
        y[index] = value
    return y


# Signals holding NaN or infinity: where, in what, and of which dtype.
BAD_SIGNALS = {
    "nan-first-sample": lambda: damaged((N,), {0: math.nan}),
    "inf-last-sample": lambda: damaged((N,), {N - 1: math.inf}),
    "minus-inf-and-nan": lambda: damaged((N,), {17: -math.inf, 4000: math.nan, 4001: math.nan}),
    "middle-of-a-stack": lambda: damaged((2, 3, N), {(1, 2, 2205): math.inf, (1, 2, 4999): math.nan,
                                                      (0, 1, N - 1): 0.5}),
    "non-contiguous-view": lambda: damaged((2 * N,), {2 * 1234: math.nan, 2 * 1234 + 1: math.inf})[::2],
    "float64-beyond-float32": lambda: damaged((N,), {3000: 1e39}, np.float64),
    "float64-stack-beyond-float32": lambda: damaged((3, N), {(2, 10): -1e300}, np.float64),
}

FUNCTIONS = {
    "cqt": lambda y, **k: zentrova.cqt(y, SR, **k),
    "cqt_magnitude": lambda y, **k: zentrova.cqt_magnitude(y, SR, **k),
    "vqt": lambda y, **k: zentrova.vqt(y, SR, output="magnitude", **k),
    "hcqt": lambda y, **k: zentrova.hcqt(y, SR, harmonics=(1, 2), n_bins=48, **k),
    "chroma": lambda y, **k: zentrova.chroma(y, SR, **k),
    "chroma_cens": lambda y, **k: zentrova.chroma_cens(y, SR, **k),
    "estimate_tuning": lambda y, **k: zentrova.estimate_tuning(y, SR, **k),
}

STREAMS = {
    "CqtStream": lambda: zentrova.CqtStream(SR, output="complex"),
    "ChromaStream": lambda: zentrova.ChromaStream(SR),
    "HcqtStream": lambda: zentrova.HcqtStream(SR, harmonics=(1, 2), n_bins=48),
}


@pytest.mark.parametrize("function", FUNCTIONS.values(), ids=FUNCTIONS.keys())
@pytest.mark.parametrize("make", BAD_SIGNALS.values(), ids=BAD_SIGNALS.keys())
def test_every_function_refuses_non_finite_samples_as_numpy_counts_them(function, make):
    y = make()
    with pytest.raises(ValueError, match=f"^{re.escape(non_finite_message(y))}$") as caught:
        function(y)
    assert type(caught.value) is ValueError


@pytest.mark.parametrize(
    ("call", "hop"),
    [
        (lambda y, hop, **k: _zentrova.cqt_magnitude(y, SR, hop, 0.0, 84, 12, **k), 512),
        (lambda y, hop, **k: _zentrova.cqt_complex(y, SR, hop, 0.0, 84, 12, **k), 512),
        (lambda y, hop, **k: _zentrova.chroma_cqt(y, SR, hop, 36, 7, 12, 0.0, **k), 512),
        (lambda y, hop, **k: _zentrova.hcqt(y, SR, hop, 0.0, 48, 12, (1, 2), "magnitude", **k), 512),
        # An odd hop is never halved: the signal is read by a pass of its own.
        (lambda y, hop, **k: _zentrova.cqt_magnitude(y, SR, hop, 0.0, 84, 12, **k), 441),
    ],
    ids=["cqt_magnitude", "cqt_complex", "chroma_cqt", "hcqt", "odd-hop"],
)
@pytest.mark.parametrize("make", [v for k, v in BAD_SIGNALS.items() if "stack" not in k],
                         ids=[k for k in BAD_SIGNALS if "stack" not in k])
def test_the_module_s_own_check_refuses_non_finite_samples_and_is_off_by_default(call, hop, make):
    y = float32_of(make())
    with pytest.raises(_zentrova.SampleRefusal, match=f"^{re.escape(non_finite_message(y))}$"):
        call(y, hop, check_samples=True)
    # Without the keyword the module keeps its contract: it computes whatever it is given.
    call(y, hop)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("at", [0, 131071, 262144, 300000 - 1])
def test_a_long_signal_computed_in_segments_is_checked_to_its_last_sample(threads, at):
    y = signal((300000,))
    y[at] = math.nan
    with pytest.raises(ValueError, match=f"^{re.escape(non_finite_message(y))}$"):
        zentrova.cqt_magnitude(y, SR, threads=threads)


# A push scans its block on its stream's vector path (the loud block below too): every path must find them.
@pytest.mark.parametrize("make", STREAMS.values(), ids=STREAMS.keys())
@pytest.mark.parametrize("bad", [[0], [4095], [7, 900]], ids=["first", "last", "two"])
def test_every_stream_refuses_a_non_finite_block_counting_from_its_start_and_goes_on(vector_path, make, bad):
    y = signal((3 * 4096,))
    stream, whole = make(), make()
    pieces = [stream.push(y[:4096])]
    block = y[4096:8192].copy()
    block[bad] = [math.nan, math.inf][: len(bad)]
    with pytest.raises(ValueError, match=f"^{re.escape(non_finite_message(block, 'block', 4096))}$"):
        stream.push(block)
    pieces += [stream.push(y[4096::2][:0]), stream.push(y[4096:]), stream.finish()]
    expected = [whole.push(y), whole.finish()]
    assert_same_bits(np.concatenate(pieces, axis=-1), np.concatenate(expected, axis=-1))


def test_a_stream_refuses_float64_blocks_beyond_float32_and_non_contiguous_views():
    stream = zentrova.CqtStream(SR)
    stream.push(np.zeros(100))
    loud = np.zeros(50)
    loud[3] = 1e39
    with pytest.raises(ValueError, match=f"^{re.escape(non_finite_message(loud, 'block', 100))}$"):
        stream.push(loud)
    view = damaged((200,), {41: math.nan})[1::2]
    with pytest.raises(ValueError, match=f"^{re.escape(non_finite_message(view, 'block', 100))}$"):
        stream.push(view)


def bound_of(call):
    """The bound a refusal names."""
    with pytest.raises(ValueError, match="passes the bound") as caught:
        call()
    return float(re.search(r"passes the bound (\S+) ", str(caught.value)).group(1))


LOUD_FUNCTIONS = {k: FUNCTIONS[k] for k in ("cqt", "cqt_magnitude", "vqt", "hcqt", "chroma", "chroma_cens")}


@pytest.mark.parametrize("function", LOUD_FUNCTIONS.values(), ids=LOUD_FUNCTIONS.keys())
@pytest.mark.parametrize("loudness", [5e18, 1e20, 3e38], ids=str)
def test_samples_too_loud_for_float32_results_are_refused_naming_the_largest_and_the_bound(function, loudness):
    y = signal((2, N))
    y[1, 700] = -loudness
    y[1, 800] = loudness / 2
    bound = bound_of(lambda: function(y[1]))
    assert 1e9 < bound < 1e18, "below int32 PCM's full scale, or so large that float32 results overflow"
    with pytest.raises(ValueError, match=f"^{re.escape(loud_message(y[1], bound))}$"):
        function(y[1])
    with pytest.raises(ValueError, match=f"^{re.escape(loud_message(y, bound))}$"):
        function(y)


@pytest.mark.parametrize("function", LOUD_FUNCTIONS.values(), ids=LOUD_FUNCTIONS.keys())
def test_samples_up_to_the_bound_are_taken_with_finite_results_of_the_same_bits(function):
    probe = signal((N,))
    probe[0] = 1e30
    bound = np.float32(bound_of(lambda: function(probe)))
    # The message rounds the bound to 6 digits: the float32 just above the rounded value is refused still.
    rng = np.random.default_rng(1)
    t = np.arange(N) / SR
    loudest = np.sign(np.sin(2 * np.pi * 32.7 * t) + 0.5 * rng.standard_normal(N)).astype(np.float32)
    at_bound = loudest * np.float32(float(bound) * (1 - 1e-5))
    result = function(at_bound)
    assert np.isfinite(result).all()
    assert np.abs(result).max() > 0
    # Results below the bound are those the module computes unchecked.
    scaled = (at_bound / np.float32(1024)).astype(np.float32)
    assert_same_bits(function(scaled), function(scaled, threads=1))


def test_the_module_s_bound_follows_the_filters_and_a_stream_names_it_for_its_block(vector_path):
    quiet, wide = (bound_of(lambda f=fmin: _zentrova.cqt_magnitude(np.full(4096, 3e38, np.float32), SR, 512, f, 24,
                                                                    12, check_samples=True))
                   for fmin in (1000.0, 30.0))
    assert wide < quiet, "longer filters gain more"
    stream = zentrova.ChromaStream(SR)
    stream.push(np.zeros(10, np.float32))
    block = np.zeros(20, np.float32)
    block[[5, 9]] = [-1e25, 1e25]
    bound = bound_of(lambda: stream.push(block))
    with pytest.raises(ValueError, match=f"^{re.escape(loud_message(block, bound, 'block', 10))}$"):
        stream.push(block)
    assert stream.push(np.zeros(5, np.float32)).shape[0] == 12


def test_finite_samples_whose_float32_sum_overflows_pass_the_check_for_nan_and_infinity():
    # No sum is taken: only the loudness bound, far below these, refuses them.
    loud = np.full(5000, 3e38, np.float32)
    transform_module.refuse_non_finite(loud, SR)
    with pytest.raises(ValueError, match="too loud"):
        zentrova.cqt_magnitude(loud, SR)


class TestParameterCache:
    """The package checks a set of parameters once; the cache must never let a value through that the
    checks refuse, nor mistake one value for another that compares equal."""

    @pytest.fixture(autouse=True)
    def empty_cache(self):
        transform_module._PREPARED.clear()

    def test_a_value_refused_then_a_good_one_then_the_bad_one_again(self):
        y = signal((2048,))
        for _ in range(2):
            with pytest.raises(ValueError, match="hop_length"):
                zentrova.cqt(y, SR, hop_length=0)
            assert zentrova.cqt(y, SR, hop_length=256).shape[1] == 9

    @pytest.mark.parametrize(
        "parameters",
        [dict(fmin=math.nan), dict(tuning=math.nan), dict(filter_scale=math.nan), dict(gamma=math.nan),
         dict(fmin=np.float64("nan")), dict(harmonics=(1.0, math.nan))],
        ids=["fmin", "tuning", "filter_scale", "gamma", "numpy-fmin", "harmonics"],
    )
    def test_nan_parameters_are_refused_every_time(self, parameters):
        function = zentrova.hcqt if "harmonics" in parameters else zentrova.cqt
        nan_object = parameters  # the very same NaN objects, which are equal to themselves by identity
        for _ in range(3):
            with pytest.raises(ValueError, match="got nan"):
                function(np.zeros(1024, np.float32), SR, **nan_object)

    def test_a_nan_rate_is_refused_every_time(self):
        rate = math.nan
        for _ in range(3):
            with pytest.raises(ValueError):
                zentrova.cqt(np.zeros(1024, np.float32), rate)
        assert not transform_module._PREPARED

    def test_values_equal_to_a_cached_one_but_of_another_type_are_checked_on_their_own(self, monkeypatch):
        y = signal((2048,))
        zentrova.cqt(y, SR, hop_length=1)  # True == 1 == 1.0: none of them may take 1's entry
        with pytest.raises(TypeError, match="hop_length must be an integer"):
            zentrova.cqt(y, SR, hop_length=1.0)
        with pytest.raises(TypeError, match="n_bins must be an integer"):
            zentrova.cqt(y, SR, n_bins=84.0)
        # A check that refuses a bool where it takes an integer: True must not take 1's entry.
        integer = zentrova._parameters.integer

        def no_bools(name, value, lowest):
            if isinstance(value, bool):
                raise TypeError(f"{name} must be an integer, not a bool")
            return integer(name, value, lowest)

        monkeypatch.setattr(zentrova._parameters, "integer", no_bools)
        zentrova.cqt(y, SR, n_bins=1, fmin=1000)
        with pytest.raises(TypeError, match="n_bins must be an integer, not a bool"):
            zentrova.cqt(y, SR, n_bins=True, fmin=1000)

    def test_unhashable_and_numpy_values_are_checked_and_give_the_same_bits(self):
        y = signal((4096,))
        expected = zentrova.hcqt(y, SR, harmonics=(1.0, 2.0), hop_length=256)
        for harmonics in ([1.0, 2.0], np.array([1.0, 2.0]), (np.float64(1.0), 2)):
            assert_same_bits(zentrova.hcqt(y, SR, harmonics=harmonics, hop_length=np.int64(256)), expected)
        bad = [1.0, 2.0]
        zentrova.hcqt(y, SR, harmonics=bad)
        bad[1] = -2.0  # a list changed after a call is checked again
        with pytest.raises(ValueError, match="harmonics must be finite numbers above 0, got -2.0"):
            zentrova.hcqt(y, SR, harmonics=bad)

    def test_the_cache_stays_bounded(self):
        y = np.zeros(512, np.float32)
        for hop in range(1, 2 * transform_module._PREPARED_LIMIT + 2):
            zentrova.cqt_magnitude(y, SR, hop_length=hop + 2, n_bins=12, fmin=1000)
        assert 0 < len(transform_module._PREPARED) <= transform_module._PREPARED_LIMIT
