"""The way back to audio: the transform's adjoint (engine and float64 model), the least-squares inverse, the
inverse of the variable-Q transform and Griffin-Lim from magnitudes.

The adjoint is held to its definition, Re<A x, Y> = <x, Aᴴ Y>, and to the model's; the inverses to the signal
they came from."""

import math
import warnings

import numpy as np
import pytest

import _zentrova
import reference_cqt as ref
import zentrova
from zentrova import _inverse
from conftest import chord, note_hz, python_blocks
from vector_paths import assert_same_bits, on_every_path

# (n, sr, hop, fmin, n_bins, bins_per_octave, filter_scale, gamma): odd hops (no halving), n_bins not a whole
# number of octaves, gamma fixed and None, filter_scale != 1, rates 8 - 48 kHz, early halvings (a high fmin
# and a hop with many factors of two), a lowest octave of one bin.
ADJOINT_CASES = [
    pytest.param(3000, 22050, 64, 200.0, 30, 12, 1.0, 0.0, id="early-halvings"),
    pytest.param(2001, 8000, 33, 100.0, 17, 7, 0.8, None, id="odd-hop-vqt-8k"),
    pytest.param(4000, 48000, 256, 500.0, 40, 12, 1.3, 5.0, id="48k-gamma-scale"),
    pytest.param(6000, 16000, 101, 60.0, 50, 24, 1.0, 0.0, id="odd-hop-16k"),
    pytest.param(5000, 44100, 1024, 0.0, 84, 12, 1.0, None, id="defaults-vqt-44k"),
    pytest.param(4800, 22050, 512, 0.0, 85, 12, 2.0, 0.0, id="lone-lowest-bin"),
    pytest.param(300, 22050, 512, 0.0, 84, 12, 1.0, 0.0, id="shorter-than-a-hop"),
]


def adjoint_pair(n, sr, hop, fmin, n_bins, bins_per_octave, filter_scale, gamma, seed=0):
    """A random real signal and random complex coefficients of its transform's shape."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n).astype(np.float32)
    frames = _zentrova.cqt_complex(x, sr, hop, fmin, n_bins, bins_per_octave, filter_scale=filter_scale,
                                   gamma=gamma).shape[1]
    Y = (rng.standard_normal((n_bins, frames)) + 1j * rng.standard_normal((n_bins, frames))).astype(np.complex64)
    return x, Y


@pytest.mark.parametrize("n, sr, hop, fmin, n_bins, bpo, scale, gamma", ADJOINT_CASES)
def test_the_model_s_adjoint_is_its_transform_s_transpose(n, sr, hop, fmin, n_bins, bpo, scale, gamma):
    x, Y = adjoint_pair(n, sr, hop, fmin, n_bins, bpo, scale, gamma)
    x = x.astype(np.float64)
    Ax = ref.cqt(x, sr, hop, fmin, n_bins, bpo, filter_scale=scale, gamma=gamma)
    AtY = ref.cqt_adjoint(Y, n, sr, hop, fmin, bpo, filter_scale=scale, gamma=gamma)
    assert abs(np.vdot(Ax, Y).real - x @ AtY) <= 1e-12 * np.linalg.norm(Ax) * np.linalg.norm(Y)


@pytest.mark.parametrize("n, sr, hop, fmin, n_bins, bpo, scale, gamma", ADJOINT_CASES)
def test_the_engine_s_adjoint_is_its_transform_s_transpose_and_the_model_s(n, sr, hop, fmin, n_bins, bpo, scale,
                                                                          gamma):
    x, Y = adjoint_pair(n, sr, hop, fmin, n_bins, bpo, scale, gamma)
    Ax = _zentrova.cqt_complex(x, sr, hop, fmin, n_bins, bpo, filter_scale=scale, gamma=gamma).astype(np.complex128)
    AtY = _zentrova.cqt_adjoint(Y, sr, hop, fmin, bpo, n, filter_scale=scale, gamma=gamma)
    assert AtY.dtype == np.float32 and AtY.shape == (n,)
    assert abs(np.vdot(Ax, Y).real - x.astype(np.float64) @ AtY) <= 1e-5 * np.linalg.norm(Ax) * np.linalg.norm(Y)
    model = ref.cqt_adjoint(Y, n, sr, hop, fmin, bpo, filter_scale=scale, gamma=gamma)
    assert np.abs(AtY - model).max() <= 1e-4 * np.abs(model).max()


# Long enough for frame and halving workers: 2188 frames at hop 64, 70000 outputs of the first halving's adjoint.
THREADED = (140_000, 22050, 64, 0.0, 84, 12, 1.0, 0.0)


# Threads of their own meet here: ThreadSanitizer runs it too.
@pytest.mark.threads
@pytest.mark.parametrize("case", [THREADED, (9000, 16000, 7, 100.0, 40, 12, 1.0, None)],
                         ids=["halvings", "odd-hop"])
def test_every_path_and_thread_count_gives_the_same_bits(monkeypatch, case):
    n, sr, hop, fmin, n_bins, bpo, scale, gamma = case
    _, Y = adjoint_pair(*case)
    Y[:, : Y.shape[1] // 5] = 0.0  # zeros too, whose signs every path must keep

    def adjoint(threads=0):
        return _zentrova.cqt_adjoint(Y, sr, hop, fmin, bpo, n, filter_scale=scale, gamma=gamma, threads=threads)

    results = on_every_path(monkeypatch, adjoint)
    assert_same_bits(results)
    for threads in (1, 3):
        np.testing.assert_array_equal(adjoint(threads).view(np.uint32), results["scalar"].view(np.uint32))


def exact_real_product(u, v):
    """Re<u, v> summed exactly, and the sum of its terms' magnitudes."""
    terms = np.concatenate([u.real.astype(np.float64) * v.real.astype(np.float64),
                            u.imag.astype(np.float64) * v.imag.astype(np.float64)])
    return math.fsum(terms), float(np.abs(terms).sum())


