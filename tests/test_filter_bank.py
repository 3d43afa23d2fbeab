"""Sparse FFT-domain filter banks, their process-wide cache, and the bank-size refusals of the entry points."""

import math
import subprocess
import sys
import threading

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
from conftest import C1, import_testing_module
from filter_oracle import SINGLE_EPS, bank_rows, dense_bank, octave_bandwidth

zt = import_testing_module()

ROOT2_SINGLE = np.float32(math.sqrt(2.0))


def build(freqs, alphas, octave_sr, top_sr=None, filter_scale=1.0, sparsity=0.01):
    freqs = np.asarray(freqs, np.float64)
    alphas = np.asarray(alphas, np.float64)
    return zt.build_filter_bank(freqs, alphas, octave_sr, octave_sr if top_sr is None else top_sr, filter_scale, sparsity)


def one_filter(length, octave_sr=1000.0):
    """freqs, alphas of a single filter of the given length (alpha 1 makes the length octave_sr / freq)."""
    return [octave_sr / length], [1.0]


# --- sizes and samples ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("longest", "n_fft"),
    [
        (100.1, 128),
        (100.5, 128),
        (128.0, 128),
        (128.5, 256),
        (1000.0, 1024),
        # Below the smallest transform the frame response supports, the bank still gets 32.
        (1.0, 32),
        (0.5, 32),
        (20.0, 32),
        (32.0, 32),
        (32.01, 64),
    ],
)
def test_fft_size_is_the_power_of_two_that_holds_the_longest_filter(longest, n_fft):
    assert ref.fft_size(longest) == n_fft  # the float64 model; the engine's bank below
    freqs, alphas = one_filter(longest)
    assert ref.filter_lengths(freqs[0], alphas[0], 1000.0) == pytest.approx(longest, rel=1e-12)
    # A shorter filter beside it does not change the size.
    freqs, alphas = freqs + [freqs[0] * 1.5], alphas + [1.0]
    assert zt.filter_bank_fft_size(freqs, alphas, 1000.0, 1.0) == n_fft
    assert build(freqs, alphas, 1000.0)["n_fft"] == n_fft


@pytest.mark.parametrize(("length", "first_t", "last_t"), [(10.0, -5, 4), (10.3, -6, 4), (5.0, -3, 1), (64.0, -32, 31)])
def test_filter_samples_span_their_times_with_the_window_zero_first(length, first_t, last_t):
    n_fft = 64
    frame = zt.filter_frame(40.0, length, 1000.0, n_fft)
    centre = n_fft // 2
    first, last = centre + first_t, centre + last_t
    assert frame[first] == 0  # periodic Hann window: its first value is 0
    assert frame[first + 1] != 0 and frame[last] != 0
    assert not np.any(frame[:first]) and not np.any(frame[last + 1 :])
    # t = 0 has phase 0.
    assert frame[centre].imag == 0 and frame[centre].real > 0


def test_filter_frame_matches_the_float64_model_and_has_the_norm_of_its_length():
    n_fft, length, freq = 256, 201.7, 55.0
    got = zt.filter_frame(freq, length, 1000.0, n_fft).astype(np.complex128)
    want = ref.filter_frame(freq, length, 1000.0, n_fft)
    # Each sample is rounded to single precision once, then scaled once.
    assert np.max(np.abs(got - want)) <= 3 * SINGLE_EPS * np.max(np.abs(want))
    assert np.abs(got).sum() == pytest.approx(length / n_fft, rel=1e-6)


# --- weights -------------------------------------------------------------------------------------------------------

# (freqs, alphas, octave_sr, top_sr): octaves as the transform makes them, and odd single rows.
BANK_CASES = {
    "12/oct top octave": (ref.frequency_grid(2093.0, 12, 12), [octave_bandwidth(12)] * 12, 22050.0, 22050.0),
    "24/oct after a halving": (ref.frequency_grid(523.25, 24, 24), [octave_bandwidth(24)] * 24, 11025.0, 22050.0),
    "36/oct twice halved": (ref.frequency_grid(130.8, 36, 36), [octave_bandwidth(36)] * 36, 4000.0, 16000.0),
    "3/oct near Nyquist": (ref.frequency_grid(5000.0, 3, 3), [octave_bandwidth(3)] * 3, 16000.0, 16000.0),
    "lowest octave 12/oct": (ref.frequency_grid(C1, 12, 12), [octave_bandwidth(12)] * 12, 22050.0, 22050.0),
    "one bin 1/oct": ([32.7], [octave_bandwidth(1)], 22050.0, 22050.0),
}


