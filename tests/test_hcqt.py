"""The harmonic transform of _zentrova: every harmonic's rows are, bit for bit,
the single transform with fmin times the harmonic, cut to the fewest frames
any harmonic has; its stream returns, block by block, the same bits; its
refusals name what they refuse."""

import math

import numpy as np
import pytest

import _zentrova
from conftest import C1, assert_same_bits, import_testing_module

zt = import_testing_module()

DEFAULT_HARMONICS = (0.5, 1, 2, 3, 4, 5)

# (sr, hop, fmin, n_bins, bins_per_octave, harmonics, output, shape keywords): the usual grid (early
# halvings for the low harmonics, none for the high ones), odd hops from the start (333) or after one
# octave (6), halvings before the highest octave of every harmonic (44100), a low rate (8000),
# non-integer and unordered harmonics, 36 bins per octave, a non-default tuning, filter_scale and gamma.
CASES = [
    (22050.0, 512, 0.0, 72, 12, DEFAULT_HARMONICS, "magnitude", {}),
    (22050.0, 512, 0.0, 72, 12, DEFAULT_HARMONICS, "complex", {}),
    (22050.0, 333, 0.0, 72, 36, (1, 1.5, 0.5, 2), "complex", {}),
    (44100.0, 512, 0.0, 60, 12, (0.5, 1, 3), "magnitude", {"tuning": -0.3}),
    (8000.0, 256, 55.0, 36, 12, (2, 1, 1.5), "complex", {"filter_scale": 0.8, "gamma": None}),
    (22050.0, 6, 100.0, 24, 12, (0.5, 2.5), "magnitude", {"gamma": 3.0}),
    (22050.0, 512, 0.0, 216, 36, DEFAULT_HARMONICS, "magnitude", {}),
]
LENGTHS = ["short", "below_hop", 1, 0]


