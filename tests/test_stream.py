"""Streams of _zentrova: whatever the blocks, everything a stream returns,
side by side, is bit for bit the whole-signal transform of what was pushed;
failures midway leave a stream that says so; one stream refuses a second
thread, many streams run at once."""

import json
import re
import subprocess
import threading

import numpy as np
import pytest

import _zentrova
from child_process import interrupt_once_started, preload_env, python_command
from conftest import assert_same_bits, import_testing_module, preload_library, skip_under_sanitizer

zt = import_testing_module()

# (sr, hop, fmin, n_bins, bins_per_octave, output): the default, halvings
# before the highest octave (44100, 16000, 48000), odd hops from the start
# (333, 101) or after two octaves (6: three octaves on one rate), 24 and 36
# bins per octave, high fmins.
CQT_PARAMS = [
    (22050.0, 512, 0.0, 84, 12, "complex"),
    (44100.0, 512, 0.0, 84, 12, "magnitude"),
    (22050.0, 333, 0.0, 84, 12, "complex"),
    (16000.0, 256, 0.0, 72, 24, "complex"),
    (48000.0, 1024, 440.0, 48, 24, "magnitude"),
    (8000.0, 101, 0.0, 36, 12, "magnitude"),
    (22050.0, 512, 1000.0, 60, 36, "complex"),
    (11025.0, 6, 27.5, 36, 12, "complex"),
]
LENGTHS = ["long", 0, 1, "below_hop"]


def whole_transform(y, sr, hop, fmin, n_bins, bpo, output):
    compute = _zentrova.cqt_complex if output == "complex" else _zentrova.cqt_magnitude
    return compute(y, sr, hop, fmin, n_bins, bpo)


