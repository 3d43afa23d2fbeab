"""Halving of the sample rate: the half-band filter and the polyphase decimator,
the engine's and the float64 model's."""

import math

import numpy as np
import pytest
from scipy import signal as sps

import reference_cqt as ref
from conftest import import_testing_module

zt = import_testing_module()
from vector_paths import assert_same_bits, on_every_path

SQRT2 = np.float32(np.sqrt(2.0))


def full_taps():
    centre, odd = zt.halfband_filter()
    h = np.zeros(65)
    h[32] = centre
    h[1::2] = odd
    return h


def model_taps():
    """The model's centre and odd taps, once its even taps off the centre are seen to vanish."""
    taps = ref.halfband_taps()
    assert taps.shape == (65,)
    assert not np.delete(taps[::2], 16).any()
    return taps[32], taps[1::2]


# (centre and odd taps, how far their sum may lie from 1)
TAPS = [pytest.param(model_taps, 1e-15, id="model"), pytest.param(lambda: zt.halfband_filter(), 1e-6, id="engine")]
# (decimator, relative error allowed on a constant)
DECIMATORS = [pytest.param(ref.decimate_by_two, 1e-14, id="model"),
              pytest.param(lambda x: zt.decimate_by_two(x.astype(np.float32)), 2e-6, id="engine")]


@pytest.mark.parametrize(("taps", "tolerance"), TAPS)
def test_taps_form_a_normalised_symmetric_halfband_lowpass(taps, tolerance):
    centre, odd = taps()
    odd = odd.astype(np.float64)
    assert 0.5 < centre < 0.5001
    np.testing.assert_array_equal(odd, odd[::-1])
    assert abs(centre + odd.sum() - 1.0) <= tolerance
    # Nearest the centre the taps are positive and largest; further out they
    # alternate in sign.
    assert odd[15] == odd[16] == np.abs(odd).max() > 0
    signs = np.sign(odd[:16])
    assert np.all(signs[1:] == -signs[:-1])


def test_engine_taps_are_the_models_to_single_precision():
    np.testing.assert_allclose(full_taps(), ref.halfband_taps(), rtol=0, atol=1e-7)


def test_frequency_response_passes_the_lower_band_and_stops_the_upper():
    w, response = sps.freqz(full_taps(), worN=8192)
    gain_db = 20 * np.log10(np.maximum(np.abs(response), 1e-300))
    f = w / (2 * np.pi)  # cycles per input sample
    passband = gain_db[f <= 0.2]
    stopband = gain_db[f >= 0.3]
    # Kaiser beta 8: ripple of a few thousandths of a dB, some 80 dB down.
    assert np.ptp(passband) < 0.01
    assert stopband.max() < -75
    assert abs(gain_db[np.argmin(np.abs(f - 0.25))] - 20 * np.log10(0.5)) < 0.1


# Outputs are computed in blocks of 1024: lengths around one and two blocks
# cross their seams, and from 4126 samples a block lies wholly inside the signal.
# Vectors of eight and four outputs leave tails of every length 0 .. 7.
HALVING_LENGTHS = [0, 1, 2, 3, 4, 5, 7, 9, 11, 13, 15, 31, 32, 33, 63, 64, 65, 127, 1000, 1001,
                   2047, 2048, 2049, 2050, 4125, 4126, 6151]


