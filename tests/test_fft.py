"""The FFT engine and its setup cache, on every vector path.

The oracle is numpy.fft in double precision, and the paths are held to the
same bits as the scalar one.
"""

import numpy as np
import pytest

from conftest import import_testing_module
from vector_paths import assert_same_bits, on_every_path

_zentrova_testing = import_testing_module()

REAL, COMPLEX = 0, 1

REAL_SIZES = [2**p for p in range(5, 21)] + [96, 160, 480, 960, 1920, 3840]
COMPLEX_SIZES = [2**p for p in range(4, 21)] + [48, 80, 240, 720]

# Sizes by radix count parity: output = input must still give the spectrum
# when the passes end in the work area (odd count for Real, where the last
# step copies; either parity for Complex).
PARITY_CASES = [
    (REAL, 32),  # 2, 4
    (REAL, 96),  # 2, 4, 3
    (REAL, 480),  # 2, 4, 3, 5
    (REAL, 4096),  # five radices 4
    (REAL, 8192),  # 2 and five radices 4
    (COMPLEX, 16),  # 4
    (COMPLEX, 48),  # 3, 4
    (COMPLEX, 240),  # 5, 3, 4
    (COMPLEX, 2048),  # 2, 4, 4, 4, 4
]


@pytest.fixture
def engine(vector_path):
    """The test module, on each vector path in turn."""
    return _zentrova_testing


def random_input(kind, n, seed=0):
    rng = np.random.default_rng(seed + 7919 * n + kind)
    count = n if kind == REAL else 2 * n
    return rng.uniform(-1.0, 1.0, count).astype(np.float32)