def signal(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 22050.0
    tones = sum(np.sin(2 * np.pi * f * t) for f in (55.0, 261.63, 1234.5))
    return (0.3 * tones + 0.1 * rng.standard_normal(n)).astype(np.float32)


def length_of(length, hop):
    if length == "short":
        return 22050 + 17  # a second and a bit: every octave of every case has several frames
    if length == "below_hop":
        return hop - 1
    return length


def separate_transforms(y, sr, hop, fmin, n_bins, bpo, harmonics, output, shape):
    """The single transform of every harmonic, fmin resolved to C1 first."""
    compute = _zentrova.cqt_complex if output == "complex" else _zentrova.cqt_magnitude
    base = fmin if fmin > 0 else C1
    return [compute(y, sr, hop, base * h, n_bins, bpo, **shape) for h in harmonics]


def stacked(transforms):
    frames = min(t.shape[1] for t in transforms)
    return np.stack([t[:, :frames] for t in transforms])


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("case", CASES, ids=str)
def test_every_harmonic_is_the_single_transform_of_its_fmin(vector_path, case, length):
    sr, hop, fmin, n_bins, bpo, harmonics, output, shape = case
    y = signal(length_of(length, hop))
    got = _zentrova.hcqt(y, sr, hop, fmin, n_bins, bpo, harmonics, output, **shape)
    assert_same_bits(got, stacked(separate_transforms(y, sr, hop, fmin, n_bins, bpo, harmonics, output, shape)))


@pytest.mark.parametrize("output", ["magnitude", "complex"])
def test_a_short_signal_keeps_the_fewest_frames_any_harmonic_has(output):
    # 511 samples at hop 512: one frame at the input's rate, two once halved, so the harmonics whose
    # octaves all lie below the first halving count two frames and the others one.
    sr, hop, n_bins, bpo = 22050.0, 512, 72, 12
    y = signal(hop - 1)
    separate = separate_transforms(y, sr, hop, 0.0, n_bins, bpo, DEFAULT_HARMONICS, output, {})
    counts = [t.shape[1] for t in separate]
    assert len(set(counts)) > 1
    got = _zentrova.hcqt(y, sr, hop, 0.0, n_bins, bpo, DEFAULT_HARMONICS, output)
    assert got.shape == (len(DEFAULT_HARMONICS), n_bins, min(counts))
    for rows, single in zip(got, separate, strict=True):
        assert_same_bits(rows, single[:, : min(counts)])


@pytest.mark.parametrize("case", [CASES[0], CASES[2], CASES[5], CASES[6]], ids=str)
def test_octaves_meeting_at_one_rate_with_one_bank_size_share_their_frames(case):
    # Expected from each harmonic's own schedule: an octave at rate sr / 2**level, with its hop and bank
    # size, joins every other octave of that level, hop and size in one step of frames.
    sr, hop, fmin, n_bins, bpo, harmonics = case[:6]
    expected = {}
    for i, h in enumerate(harmonics):
        schedule = zt.cqt_schedule(0, sr, hop, (fmin if fmin > 0 else C1) * h, n_bins, bpo)
        for (bin_lo, _), octave_sr, octave_hop, n_fft in zip(
                schedule["octaves"], schedule["octave_srs"], schedule["octave_hops"], schedule["n_ffts"], strict=True):
            level = round(math.log2(sr / octave_sr))
            expected.setdefault((level, octave_hop, n_fft), []).append(i * n_bins + bin_lo)
    steps = zt.octave_steps(sr, hop, fmin, n_bins, bpo, harmonics)
    assert {(level, step_hop, n_fft): rows for level, step_hop, n_fft, rows in steps} == expected
    assert len(steps) == len(expected)
    assert [step[0] for step in steps] == sorted(step[0] for step in steps)  # each level halved once


def block_sizes(pattern, n, hop):
    """Block sizes adding up to n (some of them empty)."""
    if pattern == "one_block":
        return [n]
    if pattern == "ones":
        return [1] * n
    rng = np.random.default_rng(n + hop)
    sizes, total = [], 0
    while total < n:
        size = min(int(rng.integers(0, 3 * hop + 40)), n - total)
        sizes.append(size)
        total += size
    return sizes + [0]


# (case, pattern, hops): signals of the stream's latency and a few hops more (frames before the end,
# and frames only the end completes), pushed a sample at a time, in one block, or in irregular blocks
# (empty ones among them).
STREAM_CASES = [
    (CASES[0], "ones", 3),
    (CASES[1], "one_block", 20),
    (CASES[2], "irregular", 9),
    (CASES[3], "irregular", 4),
    (CASES[4], "ones", 5),
    (CASES[5], "ones", 40),
    (CASES[6], "irregular", 2),
]


@pytest.mark.parametrize(("case", "pattern", "hops"), STREAM_CASES, ids=str)
def test_a_stream_returns_the_whole_signals_bits(case, pattern, hops):
    sr, hop, fmin, n_bins, bpo, harmonics, output, shape = case
    stream = _zentrova.HcqtStream(sr, hop, fmin, n_bins, bpo, harmonics, output, **shape)
    y = signal(stream.latency + hops * hop + 1, seed=1)
    pieces, at, returned = [], 0, 0
    for size in block_sizes(pattern, y.size, hop):
        piece = stream.push(y[at : at + size])
        at += size
        returned += piece.shape[2]
        assert piece.shape[:2] == (len(harmonics), n_bins)
        assert stream.frames_returned == returned
        pieces.append(piece)
    assert returned >= hops
    pieces.append(stream.finish())
    whole = _zentrova.hcqt(y, sr, hop, fmin, n_bins, bpo, harmonics, output, **shape)
    assert_same_bits(np.concatenate(pieces, axis=2), whole)


def test_a_stream_stopped_midway_refuses_to_go_on():
    stream = _zentrova.HcqtStream(22050.0, 512, 0.0, 72, 12, DEFAULT_HARMONICS, "complex")
    y = signal(2 * stream.latency)
    stream.push(y[: stream.latency])
    zt.set_stream_step_hook(stream, lambda step: "bad_alloc" if step == 9 else None)  # among the steps' frames
    with pytest.raises(MemoryError):
        stream.push(y[stream.latency :])
    zt.set_stream_step_hook(stream, None)
    for again in (lambda: stream.push(y[:10]), stream.finish):
        with pytest.raises(RuntimeError, match="stopped in the middle of an earlier push or finish"):
            again()


@pytest.mark.parametrize(
    "args",
    [
        (22050.0, 0, 0.0, 72, 12, (1, 2)),
        (22050.0, 512, math.inf, 72, 12, (1, 2)),
        (math.nan, 512, 0.0, 72, 12, (1, 2)),
        (22050.0, 512, 0.0, 72, 12, (1, 2, 3, 4, 5, 6)),
        (22050.0, 512, 0.0, 72, 12, (2, 2)),
    ],
    ids=str,
)
def test_a_streams_parameters_are_checked_as_hcqt_checks_them(args):
    with pytest.raises(ValueError) as by_function:
        _zentrova.hcqt(np.zeros(0, np.float32), *args, "magnitude")
    with pytest.raises(ValueError) as by_stream:
        _zentrova.HcqtStream(*args, "magnitude")
    assert str(by_stream.value) == str(by_function.value)
    with pytest.raises(ValueError, match="output must be 'complex' or 'magnitude', got 'phase'"):
        _zentrova.hcqt(np.zeros(0, np.float32), *args[:-1], (1, 2), "phase")


@pytest.mark.threads
def test_two_threads_give_one_threads_bits():
    # 1200 frames at every rate the hop allows, for the whole signal and for the stream's one push past its
    # latency: enough for the frame work and the halvings to be shared.
    params = (22050.0, 64, 0.0, 48, 12, (1, 2, 3), "complex")
    stream = _zentrova.HcqtStream(*params, threads=2)
    y = signal(stream.latency + 1200 * 64, seed=2)
    one = _zentrova.hcqt(y, *params, threads=1)
    assert_same_bits(_zentrova.hcqt(y, *params, threads=2), one)
    assert_same_bits(np.concatenate([stream.push(y), stream.finish()], axis=2), one)


def test_a_long_signal_runs_in_segments_with_the_level_by_level_bits_of_every_harmonic():
    sr, hop, n_bins, bpo, harmonics = 22050.0, 512, 48, 12, (0.5, 1, 3)
    y = signal(2**21 + 5, seed=4)
    expected = stacked([zt.level_by_level_cqt(y, sr, hop, C1 * h, n_bins, bpo, False, 1)[0] for h in harmonics])
    for threads in (1, 2):
        assert zt.harmonics_run_in_segments(y.size, sr, hop, C1, n_bins, bpo, harmonics, threads)
        assert_same_bits(_zentrova.hcqt(y, sr, hop, C1, n_bins, bpo, harmonics, "complex", threads=threads),
                         expected)


@pytest.mark.parametrize(
    ("harmonics", "message"),
    [
        ((), "harmonics must hold at least one harmonic"),
        ((1, 2, 1), "got 1.0 more than once"),
        ((0.5, 0.5), "got 0.5 more than once"),
        ((1, 0), "finite numbers above 0, got 0.0"),
        ((-1,), "finite numbers above 0, got -1.0"),
        ((1, math.nan), "finite numbers above 0, got nan"),
        ((math.inf,), "finite numbers above 0, got inf"),
    ],
    ids=str,
)
def test_a_bad_harmonic_list_is_refused(harmonics, message):
    y = signal(1000)
    with pytest.raises(ValueError, match=message):
        _zentrova.hcqt(y, 22050.0, 512, 0.0, 72, 12, harmonics, "magnitude")
    with pytest.raises(ValueError, match=message):
        _zentrova.HcqtStream(22050.0, 512, 0.0, 72, 12, harmonics, "magnitude")


def test_more_rows_than_an_array_dimension_holds_are_refused():
    with pytest.raises(ValueError, match=r"len\(harmonics\) \* n_bins must be at most 2147483647, got 3 \* 1073741824"):
        _zentrova.hcqt(np.zeros(1, np.float32), 22050.0, 512, 0.0, 2**30, 2**30, (1, 1.5, 2), "complex")


@pytest.mark.parametrize(("harmonics", "refused"), [((1, 2, 6), "6.0"), ((5.5, 0.5), "5.5")])
def test_a_harmonic_past_the_nyquist_frequency_is_named(harmonics, refused):
    # Six octaves from C1 at 22050 Hz: harmonic 5 stays below 11025 Hz, 5.5 and 6 do not.
    y = signal(1000)
    pattern = rf"^harmonic {refused}: sr=22050\.0 Hz carries frequencies up to 11025\.0 Hz"
    with pytest.raises(ValueError, match=pattern):
        _zentrova.hcqt(y, 22050.0, 512, 0.0, 72, 12, harmonics, "complex")
    with pytest.raises(ValueError, match=pattern):
        _zentrova.HcqtStream(22050.0, 512, 0.0, 72, 12, harmonics, "complex")
    assert _zentrova.hcqt(y, 22050.0, 512, 0.0, 72, 12, (1, 2, 5), "complex").shape[:2] == (3, 72)