def check_compressed_rows(bank):
    half = bank["n_fft"] // 2
    offsets = bank["row_offsets"]
    assert offsets.dtype == np.int32 and bank["bins"].dtype == np.int32 and bank["values"].dtype == np.complex64
    assert len(offsets) == bank["n_rows"] + 1 and offsets[0] == 0 and offsets[-1] == len(bank["bins"])
    assert len(bank["values"]) == len(bank["bins"])
    for bins, _ in bank_rows(bank):
        assert len(bins) >= 1
        assert np.all(np.diff(bins) > 0)
        assert bins[0] >= 0 and bins[-1] <= half


@pytest.mark.parametrize("case", BANK_CASES.values(), ids=BANK_CASES.keys())
def test_weights_match_a_float64_construction_and_drop_only_the_smallest_bins(case):
    freqs, alphas, octave_sr, top_sr = case
    sparsity = 0.01
    bank = build(freqs, alphas, octave_sr, top_sr, sparsity=sparsity)
    check_compressed_rows(bank)
    n_fft, spectra, frames = dense_bank(freqs, alphas, octave_sr, top_sr)
    assert bank["n_fft"] == n_fft
    half = n_fft // 2
    for (bins, values), spectrum, frame in zip(bank_rows(bank), spectra, frames):
        spectrum = spectrum[: half + 1]
        # Single-precision samples and a single-precision FFT: each output's error is a few roundings per pass
        # times the L1 norm of the frame, which bounds every spectral value.
        tolerance = 4 * SINGLE_EPS * (math.log2(n_fft) + 2) * np.abs(frame).sum()
        assert np.max(np.abs(values.astype(np.complex128) - spectrum[bins])) <= tolerance

        magnitudes = np.abs(spectrum)
        total = magnitudes.sum()
        dropped = np.setdiff1d(np.arange(half + 1), bins)
        dropped_sum = magnitudes[dropped].sum()
        slack = (half + 1) * tolerance
        assert dropped_sum < sparsity * total + slack
        if len(dropped):
            # The dropped bins are the smallest, and dropping the smallest kept one too would reach the share.
            smallest_kept = np.min(np.abs(values))
            assert np.max(magnitudes[dropped]) <= smallest_kept + 2 * tolerance
            assert dropped_sum + smallest_kept >= sparsity * total - slack


def test_one_halving_scales_every_weight_by_single_precision_root_two():
    freqs, alphas = ref.frequency_grid(440.0, 12, 12), [octave_bandwidth(12)] * 12
    top = build(freqs, alphas, 11025.0)
    halved = build(freqs, alphas, 11025.0, top_sr=22050.0)
    np.testing.assert_array_equal(halved["bins"], top["bins"])
    np.testing.assert_array_equal(halved["row_offsets"], top["row_offsets"])
    want_re = ROOT2_SINGLE * top["values"].real
    want_im = ROOT2_SINGLE * top["values"].imag
    np.testing.assert_array_equal(halved["values"].real, want_re)
    np.testing.assert_array_equal(halved["values"].imag, want_im)


def test_sparsity_zero_keeps_every_bin_and_two_keeps_only_the_largest():
    freqs, alphas = ref.frequency_grid(1000.0, 6, 12), [octave_bandwidth(12)] * 6
    full = build(freqs, alphas, 22050.0, sparsity=0.0)
    half = full["n_fft"] // 2
    np.testing.assert_array_equal(full["row_offsets"], np.arange(7) * (half + 1))
    peaks = build(freqs, alphas, 22050.0, sparsity=2.0)
    for (bins, values), (_, all_values) in zip(bank_rows(peaks), bank_rows(full)):
        largest = np.max(np.abs(all_values))
        np.testing.assert_array_equal(np.abs(values), largest)
        np.testing.assert_array_equal(bins, np.flatnonzero(np.abs(all_values) == largest))
        np.testing.assert_array_equal(values, all_values[bins])


def test_a_row_without_energy_keeps_every_bin_at_zero():
    # A filter shorter than one sample holds one sample with window value 0.
    freqs, alphas = [50.0, 4000.0], [1.0, 1.0]
    assert ref.filter_lengths(4000.0, 1.0, 2000.0) == 0.5
    bank = build(freqs, alphas, 2000.0, sparsity=0.5)
    half = bank["n_fft"] // 2
    (_, live), (bins, values) = bank_rows(bank)
    assert 1 <= len(live) < half + 1
    np.testing.assert_array_equal(bins, np.arange(half + 1))
    assert not np.any(values)


