"""Self-checks of the float64 reference transform against musical and mathematical facts."""

import math

import numpy as np
import pytest

import reference_cqt as ref

C1 = ref.DEFAULT_FMIN
A4_SEMITONES_ABOVE_C1 = 45


def tone(freq, sr, seconds, amplitude=1.0):
    t = np.arange(int(seconds * sr)) / sr
    return amplitude * np.sin(2 * np.pi * freq * t)


def mid_frames(matrix, margin=16):
    """Frames clear of the ends, for filters up to half a second long."""
    return matrix[:, margin:-margin]


@pytest.mark.parametrize(
    "sr, hop, bins_per_octave",
    [
        (22050, 512, 12),   # no early halving
        (44100, 512, 12),   # one early halving
        (48000, 1024, 12),
        (16000, 256, 12),
        (11025, 441, 12),   # odd hop: every octave at the full rate
        (22050, 512, 36),
    ],
)
def test_a4_peaks_in_its_bin(sr, hop, bins_per_octave):
    n_bins = 7 * bins_per_octave
    mags = ref.cqt_magnitude(tone(440.0, sr, 2.0), sr, hop, 0.0, n_bins, bins_per_octave)
    expected = A4_SEMITONES_ABOVE_C1 * bins_per_octave // 12
    assert mid_frames(mags).mean(axis=1).argmax() == expected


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
    mags = ref.cqt_magnitude(tone(freq, sr, 2.0), sr, hop, sparse=sparse)
    measured = mid_frames(mags)[bin_index].mean()
    # Leakage of the mirrored tone and decimation ripple stay far below 1e-3;
    # sparse rows drop under 1 % of their spectral mass.
    rtol = 0.01 if sparse else 1e-3
    assert measured == pytest.approx(math.sqrt(length) / 2, rel=rtol)


@pytest.mark.parametrize(
    "n, sr, hop, n_bins, bins_per_octave, expected",
    [
        pytest.param(100_000, 22050, 512, 84, 12, {
            "e1": 0, "early_downsamples": 0, "top_sr": 22050.0, "top_hop": 512,
            "octaves": [(84 - 12 * (j + 1), 84 - 12 * j) for j in range(7)],
            "octave_sr": [22050.0 / 2**j for j in range(7)],
            "octave_hop": [512 >> j for j in range(7)],
            "n_frames": 100_000 // 512 + 1,
        }, id="84x12-no-early"),
        pytest.param(100_001, 44100, 512, 84, 12, {
            "e1": 1, "e2": 3, "early_downsamples": 1, "top_sr": 22050.0, "top_hop": 256,
            "top_length": 50_001, "n_frames": 50_001 // 256 + 1,
        }, id="84x12-one-early"),
        pytest.param(100_000, 22050, 512, 84, 36, {
            "octaves": [(48, 84), (12, 48), (0, 12)], "e1": 5, "e2": 7,
            "early_downsamples": 5, "top_sr": 22050.0 / 32, "top_hop": 16,
            "top_length": 3125,
        }, id="84x36-five-early"),
        pytest.param(100_000, 44100, 441, 84, 12, {
            "e2": 0, "early_downsamples": 0, "octave_sr": [44100.0] * 7,
            "octave_hop": [441] * 7, "n_frames": 100_000 // 441 + 1,
        }, id="odd-hop"),
        pytest.param(1000, 22050, 512, 90, 12, {
            "octaves": [(90 - 12 * (j + 1), 90 - 12 * j) for j in range(7)] + [(0, 6)],
        }, id="90x12"),
        pytest.param(1000, 22050, 512, 525, 75, {
            "octaves": [(525 - 75 * (j + 1), 525 - 75 * j) for j in range(7)],
        }, id="525x75"),
        pytest.param(1000, 22050, 512, 5, 12, {"octaves": [(0, 5)]}, id="5x12"),
        pytest.param(0, 22050, 512, 84, 12, {"n_frames": 1}, id="empty"),
    ],
)
def test_schedule(n, sr, hop, n_bins, bins_per_octave, expected):
    plan = ref.schedule(n, sr, hop, 0.0, n_bins, bins_per_octave)
    assert {key: plan[key] for key in expected} == expected