@pytest.mark.parametrize("n", HALVING_LENGTHS)
def test_matches_the_float64_model_across_lengths_and_block_seams(n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    y = zt.decimate_by_two(x)
    assert y.dtype == np.float32 and y.shape == ((n + 1) // 2,)
    np.testing.assert_allclose(y, ref.decimate_by_two(x), rtol=0, atol=4e-6 * max(1.0, np.abs(x).max(initial=0.0)))


@pytest.mark.parametrize("n", HALVING_LENGTHS)
def test_every_path_gives_the_same_bits_for_every_length(monkeypatch, n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    x[n // 3 : n // 2] = 0.0  # zero outputs inside, where the signs of zeros could differ
    assert_same_bits(on_every_path(monkeypatch, lambda: zt.decimate_by_two(x)))


def single_precision_halving(x):
    """The engine's halving, operation for operation in float32: each symmetric tap times the sum of its two
    samples, the products gathered into four partial sums (taps l, l + 4, l + 8, l + 12), joined as
    (0 + 2) + (1 + 3), then the centre tap's product added and the gain applied."""
    centre, odd = zt.halfband_filter()
    assert np.array_equal(odd, odd[::-1])  # the design is symmetric to the bit
    n_out = (x.size + 1) // 2
    odd_samples = np.concatenate([np.zeros(16, np.float32), x[1::2], np.zeros(16, np.float32)])
    window = np.lib.stride_tricks.sliding_window_view(odd_samples, 32)[:n_out]
    products = odd[:16] * (window[:, :16] + window[:, :15:-1])
    partial = [((products[:, l] + products[:, l + 4]) + products[:, l + 8]) + products[:, l + 12] for l in range(4)]
    total = (partial[0] + partial[2]) + (partial[1] + partial[3])
    return (total + centre * x[::2]) * SQRT2


@pytest.mark.parametrize("n", [1, 2, 33, 64, 2049, 6151])
def test_every_path_sums_each_output_in_one_fixed_order(monkeypatch, n):
    x = np.random.default_rng(n + 7).standard_normal(n).astype(np.float32)
    results = on_every_path(monkeypatch, lambda: zt.decimate_by_two(x))
    assert_same_bits(dict(results, emulated=single_precision_halving(x)))


def test_short_signals_follow_the_taps_exactly():
    centre, odd = zt.halfband_filter()
    assert zt.decimate_by_two(np.array([3.0], np.float32))[0] == np.float32(centre * np.float32(3.0)) * SQRT2
    y = zt.decimate_by_two(np.array([3.0, 5.0], np.float32))
    expected = (np.float32(odd[16] * np.float32(5.0)) + np.float32(centre * np.float32(3.0))) * SQRT2
    assert y.shape == (1,) and y[0] == pytest.approx(expected, rel=1e-7)


@pytest.mark.parametrize(("decimate", "rtol"), DECIMATORS)
@pytest.mark.parametrize("n", [0, 1, 2, 63, 64, 65, 200, 201])
def test_a_constant_gives_root_two_wherever_the_filter_lies_inside_the_signal(decimate, rtol, n):
    out = decimate(np.ones(n))
    assert out.shape == ((n + 1) // 2,)
    inside = [k for k in range(out.size) if 2 * k - 31 >= 0 and 2 * k + 31 <= n - 1]
    np.testing.assert_allclose(out[inside], math.sqrt(2.0), rtol=rtol)
    if n == 1:
        assert out[0] == pytest.approx(math.sqrt(2.0) * ref.halfband_taps()[32])


def test_constant_gives_sqrt2_and_then_2_away_from_the_ends():
    once = zt.decimate_by_two(np.ones(1000, np.float32))
    np.testing.assert_allclose(once[16:-16], np.sqrt(2.0), rtol=2e-6)
    assert abs(once[0] - np.sqrt(2.0)) > 0.1  # zeros before the signal lower the first output
    twice = zt.decimate_by_two(once)
    np.testing.assert_allclose(twice[32:-32], 2.0, rtol=4e-6)


@pytest.mark.parametrize(("n", "k"), [(201, 50), (2301, 1023), (2301, 1024)])  # also either side of a block seam
def test_output_depends_only_on_inputs_within_31_samples(n, k):
    base = np.random.default_rng(1).standard_normal(n).astype(np.float32)
    reference = zt.decimate_by_two(base)
    for j in range(n):
        changed = base.copy()
        changed[j] += 1.0
        moved = zt.decimate_by_two(changed)[k] != reference[k]
        inside = 2 * k - 31 <= j <= 2 * k + 31
        # Even offsets other than the centre meet the vanishing taps.
        assert moved == (inside and (j == 2 * k or (j - 2 * k) % 2 != 0))


@pytest.mark.threads
def test_long_signals_give_the_same_bits_on_any_number_of_threads(monkeypatch, vector_path):
    # 2**16 outputs and more are shared among worker threads; 3 extra samples
    # leave the ranges unaligned with the four- and eight-output vectors.
    x = np.random.default_rng(9).standard_normal(2**19 + 3).astype(np.float32)
    results = []
    for threads in ("1", "2", "3", "24"):
        monkeypatch.setenv("ZENTROVA_THREADS", threads)
        results.append(zt.decimate_by_two(x))
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])
    np.testing.assert_allclose(results[0], ref.decimate_by_two(x), rtol=0, atol=4e-6 * np.abs(x).max())


def test_input_is_left_unchanged():
    x = np.random.default_rng(2).standard_normal(999).astype(np.float32)
    before = x.copy()
    zt.decimate_by_two(x)
    np.testing.assert_array_equal(x, before)