def make_signal(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 22050.0
    tones = sum(np.sin(2 * np.pi * f * t) for f in (55.0, 261.63, 1234.5))
    return (0.3 * tones + 0.1 * rng.standard_normal(n)).astype(np.float32)


def window_spans(sr, hop, fmin, n_bins, bpo):
    """Each octave's frame window, in input samples."""
    schedule = zt.cqt_schedule(0, sr, hop, fmin, n_bins, bpo)
    return [round(sr / octave_sr) * n_fft for octave_sr, n_fft in zip(schedule["octave_srs"], schedule["n_ffts"],
                                                                      strict=True)]


def block_sizes(pattern, n, params):
    """Block sizes adding up to n (some blocks may be empty)."""
    sr, hop, fmin, n_bins, bpo = params[:5]
    if pattern == "one_block":
        return [n]
    if pattern == "ones":
        return [1] * n
    if pattern == "hop":
        cycle = [hop]
    elif pattern == "random_with_zeros":
        rng = np.random.default_rng(n + hop)
        cycle = [int(k) for k in rng.integers(0, 3 * hop + 40, 64)] + [0, 0]
    else:  # one sample short of and one past every octave's window
        cycle = [span + d for span in window_spans(sr, hop, fmin, n_bins, bpo) for d in (-1, 1)]
    sizes, total = [], 0
    while total < n:
        size = min(cycle[len(sizes) % len(cycle)], n - total)
        sizes.append(size)
        total += size
    return sizes + [0]


def run_stream(stream, y, sizes, hop):
    """Pushes the blocks, checking the frame count and the latency bound after each; returns the pieces."""
    pieces, at, returned, worst_lag = [], 0, 0, None
    for size in sizes:
        piece = stream.push(y[at : at + size])
        at += size
        pieces.append(piece)
        returned += piece.shape[1]
        assert stream.frames_returned == returned
        if stream.frames_returned:
            lag = (at - 1) - (stream.frames_returned - 1) * hop
            assert lag <= stream.latency
            worst_lag = lag if worst_lag is None else max(worst_lag, lag)
    pieces.append(stream.finish())
    return pieces, worst_lag


def signal_length(length, stream, hop):
    if length == "long":
        return stream.latency + 5 * hop + 17  # frames before the end, and frames only the end completes
    if length == "below_hop":
        return hop - 1
    return length


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("pattern", ["one_block", "ones", "random_with_zeros", "hop", "straddling_windows"])
@pytest.mark.parametrize("params", CQT_PARAMS, ids=str)
def test_stream_gives_the_whole_transforms_bits(params, pattern, length):
    stream = _zentrova.CqtStream(*params)
    hop = params[1]
    y = make_signal(signal_length(length, stream, hop))
    pieces, worst_lag = run_stream(stream, y, block_sizes(pattern, y.size, params), hop)
    assert_same_bits(np.concatenate(pieces, axis=1), whole_transform(y, *params))
    assert all(piece.shape[0] == params[3] for piece in pieces)
    if pattern == "ones" and length == "long":
        # Every frame comes as soon as its latency allows, and the bound is reached.
        assert worst_lag == stream.latency


# A push of one hop completes one frame of each octave.  Octaves whose banks' rows read the same bins (the first
# two cases) are summed one octave per vector lane, as the whole signal sums its frames; the others' rows are
# summed side by side (as many rows as a vector has lanes, the shorter rows of a group and the lanes past the
# last row padded), their frames going through the transform two octaves at a time with AVX2.  The bits must
# be the whole signal's on every vector path.  A burst of sixteen samples at a
# tenth of the float32 limit overflows the lowest bins of a frame's spectrum and not those its rows read: a
# padded lane that read such a bin would turn a finite row into NaN.
@pytest.mark.parametrize("loud", [False, True], ids=["tones", "loud burst"])
@pytest.mark.parametrize("params", [CQT_PARAMS[0], CQT_PARAMS[4], CQT_PARAMS[6]], ids=str)
def test_pushes_of_one_hop_give_the_whole_transforms_bits_on_every_vector_path(vector_path, params, loud):
    stream = _zentrova.CqtStream(*params)
    hop = params[1]
    y = make_signal(stream.latency + 30 * hop)
    if loud:
        y[y.size // 2 : y.size // 2 + 16] = 3.4e37
    pieces, _ = run_stream(stream, y, block_sizes("hop", y.size, params), hop)
    assert_same_bits(np.concatenate(pieces, axis=1), whole_transform(y, *params))


# The same for a harmonic stream, whose octaves of several harmonics meet at one rate: a step of several banks
# has its rows summed side by side bank by bank, where a CQT's octaves of one layout are summed one per lane.
@pytest.mark.parametrize("output", ["complex", "magnitude"])
def test_harmonic_pushes_of_one_hop_give_the_whole_transforms_bits_on_every_vector_path(vector_path, output):
    params = (22050.0, 256, 0.0, 36, 12, [0.5, 1.0, 2.0, 3.0], output)
    stream = _zentrova.HcqtStream(*params)
    y = make_signal(stream.latency + 30 * 256, seed=4)
    pieces = [stream.push(y[at : at + 256]) for at in range(0, y.size, 256)] + [stream.finish()]
    assert_same_bits(np.concatenate(pieces, axis=2), _zentrova.hcqt(y, *params))


# (sr, hop, bins_per_octave, n_octaves, n_chroma, fmin)
CHROMA_PARAMS = [
    (22050.0, 512, 36, 7, 12, 0.0),
    (44100.0, 256, 24, 6, 12, 0.0),
    (16000.0, 333, 48, 5, 24, 0.0),
    (22050.0, 512, 14, 4, 12, 440.0),
]


@pytest.mark.parametrize("pattern", ["one_block", "random_with_zeros", "straddling_windows"])
@pytest.mark.parametrize("params", CHROMA_PARAMS, ids=str)
def test_chroma_stream_gives_chroma_cqts_bits(params, pattern):
    sr, hop, bpo, n_octaves, n_chroma, fmin = params
    stream = _zentrova.ChromaStream(*params)
    y = make_signal(stream.latency + 7 * hop + 5, seed=2)
    cqt_params = (sr, hop, fmin, bpo * n_octaves, bpo)
    pieces, _ = run_stream(stream, y, block_sizes(pattern, y.size, cqt_params), hop)
    assert all(piece.shape[0] == n_chroma for piece in pieces)
    assert_same_bits(np.concatenate(pieces, axis=1), _zentrova.chroma_cqt(y, *params))


def test_a_stream_of_silence_then_a_chord_lights_the_chord_tones():
    sr, hop = 22050, 512
    stream = _zentrova.ChromaStream(sr, hop, 36, 7, 12, 0.0)
    silence = 2 * stream.latency
    t = np.arange(2 * sr) / sr
    chord = sum(np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0)).astype(np.float32)  # C E G
    y = np.concatenate([np.zeros(silence, np.float32), chord])
    frames = np.concatenate([stream.push(block) for block in np.array_split(y, 37)] + [stream.finish()], axis=1)
    # A frame returned before the chord began saw nothing of it.
    assert not frames[:, : (silence - stream.latency) // hop].any()
    middle = frames[:, frames.shape[1] * 2 // 3]
    assert set(np.argsort(middle)[-3:]) == {0, 4, 7}


# --- errors ----------------------------------------------------------------------------------------------------------

STREAM_RESULT_ERROR = "stopped in the middle of an earlier push or finish"


def default_stream():
    return _zentrova.CqtStream(22050.0, 512, 0.0, 84, 12, "magnitude")


@pytest.mark.parametrize("after_finish", [lambda s: s.push(np.zeros(10, np.float32)), lambda s: s.finish()])
def test_a_finished_stream_takes_nothing_more(after_finish):
    stream = default_stream()
    stream.push(np.ones(5000, np.float32))
    stream.finish()
    with pytest.raises(RuntimeError, match="finished"):
        after_finish(stream)


@pytest.mark.parametrize(
    "args",
    [
        (float("nan"), 512, 0.0, 84, 12),
        (float("inf"), 512, 0.0, 84, 12),
        (22050.0, 512, float("inf"), 84, 12),
        (22050.0, 512, float("-inf"), 84, 12),
        (22050.0, 0, 0.0, 84, 12),
        (22050.0, 512, 0.0, 0, 12),
        (22050.0, 512, 5e-324, 84, 12),
    ],
)
def test_stream_parameters_are_checked_as_the_functions_check_them(args):
    with pytest.raises(ValueError) as by_function:
        _zentrova.cqt_magnitude(np.zeros(0, np.float32), *args)
    with pytest.raises(ValueError) as by_stream:
        _zentrova.CqtStream(*args, "magnitude")
    assert str(by_stream.value) == str(by_function.value)


@pytest.mark.parametrize(
    "args",
    [(22050.0, 512, 12, 7, 24, 0.0), (22050.0, 512, 36, 0, 12, 0.0), (float("nan"), 512, 36, 7, 12, 0.0)],
)
def test_chroma_stream_parameters_are_checked_as_chroma_cqt_checks_them(args):
    with pytest.raises(ValueError) as by_function:
        _zentrova.chroma_cqt(np.zeros(0, np.float32), *args)
    with pytest.raises(ValueError) as by_stream:
        _zentrova.ChromaStream(*args)
    assert str(by_stream.value) == str(by_function.value)


def test_output_must_be_complex_or_magnitude():
    with pytest.raises(ValueError, match="output must be 'complex' or 'magnitude', got 'phase'"):
        _zentrova.CqtStream(22050.0, 512, 0.0, 84, 12, "phase")


class SampleArray(np.ndarray):
    """A subclass of NumPy's array, which a push converts to a plain one."""


def unaligned(block):
    """The block's values in float32 one byte past an aligned address."""
    raw = np.zeros(block.nbytes + 1, np.uint8)[1:].view(np.float32)
    raw[:] = block
    return raw


# A push reads a C-ordered, aligned, native float32 array where it is, and converts anything else first: every
# form of the same samples gives the same frames.  Byte-swapped samples read in place would be other numbers.
# push_in_place takes the forms marked True (one-dimensional and read in place) and no other.
BLOCK_FORMS = {
    "float32": (lambda b: b, True),
    "float32 column": (lambda b: b.reshape(-1, 1), False),  # push reads it in place too: any shape is one signal
    "strided view": (lambda b: np.repeat(b, 2)[::2], False),
    "big-endian": (lambda b: b.astype(">f4"), False),
    "float64": (lambda b: b.astype(np.float64), False),
    "subclass": (lambda b: b.view(SampleArray), False),
    "unaligned": (unaligned, False),
    "list": (lambda b: b.tolist(), False),
}
MODULE_STREAMS = {
    "cqt": lambda: _zentrova.CqtStream(22050.0, 512, 0.0, 84, 12, "magnitude"),
    "hcqt": lambda: _zentrova.HcqtStream(22050.0, 512, 0.0, 36, 12, [1.0, 2.0], "complex"),
    "chroma": lambda: _zentrova.ChromaStream(22050.0, 512, 24, 6, 12, 0.0),
}


def pushed_in_blocks(stream, y, push):
    pieces = [push(stream, y[at : at + 512]) for at in range(0, y.size, 512)]
    pieces.append(stream.finish())
    return np.concatenate(pieces, axis=-1)


@pytest.mark.parametrize(("form", "in_place"), BLOCK_FORMS.values(), ids=BLOCK_FORMS.keys())
def test_every_form_of_a_block_gives_the_same_frames(form, in_place):
    stream = default_stream()
    y = make_signal(stream.latency + 3 * 512 + 100)
    frames = pushed_in_blocks(stream, y, lambda s, b: s.push(form(b)))
    assert_same_bits(frames, whole_transform(y, 22050.0, 512, 0.0, 84, 12, "magnitude"))


@pytest.mark.parametrize("make_stream", MODULE_STREAMS.values(), ids=MODULE_STREAMS.keys())
@pytest.mark.parametrize(("form", "in_place"), BLOCK_FORMS.values(), ids=BLOCK_FORMS.keys())
def test_push_in_place_takes_mono_float32_arrays_alone_and_gives_pushs_frames(make_stream, form, in_place):
    def push_in_place_or_push(stream, block):
        frames = stream.push_in_place(form(block))
        assert (frames is not None) == in_place
        return stream.push(form(block)) if frames is None else frames

    y = make_signal(make_stream().latency + 3 * 512 + 100)
    assert_same_bits(pushed_in_blocks(make_stream(), y, push_in_place_or_push),
                     pushed_in_blocks(make_stream(), y, lambda s, b: s.push(b)))


@pytest.mark.parametrize("block", [np.array(["a", "b"]), [object()], "text"])
def test_blocks_that_are_not_numbers_are_refused(block):
    stream = default_stream()
    with pytest.raises(TypeError):
        stream.push(block)
    assert stream.push(np.zeros(3, np.float32)).shape == (84, 0)  # and the stream goes on


# --- failures midway -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("fault", "error"),
    [("bad_alloc", MemoryError), ("system_error", RuntimeError), ("interrupted", KeyboardInterrupt),
     (KeyboardInterrupt, KeyboardInterrupt)],
)
@pytest.mark.parametrize("fail_at", [0, 3, 9])  # steps: seven halvings, then the octaves' frames
@pytest.mark.parametrize("call", ["push", "finish"])
def test_a_push_or_finish_stopped_midway_leaves_a_stream_that_refuses_to_go_on(fault, error, fail_at, call):
    stream = _zentrova.CqtStream(44100.0, 512, 0.0, 84, 12, "complex")
    y = make_signal(3 * stream.latency)
    first = stream.push(y[: stream.latency])

    def hook(step):
        if step == fail_at:
            if isinstance(fault, str):
                return fault
            raise fault
        return None

    zt.set_stream_step_hook(stream, hook)
    with pytest.raises(error):
        stream.push(y[stream.latency :]) if call == "push" else stream.finish()
    zt.set_stream_step_hook(stream, None)
    for again in (lambda: stream.push(y[:10]), stream.finish):
        with pytest.raises(RuntimeError, match=STREAM_RESULT_ERROR):
            again()
    assert stream.frames_returned >= first.shape[1]


def test_a_chroma_stream_stopped_midway_refuses_to_go_on():
    stream = _zentrova.ChromaStream(22050.0, 512, 36, 7, 12, 0.0)
    zt.set_stream_step_hook(stream, lambda step: "bad_alloc" if step == 2 else None)
    with pytest.raises(MemoryError):
        stream.push(make_signal(50_000))
    with pytest.raises(RuntimeError, match=STREAM_RESULT_ERROR):
        stream.finish()


# --- threads ---------------------------------------------------------------------------------------------------------

@pytest.mark.threads
def test_a_second_thread_pushing_into_a_busy_stream_is_refused_and_the_first_push_is_unharmed():
    params = (22050.0, 512, 0.0, 84, 12, "complex")
    stream = _zentrova.CqtStream(*params)
    y = make_signal(60_000, seed=4)
    refused, seen = [], []

    def push_from_another_thread():
        seen.append(stream.frames_returned)  # reading the count is allowed
        try:
            stream.push(y[:100])
        except RuntimeError as error:
            refused.append(str(error))

    def hook(step):
        if step == 0:  # the first push is under way, its lock released
            other = threading.Thread(target=push_from_another_thread)
            other.start()
            other.join()
        return None

    zt.set_stream_step_hook(stream, hook)
    first = stream.push(y[:40_000])
    zt.set_stream_step_hook(stream, None)
    assert len(refused) == 1 and "another thread" in refused[0]
    assert seen == [0]
    pieces = [first, stream.push(y[40_000:]), stream.finish()]
    assert_same_bits(np.concatenate(pieces, axis=1), whole_transform(y, *params))


@pytest.mark.threads
def test_two_threads_hammering_one_stream_never_corrupt_it():
    stream = _zentrova.CqtStream(22050.0, 256, 110.0, 48, 12, "magnitude")
    block = make_signal(3000, seed=5)
    counts, refusals = [], []

    def hammer():
        for _ in range(60):
            try:
                counts.append(stream.push(block).shape[1])
            except RuntimeError as error:
                refusals.append(str(error))

    threads = [threading.Thread(target=hammer) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(counts) + len(refusals) == 120
    assert all("another thread" in message for message in refusals)
    assert stream.frames_returned == sum(counts)
    tail = stream.finish()
    whole = _zentrova.cqt_magnitude(np.tile(block, len(counts)), 22050.0, 256, 110.0, 48, 12)
    assert sum(counts) + tail.shape[1] == whole.shape[1]
    assert_same_bits(tail, whole[:, sum(counts) :])


@pytest.mark.threads
def test_many_streams_at_once_each_give_their_whole_transform():
    params = [(22050.0, 512, 0.0, 84, 12, "complex"), (44100.0, 333, 55.0, 72, 24, "magnitude"),
              (16000.0, 256, 0.0, 72, 24, "complex"), (22050.0, 1024, 0.0, 252, 36, "magnitude")]
    signals = [make_signal(90_000 + 1000 * i, seed=i) for i in range(len(params))]
    results = [None] * len(params)

    def run(i):
        stream = _zentrova.CqtStream(*params[i])
        sizes = block_sizes("random_with_zeros", signals[i].size, params[i])
        results[i] = np.concatenate(run_stream(stream, signals[i], sizes, params[i][1])[0], axis=1)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(params))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for i, p in enumerate(params):
        assert_same_bits(results[i], whole_transform(signals[i], *p))


# --- the package's streams -------------------------------------------------------------------------------------------

zentrova = pytest.importorskip("zentrova")  # the package, on top of the module


@pytest.mark.parametrize(
    ("make_stream", "one_shot"),
    [
        (lambda: zentrova.CqtStream(22050), lambda y: zentrova.cqt_magnitude(y, 22050)),
        (lambda: zentrova.CqtStream(44100, hop_length=333, fmin=110.0, n_bins=48, bins_per_octave=24,
                                    output="complex"),
         lambda y: zentrova.cqt(y, 44100, hop_length=333, fmin=110.0, n_bins=48, bins_per_octave=24)),
        (lambda: zentrova.ChromaStream(22050), lambda y: zentrova.chroma(y, 22050)),
        (lambda: zentrova.ChromaStream(16000, hop_length=256, bins_per_octave=24, n_octaves=6, n_chroma=12,
                                       fmin=65.0),
         lambda y: zentrova.chroma(y, 16000, hop_length=256, bins_per_octave=24, n_octaves=6, n_chroma=12, fmin=65.0)),
    ],
)
def test_package_streams_give_the_one_shot_functions_bits(make_stream, one_shot):
    stream = make_stream()
    y = make_signal(stream.latency * 2 + 999, seed=7).astype(np.float64)  # any real dtype, read as float32
    pieces = [stream.push(block) for block in np.array_split(y, 13)] + [stream.finish()]
    assert_same_bits(np.concatenate(pieces, axis=1), one_shot(y))
    assert stream.frames_returned == sum(piece.shape[1] for piece in pieces)


@pytest.mark.parametrize(
    ("block", "error"),
    [(np.zeros(4, np.complex64), TypeError), (np.array(["1"]), TypeError), (None, TypeError),
     (np.zeros((2, 3), np.float32), ValueError), (np.float32(1.0), ValueError)],
)
def test_package_streams_refuse_blocks_that_are_not_mono_real_samples(block, error):
    stream = zentrova.CqtStream(22050)
    with pytest.raises(error):
        stream.push(block)
    assert stream.push([0.0, 1.0]).shape == (84, 0)


@pytest.mark.parametrize(
    ("make_stream", "named"),
    [
        (lambda: zentrova.CqtStream(22050, hop_length=0), "hop_length"),
        (lambda: zentrova.CqtStream(22050, output="phase"), "output"),
        (lambda: zentrova.CqtStream(float("nan")), "sr"),
        (lambda: zentrova.CqtStream(22050, fmin=float("inf")), "fmin"),
        (lambda: zentrova.ChromaStream(22050, n_chroma=0), "n_chroma"),
        (lambda: zentrova.ChromaStream(22050, bins_per_octave=6), "bins_per_octave"),
    ],
)
def test_package_streams_name_a_parameter_out_of_range(make_stream, named):
    with pytest.raises(ValueError, match=named):
        make_stream()


MONO_FORMS = {name: form for name, (form, _) in BLOCK_FORMS.items() if name != "float32 column"}


@pytest.mark.parametrize("form", MONO_FORMS.values(), ids=MONO_FORMS.keys())
def test_package_streams_give_the_same_frames_for_every_form_of_a_mono_block(form):
    stream = zentrova.CqtStream(22050)
    y = make_signal(stream.latency + 3 * 512 + 100)
    assert_same_bits(pushed_in_blocks(stream, y, lambda s, b: s.push(form(b))), zentrova.cqt_magnitude(y, 22050))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_package_streams_refuse_non_finite_samples_counting_from_the_start_and_go_on(bad):
    y = make_signal(30000, seed=3)
    stream = zentrova.ChromaStream(22050)
    first = stream.push(y[:20000])
    damaged = y[20000:].copy()
    damaged[[345, 400]] = bad
    where = re.escape(f"2 non-finite samples (NaN or infinity), the first at sample 20345 ({20345 / 22050:.6g} s)")
    with pytest.raises(ValueError, match=rf"^block holds {where}$"):
        stream.push(damaged)
    # The refused block was not taken: the stream goes on as if it had never been offered.
    rest = [stream.push(y[20000:]), stream.finish()]
    assert_same_bits(np.concatenate([first, *rest], axis=1), zentrova.chroma(y, 22050))


def test_package_stream_push_after_finish_is_an_error():
    stream = zentrova.ChromaStream(22050)
    stream.push(np.zeros(100))
    stream.finish()
    with pytest.raises(RuntimeError, match="finished"):
        stream.push(np.zeros(100))


INTERRUPTED_PUSH = """
import json
import numpy as np
import _zentrova, _zentrova_testing as zt

# One octave of long filters at hop 2, on the signal halved once: about 16000 frames of 32768-point transforms.
# "started" is said once the halving is done: the call is then under way, with all its frames to come.
stream = _zentrova.CqtStream(22050.0, 2, 13.75, 24, 24, "magnitude")
y = np.random.default_rng(0).standard_normal(1 << 16).astype(np.float32)
zt.set_stream_step_hook(stream, lambda step: print("started", flush=True) if step == 0 else None)
try:
    stream.push(y)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
try:
    stream.push(y[:10])
    after = "accepted"
except RuntimeError as error:
    after = str(error)
print(json.dumps({"outcome": outcome, "after": after}))
"""


# Cheap parameter sets (few bins, long hops): the pushes stand for ten minutes of audio.
@pytest.mark.parametrize("make_stream", [lambda: _zentrova.CqtStream(8000.0, 1024, 0.0, 48, 12, "complex"),
                                         lambda: _zentrova.ChromaStream(8000.0, 999, 12, 5, 12, 0.0)])
@pytest.mark.parametrize("block", [1000, 65536, 3 * 2**19 + 7])
def test_a_streams_memory_does_not_grow_with_the_input(make_stream, block):
    stream = make_stream()
    y = make_signal(block)

    def push_samples(n):
        for _ in range(-(-n // block)):
            stream.push(y)
        return zt.stream_held_capacity(stream)

    after_a_minute = push_samples(60 * 8000)
    assert push_samples(600 * 8000) <= after_a_minute
    # The samples kept cover the windows still to come, and a chunk of a large block.
    assert after_a_minute <= 4 * (stream.latency + 2**19)


INTERRUPTED_FINISH = """
import json
import numpy as np
import _zentrova, _zentrova_testing as zt

# Hop 2 and filters of 32768 samples of the signal halved once: finishing computes a latency's worth of frames,
# some 16000 transforms.  "started" is said once the halving is done: the call is then under way, with all its
# frames to come, and the signal comes during them however fast the machine.
stream = _zentrova.CqtStream(22050.0, 2, 13.75, 24, 24, "magnitude")
stream.push(np.random.default_rng(0).standard_normal(stream.latency).astype(np.float32))
zt.set_stream_step_hook(stream, lambda step: print("started", flush=True) if step == 0 else None)
try:
    stream.finish()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
try:
    stream.finish()
    after = "accepted"
except RuntimeError as error:
    after = str(error)
print(json.dumps({"outcome": outcome, "after": after}))
"""


@pytest.mark.parametrize("script", [INTERRUPTED_PUSH, INTERRUPTED_FINISH], ids=["push", "finish"])
def test_ctrl_c_stops_a_long_push_or_finish_and_leaves_the_stream_failed(script):
    returncode, out, err, _ = interrupt_once_started(script, after=0.0, timeout=120)
    assert returncode == 0, err
    report = json.loads(out)
    assert report["outcome"] == "KeyboardInterrupt"
    assert STREAM_RESULT_ERROR in report["after"]


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_a_streams_thread_count_leaves_its_bits_alone(threads):
    params = (22050.0, 64, 0.0, 84, 12, "complex")
    y = make_signal(64 * 5000)
    stream = _zentrova.CqtStream(*params, threads=threads)
    got = np.concatenate([stream.push(y[:100_000]), stream.push(y[100_000:]), stream.finish()], axis=1)
    assert_same_bits(got, whole_transform(y, *params))
    chroma = _zentrova.ChromaStream(22050.0, 64, 36, 7, 12, 0.0, threads=threads)
    got = np.concatenate([chroma.push(y), chroma.finish()], axis=1)
    assert_same_bits(got, _zentrova.chroma_cqt(y, 22050.0, 64, 36, 7, 12, 0.0))


# A preloaded allocator counting every allocation of the process, read by the test-only module around each push.
COUNTING_ALLOCATOR = r"""
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

atomic_long zentrova_allocation_count;

static void count(void) { atomic_fetch_add_explicit(&zentrova_allocation_count, 1, memory_order_relaxed); }

void* malloc(size_t size) { count(); return __libc_malloc(size); }
void* calloc(size_t n, size_t size) { count(); return __libc_calloc(n, size); }
void* realloc(void* block, size_t size) { count(); return __libc_realloc(block, size); }
void* memalign(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { count(); return __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;
}
"""

STEADY_PUSHES = r"""
import sys
import numpy as np
import _zentrova, _zentrova_testing as zt

threads = int(sys.argv[1])
streams = [_zentrova.CqtStream(22050.0, 512, 0.0, 84, 12, "complex", threads=threads),
           _zentrova.CqtStream(44100.0, 256, 0.0, 72, 24, "magnitude", threads=threads),
           _zentrova.ChromaStream(22050.0, 512, 36, 7, 12, 0.0, threads=threads)]
samples = np.random.default_rng(3).standard_normal(22050 * 20).astype(np.float32)
half = samples.size // 2
for stream in streams:
    zt.count_push_allocations(stream, samples[:half], 512)  # until every stage holds what it keeps
    print(sum(zt.count_push_allocations(stream, samples[half:], 512)))
"""


@pytest.fixture(scope="module")
def counting_allocator(tmp_path_factory):
    return preload_library(COUNTING_ALLOCATOR, tmp_path_factory, "counting_allocator")


@skip_under_sanitizer("a sanitizer's own allocator comes before the counting one")
@pytest.mark.parametrize("threads", [1, 2])
def test_pushes_of_512_samples_allocate_nothing_once_the_stream_is_under_way(counting_allocator, threads):
    done = subprocess.run(python_command(STEADY_PUSHES, threads), env=preload_env(counting_allocator),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0", "0"]