def test_permuting_the_frequencies_permutes_the_rows():
    rng = np.random.default_rng(4)
    freqs = ref.frequency_grid(300.0, 8, 8)
    alphas = np.full(8, octave_bandwidth(8))
    order = rng.permutation(8)
    straight = bank_rows(build(freqs, alphas, 8000.0))
    permuted = bank_rows(build(freqs[order], alphas[order], 8000.0))
    for row, source in enumerate(order):
        np.testing.assert_array_equal(permuted[row][0], straight[source][0])
        np.testing.assert_array_equal(permuted[row][1], straight[source][1])


def test_a_bank_longer_than_the_largest_transform_is_refused():
    freqs, alphas = one_filter(2.0**26 + 1, octave_sr=1000.0)
    with pytest.raises(ValueError):
        build(freqs, alphas, 1000.0)


# --- the cache -----------------------------------------------------------------------------------------------------
# The cache lives as long as the process: every test uses sample rates of its own so that its keys are new.


def cached(freqs, alphas, octave_sr, top_sr=None, filter_scale=1.0, sparsity=0.01):
    freqs = np.asarray(freqs, np.float64)
    alphas = np.asarray(alphas, np.float64)
    top_sr = octave_sr if top_sr is None else top_sr
    return zt.get_filter_bank(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity)


def assert_same_bank(a, b):
    assert a["n_rows"] == b["n_rows"] and a["n_fft"] == b["n_fft"]
    for field in ("row_offsets", "bins", "values"):
        np.testing.assert_array_equal(a[field], b[field])


def test_one_bank_per_key_never_rebuilt():
    freqs, alphas = ref.frequency_grid(200.0, 12, 12), [octave_bandwidth(12)] * 12
    before = zt.filter_bank_cache_size()
    address, bank = cached(freqs, alphas, 7001.0)
    assert zt.filter_bank_cache_size() == before + 1
    for _ in range(3):
        again, bank_again = cached(freqs, alphas, 7001.0)
        assert again == address
        assert_same_bank(bank_again, bank)
    assert zt.filter_bank_cache_size() == before + 1
    assert_same_bank(bank, build(freqs, alphas, 7001.0))


def test_interior_frequencies_are_not_part_of_the_key():
    freqs, alphas = ref.frequency_grid(200.0, 5, 12), [octave_bandwidth(12)] * 5
    address, first = cached(freqs, alphas, 7002.0)
    moved = freqs.copy()
    moved[2] *= 1.01
    again, served = cached(moved, alphas, 7002.0)
    assert again == address
    assert_same_bank(served, first)


KEY_CHANGES = {
    "octave_sr": dict(octave_sr=7003.5),
    "top_sr": dict(top_sr=14007.0),
    "n_rows": dict(n_rows=4),
    "f_first": dict(first=201.0),
    "f_last": dict(last=300.0),
    "alpha_first": dict(alpha_first=0.05),
    "alpha_last": dict(alpha_last=0.05),
    "filter_scale": dict(filter_scale=0.9),
    "sparsity": dict(sparsity=0.02),
}


@pytest.mark.parametrize("change", KEY_CHANGES.values(), ids=KEY_CHANGES.keys())
def test_each_key_field_separates_banks(change):
    def arguments(octave_sr=7003.0, top_sr=None, n_rows=5, first=200.0, last=None, alpha_first=None,
                  alpha_last=None, filter_scale=1.0, sparsity=0.01):
        freqs = ref.frequency_grid(first, n_rows, 12)
        if last is not None:
            freqs[-1] = last
        alphas = np.full(n_rows, octave_bandwidth(12))
        if alpha_first is not None:
            alphas[0] = alpha_first
        if alpha_last is not None:
            alphas[-1] = alpha_last
        return freqs, alphas, octave_sr, top_sr, filter_scale, sparsity

    base_address, _ = cached(*arguments())
    size = zt.filter_bank_cache_size()
    changed = arguments(**change)
    address, bank = cached(*changed)
    assert address != base_address
    assert zt.filter_bank_cache_size() == size + 1
    freqs, alphas, octave_sr, top_sr, filter_scale, sparsity = changed
    assert_same_bank(bank, build(freqs, alphas, octave_sr, top_sr, filter_scale, sparsity))


def lowest_octave(sr, n_bins, bins_per_octave, fmin=65.0):
    """freqs, alphas and rate of the one-bin lowest octave of a transform with an odd hop."""
    plan = zt.cqt_schedule(1000, sr, 3, fmin, n_bins, bins_per_octave)
    lo, hi = plan["octaves"][-1]
    assert (lo, hi) == (0, 1)
    return plan["freqs"][lo:hi], plan["alphas"][lo:hi], plan["octave_srs"][-1]


