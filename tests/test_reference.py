"""Self-checks of the float64 reference transform against musical and
mathematical facts, for what only the model computes (its early-halving
bounds, exact magnitudes, sparse rows and filter responses). What the engine
computes too is checked for both, in the engine's test files."""

import math

import numpy as np
import pytest

import reference_cqt as ref
from conftest import C1, tone


def mid_frames(matrix, margin=16):
    """Frames clear of the ends, for filters up to half a second long."""
    return matrix[:, margin:-margin]


@pytest.mark.parametrize("sparse", [False, True])
@pytest.mark.parametrize("sr, hop, bin_index", [
    (22050, 512, 10), (22050, 512, 40), (22050, 512, 83), (44100, 512, 50), (22050, 441, 20),
])
def test_tone_at_bin_centre_has_magnitude_half_root_filter_length(sr, hop, bin_index, sparse):
    # A unit sine correlated with a Hann atom of unit L1 norm gives 1/2; the
    # transform multiplies by L and divides by sqrt(L), with L the filter
    # length at the input rate, whatever octave the bin is in and however
    # often the signal was halved before the first octave.
    plan = ref.schedule(0, sr, hop, 0.0, 84, 12)
    freq = plan["freqs"][bin_index]
    length = ref.filter_lengths(freq, plan["alphas"][bin_index], sr)
    mags = ref.cqt_magnitude(tone(freq, 2.0, sr), sr, hop, sparse=sparse)
    measured = mid_frames(mags)[bin_index].mean()
    # Leakage of the mirrored tone and decimation ripple stay far below 1e-3;
    # sparse rows drop under 1 % of their spectral mass.
    rtol = 0.01 if sparse else 1e-3
    assert measured == pytest.approx(math.sqrt(length) / 2, rel=rtol)


@pytest.mark.parametrize(
    ("n", "sr", "hop", "n_bins", "bins_per_octave", "e1", "e2"),
    [
        (100_000, 22050, 512, 84, 12, 0, 3),  # the top bin leaves no room below half the rate
        (100_001, 44100, 512, 84, 12, 1, 3),
        (100_000, 22050, 512, 84, 36, 5, 7),  # 3 octaves: the hop of 512 may halve 9 - 2 times
        (100_000, 44100, 441, 84, 12, 1, 0),  # an odd hop never halves
    ],
)
def test_early_halvings_are_the_lower_of_the_rate_bound_and_the_hop_bound(n, sr, hop, n_bins, bins_per_octave, e1, e2):
    plan = ref.schedule(n, sr, hop, 0.0, n_bins, bins_per_octave)
    assert (plan["e1"], plan["e2"], plan["early_halvings"]) == (e1, e2, min(e1, e2))


@pytest.mark.parametrize("sparsity", [0.0, 0.01, 0.2, 2.0])
def test_sparse_rows_drop_only_their_smallest_bins(sparsity):
    plan = ref.schedule(0, 22050, 512, 0.0, 84, 12)
    lo, hi = plan["octaves"][0]
    bank = ref.filter_bank(plan["freqs"][lo:hi], plan["alphas"][lo:hi], 22050.0, 22050.0,
                           sparsity=sparsity)
    dense_mags, sparse_mags = np.abs(bank.dense), np.abs(bank.sparse)
    kept = sparse_mags > 0
    for row, keep in zip(dense_mags, kept):
        assert row[~keep].sum() < sparsity * row.sum() or keep.all()
        assert row[keep].min() >= row[~keep].max(initial=0.0)
    if sparsity == 0.0:
        assert kept.all()
    if sparsity > 1.0:
        np.testing.assert_array_equal(kept, dense_mags == dense_mags.max(axis=1, keepdims=True))


def test_lower_octave_weights_carry_root_two_per_halving():
    freqs = C1 * 2 ** (np.arange(24, 36) / 12)
    alphas = np.full(12, (2 ** (1 / 6) - 1) / (2 ** (1 / 6) + 1))
    top = ref.filter_bank(freqs, alphas, 5512.5, 5512.5)
    lower = ref.filter_bank(freqs, alphas, 5512.5, 22050.0)
    np.testing.assert_allclose(lower.dense, 2.0 * top.dense, rtol=1e-12)


@pytest.mark.parametrize("cycles_per_sample, gain", [(0.02, 1.0), (0.15, 1.0), (0.35, 0.0), (0.45, 0.0)])
def test_decimation_passes_low_and_blocks_high_frequencies(cycles_per_sample, gain):
    n = 4000
    x = np.cos(2 * np.pi * cycles_per_sample * np.arange(n))
    out = ref.decimate_by_two(x)[40:-40]
    expected = gain * math.sqrt(2.0) * x[::2][40:(n + 1) // 2 - 40]
    # A 65-tap Kaiser (beta 8) half-band ripples by about 1e-4 in both bands.
    np.testing.assert_allclose(out, expected, atol=1e-3)