def test_default_grid_starts_at_c1_and_cutoff_sits_just_above_the_top_bin():
    plan = ref.schedule(1000, 22050, 512, 0.0, 84, 12)
    assert plan["fmin"] == C1
    assert plan["freqs"][A4_SEMITONES_ABOVE_C1] == pytest.approx(440.0, rel=1e-12)
    np.testing.assert_allclose(plan["alphas"], (2 ** (1 / 6) - 1) / (2 ** (1 / 6) + 1), rtol=1e-12)
    assert plan["cutoff"] / plan["freqs"][-1] == pytest.approx(1.043, abs=5e-4)


def test_empty_signal_gives_one_silent_frame():
    values = ref.cqt(np.zeros(0), 22050)
    assert values.shape == (84, 1)
    assert not values.any()
    assert not ref.chroma(np.zeros(0), 22050).any()


@pytest.mark.parametrize("longest, n_fft", [
    (100.5, 128), (128.0, 128), (128.5, 256), (20.0, 32), (1.0, 32), (0.5, 32),
])
def test_fft_size_covers_the_longest_filter(longest, n_fft):
    assert ref.fft_size(longest) == n_fft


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


def test_halfband_taps_shape():
    taps = ref.halfband_taps()
    assert taps.shape == (65,)
    assert taps.sum() == pytest.approx(1.0, abs=1e-15)
    np.testing.assert_array_equal(taps, taps[::-1])
    assert 0.5 < taps[32] < 0.501
    even_off_centre = np.delete(taps[::2], 16)
    assert not even_off_centre.any()
    left_odd = taps[1:32:2]  # h[1], h[3], ..., h[31]
    assert np.all(np.sign(left_odd[1:]) == -np.sign(left_odd[:-1]))
    assert taps[31] > 0 and taps[31] == np.abs(taps[1::2]).max()


@pytest.mark.parametrize("n", [0, 1, 2, 63, 64, 65, 200, 201])
def test_decimating_a_constant_gives_root_two_away_from_the_ends(n):
    out = ref.decimate_by_two(np.ones(n))
    assert out.shape == ((n + 1) // 2,)
    inside = [k for k in range(out.size) if 2 * k - 31 >= 0 and 2 * k + 31 <= n - 1]
    np.testing.assert_allclose(out[inside], math.sqrt(2.0), rtol=1e-14)
    if n == 1:
        assert out[0] == pytest.approx(math.sqrt(2.0) * ref.halfband_taps()[32])


@pytest.mark.parametrize("cycles_per_sample, gain", [(0.02, 1.0), (0.15, 1.0), (0.35, 0.0), (0.45, 0.0)])
def test_decimation_passes_low_and_blocks_high_frequencies(cycles_per_sample, gain):
    n = 4000
    x = np.cos(2 * np.pi * cycles_per_sample * np.arange(n))
    out = ref.decimate_by_two(x)[40:-40]
    expected = gain * math.sqrt(2.0) * x[::2][40:(n + 1) // 2 - 40]
    # A 65-tap Kaiser (beta 8) half-band ripples by about 1e-4 in both bands.
    np.testing.assert_allclose(out, expected, atol=1e-3)


@pytest.mark.parametrize("fmin, n_chroma, offset", [
    (0.0, 12, 0), (440.0, 12, 9), (27.5, 12, 9), (440.0, 24, 18),
    (450.0, 12, 9), (460.0, 12, 10), (3.5, 12, 9), (4.0, 12, 0),
])
def test_chroma_offset_is_the_pitch_class_of_fmin(fmin, n_chroma, offset):
    assert ref.chroma_offset(ref.resolve_fmin(fmin), n_chroma) == offset


@pytest.mark.parametrize("bins_per_octave, fmin", [(12, 0.0), (36, 0.0), (24, 0.0), (12, 27.5)])
def test_c_major_triad_lights_c_e_and_g(bins_per_octave, fmin):
    sr, hop = 22050, 512
    y = sum(tone(C1 * 2 ** (semitones / 12), sr, 2.0) for semitones in (36, 40, 43))
    chroma = ref.chroma(y, sr, hop, bins_per_octave, 7, 12, fmin)
    assert chroma.shape == (12, y.size // hop + 1)
    assert set(np.argsort(mid_frames(chroma).mean(axis=1))[-3:]) == {0, 4, 7}
    np.testing.assert_allclose(chroma.max(axis=0), 1.0, rtol=1e-12)