def reference_spectrum(x, kind):
    """numpy.fft in float64, laid out as the engine lays out its spectrum."""
    if kind == REAL:
        n = x.size
        spectrum = np.fft.rfft(x.astype(np.float64))
        out = np.empty(n)
        out[0] = spectrum[0].real
        out[1] = spectrum[n // 2].real
        out[2::2] = spectrum[1 : n // 2].real
        out[3::2] = spectrum[1 : n // 2].imag
        return out
    z = x.astype(np.float64).view(np.complex128)
    return np.fft.fft(z).view(np.float64)


def relative_error(got, want):
    return np.linalg.norm(got.astype(np.float64) - want) / np.linalg.norm(want)


def error_bound(n):
    return 2e-6 if n <= 2**16 else 5e-6


@pytest.mark.parametrize(
    ("kind", "n"), [(REAL, n) for n in REAL_SIZES] + [(COMPLEX, n) for n in COMPLEX_SIZES]
)
def test_matches_numpy(engine, kind, n):
    x = random_input(kind, n)
    got = engine.fft_forward(x, kind)
    assert got.dtype == np.float32 and got.shape == x.shape
    assert relative_error(got, reference_spectrum(x, kind)) <= error_bound(n)


def known_spectrum_cases():
    """Inputs whose spectra are known in closed form (sign convention included)."""
    for n in (32, 96, 1024):
        m = np.arange(n)
        impulse = np.zeros(n)
        impulse[0] = 1.0
        yield "impulse", n, REAL, impulse, {k: 1.0 for k in range(n // 2 + 1)}
        yield "constant", n, REAL, np.full(n, 0.5), {0: 0.5 * n}
        yield "alternating", n, REAL, 0.5 * (-1.0) ** m, {n // 2: 0.5 * n}
        yield "cosine", n, REAL, np.cos(2 * np.pi * 5 * m / n), {5: n / 2}
        yield "sine", n, REAL, np.sin(2 * np.pi * 5 * m / n), {5: -1j * n / 2}
    for n in (16, 48, 1024):
        m = np.arange(n)
        yield "exponential", n, COMPLEX, np.exp(2j * np.pi * 3 * m / n), {3: n}


def as_bins(out, kind):
    """The engine's layout as complex bins 0 .. N/2 (Real) or 0 .. N - 1."""
    out = out.astype(np.float64)
    if kind == COMPLEX:
        return out.view(np.complex128)
    n = out.size
    bins = np.empty(n // 2 + 1, np.complex128)
    bins[0], bins[n // 2] = out[0], out[1]
    bins[1 : n // 2] = out[2::2] + 1j * out[3::2]
    return bins


@pytest.mark.parametrize(
    ("name", "n", "kind", "signal", "peaks"),
    list(known_spectrum_cases()),
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_known_spectra(engine, name, n, kind, signal, peaks):
    x = signal.astype(np.complex64).view(np.float32) if kind == COMPLEX else signal.astype(np.float32)
    bins = as_bins(engine.fft_forward(x, kind), kind)
    want = np.zeros_like(bins)
    for k, value in peaks.items():
        want[k] = value
    # Rounding of the input and of about log2(n) butterfly stages.
    scale = max(abs(v) for v in peaks.values())
    assert np.max(np.abs(bins - want)) <= 8 * np.log2(n) * 2.0**-24 * scale * np.sqrt(n)


@pytest.mark.parametrize(
    ("size", "kind", "radices"),
    [
        (32, REAL, [2, 4]),
        (96, REAL, [2, 4, 3]),
        (480, REAL, [2, 4, 3, 5]),
        (2048, REAL, [2, 4, 4, 4, 4]),
        (4096, REAL, [4, 4, 4, 4, 4]),
        (96, COMPLEX, [2, 3, 4]),
        (480, COMPLEX, [2, 5, 3, 4]),
        (2048, COMPLEX, [2, 4, 4, 4, 4]),
        (2**26, REAL, [4] * 12),
    ],
)
def test_factor_lists(size, kind, radices):
    # Creation computes no vectors: one back-end suffices.
    info = _zentrova_testing.fft_setup_info(size, kind)
    assert info["radices"] == radices
    assert info["size"] == size and info["kind"] == kind
    assert info["n_cvec"] == (size // 8 if kind == REAL else size // 4)


@pytest.mark.parametrize(
    ("size", "kind"),
    [
        (224, REAL),  # quarter 56 = 2 * 4 * 7
        (112, COMPLEX),  # quarter 28 = 4 * 7
        (3 * 2**25, REAL),  # factors, but above the size bound
        (2**27, COMPLEX),
        (-32, REAL),
        (-16, COMPLEX),
        (-(2**31), REAL),
        (0, REAL),
        (0, COMPLEX),
        (16, REAL),  # not a multiple of 32
        (48, REAL),
        (100, REAL),
        (8, COMPLEX),  # not a multiple of 16
        (40, COMPLEX),
    ],
)
def test_refused_sizes(engine, size, kind):
    assert engine.fft_setup_info(size, kind) is None
    if 0 < size <= 4096:
        with pytest.raises(ValueError):
            engine.fft_forward(np.zeros(size if kind == REAL else 2 * size, np.float32), kind)


@pytest.mark.parametrize(("kind", "n"), PARITY_CASES)
def test_buffer_choices_give_identical_bits(engine, kind, n):
    x = random_input(kind, n, seed=1)
    separate = engine.fft_forward(x, kind)
    np.testing.assert_array_equal(engine.fft_forward(x, kind, in_place=True), separate)
    np.testing.assert_array_equal(engine.fft_forward(x, kind, null_work=True), separate)
    np.testing.assert_array_equal(engine.fft_forward(x, kind, in_place=True, null_work=True), separate)


@pytest.mark.parametrize(("kind", "n"), PARITY_CASES)
def test_input_kept_and_nothing_written_past_the_end(engine, kind, n):
    x = random_input(kind, n, seed=2)
    spectrum, input_after, guards = engine.fft_forward_traced(x, kind)
    np.testing.assert_array_equal(input_after, x)
    assert np.all(guards == np.float32(engine.fft_guard_value))
    np.testing.assert_array_equal(spectrum, engine.fft_forward(x, kind))


@pytest.mark.parametrize(
    ("kind", "n"), [(REAL, n) for n in REAL_SIZES] + [(COMPLEX, n) for n in COMPLEX_SIZES]
)
def test_every_path_gives_the_same_bits(monkeypatch, kind, n):
    x = random_input(kind, n, seed=3)
    # Zeros and repeated values as well, where the signs of zero results can differ.
    x[: x.size // 4] = 0.0
    x[x.size // 2 : x.size // 2 + 64] = 0.5
    assert_same_bits(on_every_path(monkeypatch, lambda: _zentrova_testing.fft_forward(x, kind)))


@pytest.mark.threads
@pytest.mark.parametrize(("kind", "n"), [(REAL, 2048), (COMPLEX, 1024), (REAL, 480)])
def test_threads_sharing_one_setup_give_the_same_bits(engine, kind, n):
    x = random_input(kind, n, seed=4)
    rows = engine.fft_forward_threads(x, kind, n_threads=8, repeats=25)
    expected = engine.fft_forward(x, kind)
    for row in rows:
        np.testing.assert_array_equal(row, expected)


def test_aligned_blocks_start_on_64_bytes():
    sizes = [0, 1, 3, 63, 64, 65, 1000, 4096, 1 << 20]
    assert all(address % 64 == 0 for address in _zentrova_testing.fft_aligned_block_addresses(sizes))


class TestSetupCache:
    # Every test uses sizes of its own: the cache lives as long as the process.
    # Setups hold no vectors, so every path shares them.

    def test_same_key_same_setup_created_once(self):
        before = _zentrova_testing.fft_setup_creations()
        first = _zentrova_testing.fft_setup_address(2400, REAL)
        assert first != 0
        assert _zentrova_testing.fft_setup_address(2400, REAL) == first
        assert _zentrova_testing.fft_setup_creations() == before + 1

    def test_kinds_have_separate_entries(self):
        real = _zentrova_testing.fft_setup_address(3200, REAL)
        complex_ = _zentrova_testing.fft_setup_address(3200, COMPLEX)
        assert real != 0 and complex_ != 0 and real != complex_
        assert _zentrova_testing.fft_setup_address(3200, 2) == complex_

    @pytest.mark.parametrize(("size", "kind"), [(224 * 5, REAL), (-64, REAL), (112 * 3, COMPLEX)])
    def test_refusal_is_remembered(self, size, kind):
        before = _zentrova_testing.fft_setup_creations()
        assert _zentrova_testing.fft_setup_address(size, kind) == 0
        assert _zentrova_testing.fft_setup_address(size, kind) == 0
        assert _zentrova_testing.fft_setup_creations() == before + 1

    @pytest.mark.threads
    def test_concurrent_first_requests_share_one_creation(self):
        before = _zentrova_testing.fft_setup_creations()
        addresses = _zentrova_testing.fft_setup_addresses_from_threads(2**14 * 5, COMPLEX, n_threads=16)
        assert len(set(addresses)) == 1 and addresses[0] != 0
        assert _zentrova_testing.fft_setup_creations() == before + 1