def assert_close_to_exact(got, exact_and_scale):
    exact, scale = exact_and_scale
    assert abs(got - exact) <= 1e-13 * scale


# Fewer values than the passes' chains, an odd count, several blocks and a part of one, and enough for more
# than one thread.
@pytest.mark.threads
@pytest.mark.parametrize("n", [3, 7, 70_001, 300_007])
def test_the_solver_s_fused_passes_are_numpy_s_steps_on_every_path_and_thread_count(monkeypatch, n):
    """The solver's compiled passes give NumPy's element-wise results bit for bit and the products to float64
    rounding, the same bits on every vector path and thread count."""
    rng = np.random.default_rng(n)

    def complex_vector():
        return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)

    x, p, z = (rng.standard_normal(n).astype(np.float32) for _ in range(3))
    rho, Ap, Az = complex_vector(), complex_vector(), complex_vector()
    alpha, beta = 0.37, -1.9

    def run(threads=0):
        xs, ps, Aps, rhos = x.copy(), p.copy(), Ap.copy(), rho.copy()
        _zentrova.solver_advance(xs, ps, z, alpha, beta, threads=threads)
        products = _zentrova.solver_products(rhos, Aps, Az, threads=threads)
        _zentrova.solver_turn_and_step(rhos, Aps, Az, alpha, beta, threads=threads)
        return xs, ps, Aps, rhos, np.array(products)

    results = on_every_path(monkeypatch, run)
    results.update({threads: run(threads) for threads in (1, 3)})
    for result in results.values():
        for got, scalar in zip(result, results["scalar"]):
            np.testing.assert_array_equal(got.view(np.uint8), scalar.view(np.uint8))
    xs, ps, Aps, rhos, products = results["scalar"]
    expected_p = z + np.float32(beta) * p
    np.testing.assert_array_equal(ps, expected_p)
    np.testing.assert_array_equal(xs, x + np.float32(alpha) * expected_p)
    for got, (u, v) in zip(products, [(rho, Az), (Ap, Az), (rho, Ap), (Az, Az), (Ap, Ap)]):
        assert_close_to_exact(got, exact_real_product(u, v))
    turned = Az + np.float32(beta) * Ap
    np.testing.assert_array_equal(Aps, turned)
    np.testing.assert_array_equal(rhos, rho - np.float32(alpha) * turned)