@pytest.mark.parametrize("order", [(12, 24), (24, 12)], ids=["12 then 24", "24 then 12"])
def test_one_bin_octaves_of_different_bandwidth_get_their_own_banks(order):
    # 13 bins at 12/oct and 25 at 24/oct share fmin as a one-bin lowest octave, with different bandwidths.
    sr = 9000.0 + order[0]
    layouts = {12: 13, 24: 25}
    addresses = []
    for bins_per_octave in order:
        freqs, alphas, octave_sr = lowest_octave(sr, layouts[bins_per_octave], bins_per_octave)
        address, bank = cached(freqs, alphas, octave_sr)
        assert_same_bank(bank, build(freqs, alphas, octave_sr))
        addresses.append(address)
    assert addresses[0] != addresses[1]


COLLISION_SCRIPT = """
import sys, numpy as np, _zentrova
y = np.sin(2 * np.pi * 65.0 * np.arange(4000) / 8000).astype(np.float32)
out = {}
for bins_per_octave in map(int, sys.argv[1:]):
    out[bins_per_octave] = _zentrova.cqt_magnitude(y, 8000, 101, 65.0, {12: 13, 24: 25}[bins_per_octave], bins_per_octave)
np.savez(sys.stdout.buffer, **{str(k): v for k, v in out.items()})
"""


def run_fresh(*bins_per_octave):
    import io

    done = subprocess.run([sys.executable, "-c", COLLISION_SCRIPT, *map(str, bins_per_octave)], capture_output=True,
                          check=True)
    return np.load(io.BytesIO(done.stdout))


def test_transforms_sharing_a_one_bin_octave_equal_their_fresh_selves_in_either_order():
    twelve_first = run_fresh(12, 24)
    twentyfour_first = run_fresh(24, 12)
    np.testing.assert_array_equal(twelve_first["24"], twentyfour_first["24"])
    np.testing.assert_array_equal(twelve_first["12"], twentyfour_first["12"])
    # The two lowest rows really differ: a narrower filter answers the tone at fmin with more gain.
    assert not np.array_equal(twelve_first["12"][0], twelve_first["24"][0])


def test_a_failed_build_caches_nothing_and_is_tried_again():
    freqs, alphas = one_filter(2.0**27, octave_sr=7004.0)
    size = zt.filter_bank_cache_size()
    for _ in range(2):
        with pytest.raises(ValueError):
            cached(freqs, alphas, 7004.0)
        assert zt.filter_bank_cache_size() == size


@pytest.mark.threads
def test_a_bank_stays_intact_while_other_threads_insert():
    freqs, alphas = ref.frequency_grid(100.0, 12, 12), np.full(12, octave_bandwidth(12))
    address, bank = cached(freqs, alphas, 7005.0)
    size = zt.filter_bank_cache_size()
    n_threads, per_thread = 6, 8
    barrier = threading.Barrier(n_threads)
    errors = []

    def insert(i):
        try:
            barrier.wait()
            for j in range(per_thread):
                cached(freqs * (1.0 + 0.01 * j), alphas, 7100.0 + i)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=insert, args=(i,)) for i in range(n_threads)]
    for thread in threads:
        thread.start()
    reads = 0
    while any(thread.is_alive() for thread in threads) or reads == 0:
        again, seen = cached(freqs, alphas, 7005.0)
        assert again == address
        assert_same_bank(seen, bank)
        reads += 1
    for thread in threads:
        thread.join()
    assert not errors
    assert zt.filter_bank_cache_size() == size + n_threads * per_thread


# --- refusals at the entry points ----------------------------------------------------------------------------------


def test_a_transform_needing_more_than_the_largest_fft_is_refused_naming_its_parameters():
    y = np.zeros(100, np.float32)
    with pytest.raises(ValueError, match=r"fmin=0\.001.*sr=22050"):
        _zentrova.cqt_magnitude(y, 22050, 511, 0.001, 24, 12)
    # Early halvings shorten the filters, but not enough for this one.
    with pytest.raises(ValueError, match=r"fmin=1e-06.*sr=22050"):
        _zentrova.cqt_complex(y, 22050, 512, 1e-6, 24, 12)


@pytest.mark.parametrize(("fmin", "n_bins", "bins_per_octave"), [(1e300, 100, 1), (1.0, 2000, 1)])
def test_a_grid_whose_top_frequency_is_not_finite_is_refused(fmin, n_bins, bins_per_octave):
    y = np.zeros(100, np.float32)
    with pytest.raises(ValueError, match="not finite"):
        _zentrova.cqt_magnitude(y, 22050, 511, fmin, n_bins, bins_per_octave)