def _read_only(values):
    values = values.copy()
    values.setflags(write=False)
    return values


_F32, _C64, _C128 = (np.zeros(4, dtype) for dtype in (np.float32, np.complex64, np.complex128))


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: _zentrova.solver_advance(_F32.astype(np.float64), _F32.copy(), _F32, 1.0, 1.0), TypeError, "incompatible function arguments"),
    (lambda: _zentrova.solver_advance(_F32.copy(), np.zeros(8, np.float32)[::2], _F32, 1.0, 1.0), TypeError, "incompatible function arguments"),
    (lambda: _zentrova.solver_advance(_F32.copy(), _F32.copy(), _F32[:3], 1.0, 1.0), ValueError, "one length"),
    (lambda: _zentrova.solver_products(_C128, _C64, _C64), TypeError, "incompatible function arguments"),
    (lambda: _zentrova.solver_turn_and_step(_read_only(_C64), _C64.copy(), _C64, 1.0, 1.0), ValueError, "writeable"),
    (lambda: _zentrova.solver_turn_and_step(_C64.copy(), _C64.copy(), np.zeros((2, 2), np.complex64), 1.0, 1.0),
     ValueError, "1-dimensional"),
], ids=["dtype", "strided", "lengths", "products-dtype", "read-only", "shape"])
def test_the_solver_s_passes_refuse_vectors_they_would_have_to_copy(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("case", [THREADED, (9000, 16000, 7, 100.0, 40, 12, 1.0, None)],
                         ids=["halvings", "odd-hop"])
def test_the_weighted_adjoint_is_the_preconditioner_within_the_frames(monkeypatch, case):
    """A gain of one everywhere leaves the adjoint's bits alone; the preconditioner's gain (1 / the frame
    operator's symbol in the band) within the frames is nearly that gain on the whole signal's spectrum, the
    same bits on every path and thread count."""
    n, sr, hop, fmin, n_bins, bpo, scale, gamma = case
    x, _ = adjoint_pair(*case)
    keywords = {"filter_scale": scale, "gamma": gamma}
    Y = _zentrova.cqt_complex(x, sr, hop, fmin, n_bins, bpo, **keywords)
    plain = _zentrova.cqt_adjoint(Y, sr, hop, fmin, bpo, n, **keywords)
    ones = _zentrova.cqt_weighted_adjoint(Y, sr, hop, fmin, bpo, n, np.ones(n // 2 + 1), **keywords)
    np.testing.assert_array_equal(ones.view(np.uint32), plain.view(np.uint32))
    symbol = _zentrova.cqt_frame_symbol(sr, hop, fmin, n_bins, bpo, n, **keywords)
    gain = np.where(symbol > 0.1 * symbol.max(), 1.0 / np.maximum(symbol, 1e-300), 0.0)
    whole = np.fft.irfft(np.fft.rfft(plain.astype(np.float64)) * gain, n)

    def weighted(threads=0):
        return _zentrova.cqt_weighted_adjoint(Y, sr, hop, fmin, bpo, n, gain, threads=threads, **keywords)

    results = on_every_path(monkeypatch, weighted)
    assert_same_bits(results)
    for threads in (1, 3):
        np.testing.assert_array_equal(weighted(threads).view(np.uint32), results["scalar"].view(np.uint32))
    within = results["scalar"].astype(np.float64)
    # White noise's coefficients: 8 % apart, the part of AᴴA that is not stationary (35 dB for a band-limited
    # signal within the band).
    assert np.linalg.norm(within - whole) <= 0.15 * np.linalg.norm(whole)


@pytest.mark.parametrize(
    ("coefficients", "length", "message"),
    [
        pytest.param(np.zeros((84, 10), np.complex64), 512 * 12, "C has 10 frames", id="too-few-frames"),
        pytest.param(np.zeros((84, 14), np.complex64), 512 * 12, "C has 14 frames", id="too-many-frames"),
        pytest.param(np.zeros(84, np.complex64), 512, "2 dimensions", id="one-dimension"),
    ],
)
def test_the_compiled_adjoint_refuses_coefficients_that_do_not_fit(coefficients, length, message):
    with pytest.raises(ValueError, match=message):
        _zentrova.cqt_adjoint(coefficients, 22050, 512, 0.0, 12, length)


# ------------------------------------------------------------------------------------------------ package --

SR = 8000


def band_limited(n, low, high, seed=0):
    """Noise band-limited to low .. high Hz, unit power."""
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1.0 / SR)
    spectrum[(freqs < low) | (freqs > high)] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x / x.std()


def snr_db(x, y):
    return 10 * math.log10(np.sum(x**2) / np.sum((x - y) ** 2))


@pytest.fixture(scope="module")
def signal():
    return band_limited(SR, 100.0, 1500.0)


# Bins from 65 Hz over 5 octaves (to 1.9 kHz), the signal within 100 - 1500 Hz; every setting samples the band
# densely (R >= 1.5), where 80 dB is far below what the float32 transform allows (about 110).
ROUND_TRIPS = [
    pytest.param(24, 32, 0.0, 1.0, id="24/32"),
    pytest.param(12, 16, 0.0, 1.0, id="12/16"),
    pytest.param(48, 64, 0.0, 1.0, id="48/64"),
    pytest.param(36, 64, None, 1.0, id="36/64-vqt"),
    pytest.param(24, 32, 3.0, 0.7, id="24/32-gamma-scale"),
]


def settings(bins_per_octave, hop, gamma, filter_scale):
    return {"hop_length": hop, "fmin": 65.0, "bins_per_octave": bins_per_octave, "gamma": gamma,
            "filter_scale": filter_scale}


@pytest.mark.parametrize("bpo, hop, gamma, scale", ROUND_TRIPS)
def test_the_inverse_gives_the_signal_back(signal, bpo, hop, gamma, scale):
    given = settings(bpo, hop, gamma, scale)
    C = zentrova.cqt(signal, SR, n_bins=5 * bpo, **given)
    one_pass = zentrova.icqt(C, SR, length=signal.size, n_iter=0, **given)
    y = zentrova.icqt(C, SR, length=signal.size, **given)
    assert y.dtype == np.float32 and y.shape == signal.shape
    assert snr_db(signal, y) >= 80
    assert snr_db(signal, one_pass) >= 15
    # Consistency: the signal's transform is the one it came from.
    assert np.linalg.norm(zentrova.cqt(y, SR, n_bins=5 * bpo, **given) - C) <= 1e-4 * np.linalg.norm(C)


def test_ivqt_is_icqt_with_the_critical_band_bandwidths(signal):
    V = zentrova.vqt(signal, SR, hop_length=64, fmin=65.0, n_bins=180, bins_per_octave=36)
    y = zentrova.ivqt(V, SR, hop_length=64, fmin=65.0, bins_per_octave=36, length=signal.size)
    np.testing.assert_array_equal(y, zentrova.icqt(V, SR, hop_length=64, fmin=65.0, bins_per_octave=36,
                                                   gamma=None, length=signal.size))
    assert snr_db(signal, y) >= 80


def test_more_iterations_bring_the_signal_nearer(signal):
    given = settings(24, 32, 0.0, 1.0)
    C = zentrova.cqt(signal, SR, n_bins=120, **given)
    snrs = [snr_db(signal, zentrova.icqt(C, SR, length=signal.size, n_iter=k, tol=0.0, **given)) for k in (0, 2, 8)]
    assert snrs[0] < snrs[1] < snrs[2]


def test_what_lies_outside_the_band_does_not_come_back():
    x = band_limited(SR, 100.0, 1500.0) + np.sin(2 * np.pi * 3000.0 * np.arange(SR) / SR)
    given = settings(24, 32, 0.0, 1.0)  # the bins end near 1.9 kHz
    y = zentrova.icqt(zentrova.cqt(x, SR, n_bins=120, **given), SR, length=x.size, **given)
    spectrum = np.abs(np.fft.rfft(y))
    freqs = np.fft.rfftfreq(y.size, 1.0 / SR)
    assert spectrum[freqs > 2500].max() <= 1e-3 * spectrum.max()


@pytest.mark.parametrize("n", [4000, 4001, 7])
@pytest.mark.parametrize("band", [(0.2, 0.5), (0.0, 0.3), (0.4, 1.0), (0.0, 1.0), "mask"])
def test_the_band_projection_is_numpy_s_real_fft_masked(n, band):
    """The solver's projection onto the band (through Hartley transforms) keeps what numpy.fft's real
    transform, masked, keeps: a contiguous band from or to either end, or any mask, at even and odd n."""
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n).astype(np.float32)
    size = n // 2 + 1
    if band == "mask":
        keep = rng.random(size) < 0.5
        chosen = keep
    else:
        first, end = (round(fraction * size) for fraction in band)
        keep = (np.arange(size) >= first) & (np.arange(size) < end)
        chosen = (first, end)
    op = _inverse._Operator(float(SR), 64, 32.7, 12, 12, n, {})
    op.__dict__["band"] = chosen  # what the gain would give
    expected = np.fft.irfft(np.fft.rfft(x.astype(np.float64)) * keep, n)
    projected = op.project(x)
    assert projected.dtype == np.float32
    assert np.abs(projected - expected).max() <= 1e-6 * np.sqrt(n) * np.abs(x).max()


def test_a_stack_is_inverted_channel_by_channel(signal):
    given = settings(12, 16, 0.0, 1.0)
    stack = np.stack([signal, band_limited(SR, 200.0, 900.0, seed=1)])[:, None, :4000]
    C = zentrova.cqt(stack, SR, n_bins=60, **given)
    y = zentrova.icqt(C, SR, length=4000, **given)
    assert y.shape == (2, 1, 4000)
    for channel in range(2):
        np.testing.assert_array_equal(y[channel, 0], zentrova.icqt(C[channel, 0], SR, length=4000, **given))
    adjoint = zentrova.cqt_adjoint(C, SR, length=4000, **given)
    np.testing.assert_array_equal(adjoint[1, 0], zentrova.cqt_adjoint(C[1, 0], SR, length=4000, **given))


def test_the_default_length_is_that_of_the_frames(signal):
    C = zentrova.cqt(signal[:4096], SR, hop_length=64, fmin=65.0, n_bins=60)
    assert zentrova.icqt(C, SR, hop_length=64, fmin=65.0).shape == (4096,)
    assert zentrova.cqt_adjoint(C, SR, hop_length=64, fmin=65.0).shape == (4096,)


def test_undersampled_frames_are_warned_of_once_naming_where_and_the_hop_that_covers():
    x = band_limited(SR, 100.0, 1500.0)[:4000]
    C = zentrova.cqt(x, SR, hop_length=256, fmin=65.0, n_bins=60)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zentrova.icqt(C, SR, hop_length=256, fmin=65.0, length=x.size, n_iter=2)
    assert len(caught) == 1
    # 12 bins per octave: R(f) = 8000 / (0.0577 f 256) falls below 1 at 542 Hz; the top bin's filter (1963 Hz)
    # is 70.6 samples long.
    assert "above 542 Hz" in str(caught[0].message) and "hop_length=70 " in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zentrova.icqt(zentrova.cqt(x, SR, hop_length=64, fmin=65.0, n_bins=60), SR, hop_length=64, fmin=65.0,
                      length=x.size, n_iter=1)


@pytest.mark.parametrize(
    ("function", "values", "kwargs", "message"),
    [
        pytest.param(zentrova.icqt, np.ones((60, 64), np.float32), {}, "griffinlim_cqt", id="real-coefficients"),
        pytest.param(zentrova.cqt_adjoint, np.ones((60, 64)), {}, "griffinlim_cqt", id="adjoint-of-magnitudes"),
        pytest.param(zentrova.icqt, np.full((60, 64), np.nan, np.complex64), {}, r"3840 non-finite values .* bin 0, "
                     r"frame 0", id="nan"),
        pytest.param(zentrova.icqt, np.zeros((60, 64), np.complex64), {"length": 8000}, "C has 64 frames",
                     id="frames-for-length"),
        pytest.param(zentrova.icqt, np.zeros(60, np.complex64), {}, "shape", id="one-dimension"),
        pytest.param(zentrova.icqt, np.zeros((60, 64), np.complex64), {"n_iter": -1}, "n_iter", id="n_iter"),
        pytest.param(zentrova.icqt, np.zeros((60, 64), np.complex64), {"tol": math.nan}, "tol", id="tol"),
        pytest.param(zentrova.icqt, np.zeros((60, 64), np.complex64), {"hop_length": 0}, "hop_length",
                     id="hop_length"),
        pytest.param(zentrova.griffinlim_cqt, np.zeros((60, 64), np.complex64), {}, "icqt", id="complex-magnitudes"),
        pytest.param(zentrova.griffinlim_cqt, -np.ones((60, 64)), {}, "at least 0", id="negative-magnitudes"),
        pytest.param(zentrova.griffinlim_cqt, np.ones((60, 64)), {"momentum": 1.5}, "momentum", id="momentum"),
        pytest.param(zentrova.griffinlim_cqt, np.ones((60, 64)), {"init": "zeros"}, "init", id="init"),
    ],
)
def test_bad_input_is_refused_naming_the_fault(function, values, kwargs, message):
    with pytest.raises(ValueError, match=message):
        function(values, SR, **{"hop_length": 64, "fmin": 65.0, **kwargs})


def test_griffin_lim_finds_a_chord_s_pitch_classes_and_converges():
    sr = 22050
    y = chord([60, 64, 67], seconds=1.0, sr=sr)  # C4, E4, G4
    given = {"hop_length": 64, "n_bins": 72, "bins_per_octave": 12, "fmin": note_hz(36)}  # from C2
    M = zentrova.cqt_magnitude(y, sr, **given)
    inverse = {key: value for key, value in given.items() if key != "n_bins"}

    def convergence(x):
        return np.linalg.norm(zentrova.cqt_magnitude(x, sr, **given) - M) / np.linalg.norm(M)

    few = zentrova.griffinlim_cqt(M, sr, n_iter=2, rng=0, length=y.size, **inverse)
    many = zentrova.griffinlim_cqt(M, sr, n_iter=24, rng=np.random.default_rng(0), length=y.size, **inverse)
    assert many.dtype == np.float32 and many.shape == y.shape
    assert convergence(many) < 0.7 * convergence(few)
    classes = zentrova.chroma(many, sr, hop_length=64).mean(axis=1)
    order = np.argsort(classes)
    assert set(order[-3:]) == {0, 4, 7}  # C, E, G
    assert classes[order[-3]] >= 2 * classes[order[-4]]  # random phases alone leave the rest nearly as loud
    np.testing.assert_array_equal(zentrova.griffinlim_cqt(M, sr, n_iter=2, rng=0, length=y.size, **inverse), few)


def test_the_guide_s_round_trip_runs_as_shown():
    (example,) = python_blocks("guide/inverse.rst")
    shown: dict[str, object] = {}
    exec(example, shown)
    assert shown["x"].dtype == np.float32 and shown["x"].shape == shown["y"].shape
    assert shown["snr"] >= 50
