"""The Python package zentrova: parameter names and defaults, argument checks,
the channel convention, the frequency and time axes, reading audio files, and
the examples of the README and of the user guide."""

import inspect
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import _zentrova
import zentrova
from conftest import SR, assert_same_bits, chord, engine_stand_in, python_blocks
from zentrova._parameters import THREADS
from zentrova._parameters import TRANSFORMS as TABLE


@pytest.fixture
def rng():
    return np.random.default_rng(20260)


def tone_stack(rng, shape):
    """Independent random-phase tones plus noise, so that every channel differs."""
    t = np.arange(shape[-1]) / SR
    phases = rng.uniform(0, 2 * np.pi, shape[:-1] + (1,))
    freqs = rng.uniform(100, 2000, shape[:-1] + (1,))
    return (np.sin(2 * np.pi * freqs * t + phases) + 0.1 * rng.standard_normal(shape)).astype(np.float32)


# (friendly function, its keyword arguments, the raw call with the same meaning)
TRANSFORMS = {
    "cqt": (zentrova.cqt, {}, lambda y: _zentrova.cqt_complex(y, SR, 512, 0.0, 84, 12)),
    "cqt_magnitude": (zentrova.cqt_magnitude, {}, lambda y: _zentrova.cqt_magnitude(y, SR, 512, 0.0, 84, 12)),
    "chroma": (zentrova.chroma, {}, lambda y: _zentrova.chroma_cqt(y, SR, 512, 36, 7, 12, 0.0)),
    "cqt_custom": (
        zentrova.cqt,
        dict(hop_length=300, fmin=55.0, n_bins=48, bins_per_octave=24),
        lambda y: _zentrova.cqt_complex(y, SR, 300, 55.0, 48, 24),
    ),
    "cqt_magnitude_custom": (
        zentrova.cqt_magnitude,
        dict(hop_length=257, fmin=100.0, n_bins=30, bins_per_octave=10),
        lambda y: _zentrova.cqt_magnitude(y, SR, 257, 100.0, 30, 10),
    ),
    "chroma_custom": (
        zentrova.chroma,
        dict(hop_length=256, bins_per_octave=48, n_octaves=5, n_chroma=24, fmin=65.0),
        lambda y: _zentrova.chroma_cqt(y, SR, 256, 48, 5, 24, 65.0),
    ),
}


@pytest.fixture(params=list(TRANSFORMS), ids=list(TRANSFORMS))
def transform(request):
    return TRANSFORMS[request.param]


class TestResults:
    @pytest.mark.parametrize(
        ("function", "kwargs", "shape", "dtype"),
        [
            (zentrova.cqt, {}, (84, 44), np.complex64),
            (zentrova.cqt_magnitude, {}, (84, 44), np.float32),
            (zentrova.chroma, {}, (12, 44), np.float32),
            (zentrova.cqt, dict(hop_length=501, n_bins=40, bins_per_octave=24), (40, 45), np.complex64),
            (zentrova.chroma, dict(hop_length=1001, n_chroma=24, bins_per_octave=48, n_octaves=3), (24, 23),
             np.float32),
        ],
    )
    def test_shape_and_dtype_of_a_signal(self, function, kwargs, shape, dtype):
        result = function(np.zeros(SR, np.float32), SR, **kwargs)
        assert result.shape == shape
        assert result.dtype == dtype
        assert result.flags.c_contiguous

    def test_equal_to_the_raw_call_with_the_same_meaning(self, transform, rng):
        function, kwargs, raw = transform
        y = tone_stack(rng, (SR,))
        np.testing.assert_array_equal(function(y, SR, **kwargs), raw(y))

    def test_chroma_has_the_frames_of_its_transform(self, rng):
        y = tone_stack(rng, (3 * SR + 77,))
        chromagram = zentrova.chroma(y, SR, hop_length=1024, bins_per_octave=24, n_octaves=6)
        magnitudes = zentrova.cqt_magnitude(y, SR, hop_length=1024, n_bins=144, bins_per_octave=24)
        assert chromagram.shape == (12, magnitudes.shape[1])

    def test_fmin_none_is_the_default_c1(self, rng):
        y = tone_stack(rng, (SR // 2,))
        default = zentrova.cqt(y, SR, fmin=None)
        np.testing.assert_array_equal(default, _zentrova.cqt_complex(y, SR, 512, 0.0, 84, 12))
        np.testing.assert_array_equal(default, zentrova.cqt(y, SR, fmin=zentrova.DEFAULT_FMIN))
        np.testing.assert_array_equal(zentrova.chroma(y, SR), zentrova.chroma(y, SR, fmin=zentrova.DEFAULT_FMIN))
        assert zentrova.DEFAULT_FMIN == pytest.approx(440 * 2 ** (-45 / 12), rel=1e-15)

    @pytest.mark.parametrize(
        "convert",
        [
            lambda y: y.tolist(),
            lambda y: y.astype(np.float64),
            lambda y: y.astype(">f4"),
            lambda y: np.repeat(y, 2)[::2],
        ],
        ids=["list", "float64", "big-endian", "strided"],
    )
    def test_any_real_input_is_read_as_float32(self, convert, rng):
        y = tone_stack(rng, (SR // 2,))
        np.testing.assert_array_equal(zentrova.cqt_magnitude(convert(y), SR), zentrova.cqt_magnitude(y, SR))

    def test_integer_input_is_converted_by_value(self):
        pcm = (np.arange(4000) % 200 - 100).astype(np.int16)
        np.testing.assert_array_equal(zentrova.chroma(pcm, SR), zentrova.chroma(pcm.astype(np.float32), SR))

    def test_an_empty_signal_has_one_frame(self):
        assert zentrova.cqt(np.zeros(0), SR).shape == (84, 1)


class TestChannels:
    def test_a_stack_equals_separate_calls(self, transform, rng):
        function, kwargs, _ = transform
        y = tone_stack(rng, (2, SR // 2))
        stacked = function(y, SR, **kwargs)
        assert stacked.shape[0] == 2
        for channel in range(2):
            np.testing.assert_array_equal(stacked[channel], function(y[channel], SR, **kwargs))

    def test_leading_axes_are_kept_in_order(self, rng):
        y = tone_stack(rng, (2, 3, 5000))
        stacked = zentrova.cqt_magnitude(y, SR, n_bins=24)
        assert stacked.shape == (2, 3, 24, 10)
        for index in np.ndindex(2, 3):
            np.testing.assert_array_equal(stacked[index], zentrova.cqt_magnitude(y[index], SR, n_bins=24))

    def test_an_empty_stack_has_the_shape_of_its_channels(self):
        single = zentrova.chroma(np.zeros(3000), SR)
        empty = zentrova.chroma(np.zeros((0, 4, 3000)), SR)
        assert empty.shape == (0, 4) + single.shape
        assert empty.dtype == np.float32

    @pytest.mark.parametrize("function", [zentrova.cqt, zentrova.cqt_magnitude, zentrova.vqt, zentrova.hcqt,
                                          zentrova.chroma, zentrova.chroma_cens], ids=lambda f: f.__name__)
    @pytest.mark.parametrize("shape", [(3, 0), (0, 0), (2, 3, 0)])
    def test_a_stack_of_empty_signals_has_an_empty_signal_s_frame_per_channel(self, function, shape):
        single = function(np.zeros(0), SR)
        stacked = function(np.zeros(shape), SR)
        assert stacked.shape == shape[:-1] + single.shape
        for index in np.ndindex(shape[:-1]):
            assert_same_bits(stacked[index], single)

    @pytest.mark.parametrize(
        ("function", "raw_name", "kwargs", "raw_params"),
        [
            (zentrova.cqt, "cqt_complex", dict(hop_length=7, n_bins=9, bins_per_octave=3), (SR, 7, 0.0, 9, 3)),
            (zentrova.cqt_magnitude, "cqt_magnitude", dict(fmin=20.5), (SR, 512, 20.5, 84, 12)),
            (zentrova.chroma, "chroma_cqt", dict(n_octaves=2, n_chroma=6), (SR, 512, 36, 2, 6, 0.0)),
        ],
    )
    def test_each_channel_is_one_call_and_lands_in_its_place(
        self, monkeypatch, rng, function, raw_name, kwargs, raw_params
    ):
        # A stand-in for the engine whose result identifies the signal it was
        # given, so that a mixed-up, merged or reordered channel shows.
        calls = []

        def fingerprint(y, *params, **shape):
            calls.append((params, shape))
            assert y.ndim == 1 and y.dtype == np.float32 and y.flags.c_contiguous
            return np.full((3, 2), y[0], np.float32) + np.arange(3, dtype=np.float32)[:, None]

        engine_stand_in(monkeypatch, raw_name, fingerprint)
        y = rng.standard_normal((3, 2, 100)).astype(np.float32)
        result = function(y, SR, **kwargs)
        assert calls == [(raw_params, dict(tuning=0.0, filter_scale=1.0, gamma=0.0, threads=0, check_samples=True))] * 6
        assert result.shape == (3, 2, 3, 2)
        np.testing.assert_array_equal(result[..., 0, 0], y[..., 0])
        np.testing.assert_array_equal(result[..., 2, 1], y[..., 0] + 2)

    def test_a_float32_signal_is_not_copied(self, monkeypatch):
        seen = []
        engine_stand_in(monkeypatch, "cqt_magnitude", lambda y, *params, **shape: seen.append(y) or np.zeros((2, 1)))
        y = np.zeros((2, 1000), np.float32)
        zentrova.cqt_magnitude(y, SR)
        assert all(np.shares_memory(channel, y) for channel in seen)


class TestBadArguments:
    @pytest.mark.parametrize(
        ("function", "kwargs", "named"),
        [
            (zentrova.cqt, dict(hop_length=0), "hop_length"),
            (zentrova.cqt, dict(hop_length=2**31), "hop_length"),
            (zentrova.cqt_magnitude, dict(n_bins=0), "n_bins"),
            (zentrova.cqt_magnitude, dict(bins_per_octave=0), "bins_per_octave"),
            (zentrova.cqt, dict(fmin=0.0), "fmin"),
            (zentrova.cqt, dict(fmin=-30.0), "fmin"),
            (zentrova.cqt, dict(fmin=math.nan), "fmin"),
            (zentrova.cqt, dict(fmin=math.inf), "fmin"),
            (zentrova.cqt, dict(sr=0.0), "sr"),
            (zentrova.cqt_magnitude, dict(sr=-SR), "sr"),
            (zentrova.chroma, dict(sr=math.nan), "sr"),
            (zentrova.chroma, dict(n_octaves=0), "n_octaves"),
            (zentrova.chroma, dict(n_chroma=0), "n_chroma"),
            (zentrova.chroma, dict(bins_per_octave=12, n_chroma=24), "bins_per_octave"),
            (zentrova.chroma, dict(fmin=0.0), "fmin"),
            (zentrova.cqt, dict(y=np.float32(1.0)), "y"),
            (zentrova.chroma, dict(y=np.zeros((2, 100)), hop_length=-1), "hop_length"),
        ],
    )
    def test_out_of_range_raises_value_error_naming_the_parameter(self, function, kwargs, named):
        arguments = dict(y=np.zeros(1000, np.float32), sr=SR) | kwargs
        with pytest.raises(ValueError, match=rf"\b{named}\b"):
            function(arguments.pop("y"), arguments.pop("sr"), **arguments)

    @pytest.mark.parametrize(
        ("function", "kwargs"),
        [
            (zentrova.cqt, dict(hop_length=512.0)),
            (zentrova.cqt_magnitude, dict(n_bins="84")),
            (zentrova.chroma, dict(sr="22050")),
            (zentrova.chroma, dict(fmin="C1")),
            (zentrova.cqt, dict(y=np.ones(100, np.complex64))),
            (zentrova.cqt, dict(y=["a", "b"])),
        ],
    )
    def test_wrong_types_raise_type_error(self, function, kwargs):
        arguments = dict(y=np.zeros(1000, np.float32), sr=SR) | kwargs
        with pytest.raises(TypeError):
            function(arguments.pop("y"), arguments.pop("sr"), **arguments)

    @pytest.mark.parametrize("function", [zentrova.cqt, zentrova.cqt_magnitude, zentrova.chroma])
    @pytest.mark.parametrize(
        ("damage", "message"),
        [({(1, 2, 4410): math.inf, (1, 2, 4999): math.nan}, "2 non-finite samples (NaN or infinity), the first at "
          "sample 4410 (0.2 s) of channel 1, 2"),
         # Too large for float32, in which the signal is computed.
         ({(0, 0, 0): 1e39}, "1 non-finite sample (NaN or infinity), the first at sample 0 (0 s) of channel 0, 0")],
        ids=["nan-and-inf", "float32-overflow"],
    )
    def test_non_finite_samples_are_refused_saying_how_many_and_where(self, function, damage, message):
        y = np.zeros((2, 3, 5000))
        for index, value in damage.items():
            y[index] = value
        with pytest.raises(ValueError, match=rf"^y holds {re.escape(message)}$"):
            function(y, SR)

    def test_finite_samples_whose_sum_overflows_are_refused_as_too_loud_not_as_non_finite(self):
        # Samples as loud as these would overflow the results; no sum of them is taken for the check.
        loud = np.full(5000, 3e38, np.float32)
        with pytest.raises(ValueError, match=r"^y is too loud .* of magnitude 3e\+38, passes the bound .* at sample 0 "):
            zentrova.cqt_magnitude(loud, SR)

    def test_the_module_s_own_refusals_name_hop_length(self):
        # The module calls its parameter hop; 2**31 - 1 samples at a hop of 1
        # are more frames than it allows. Zero pages never touched cost no memory.
        with pytest.raises(ValueError, match=r"^hop_length=1 gives .* hop_length must be at least 2") as caught:
            zentrova.cqt_magnitude(np.zeros(2**31 - 1, np.float32), SR, hop_length=1)
        assert not re.search(r"\bhop\b", str(caught.value))

    def test_parameters_are_keyword_only_under_their_own_names(self):
        with pytest.raises(TypeError):
            zentrova.cqt(np.zeros(100), SR, 512)
        with pytest.raises(TypeError, match="hop"):
            zentrova.cqt(np.zeros(100), SR, hop=512)


# (a public callable, the transform whose parameters it takes, its leading positional parameters, its own
# keyword parameters beyond the transform's with their defaults)
SIGNATURES = [
    (zentrova.cqt, "cqt", ["y", "sr"], {}),
    (zentrova.cqt_magnitude, "cqt_magnitude", ["y", "sr"], {}),
    (zentrova.chroma, "chroma", ["y", "sr"], {}),
    (zentrova.vqt, "vqt", ["y", "sr"], {"output": "complex"}),
    (zentrova.chroma_cens, "chroma_cens", ["y", "sr"], {}),
    (zentrova.CqtStream, "cqt_magnitude", ["sr"], {"output": "magnitude"}),
    (zentrova.ChromaStream, "chroma", ["sr"], {}),
    (zentrova.hcqt, "hcqt", ["y", "sr"], {"output": "magnitude"}),
    (zentrova.HcqtStream, "hcqt", ["sr"], {"output": "magnitude"}),
]


class TestThreadsAndCache:
    CALLS = {
        "cqt": lambda y, **kw: zentrova.cqt(y, SR, hop_length=64, **kw),
        "vqt": lambda y, **kw: zentrova.vqt(y, SR, hop_length=64, output="magnitude", **kw),
        "chroma_cens": lambda y, **kw: zentrova.chroma_cens(y, SR, hop_length=64, **kw),
        "stream": lambda y, **kw: zentrova.ChromaStream(SR, hop_length=64, **kw).push(y),
    }

    @pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
    def test_every_thread_count_gives_the_same_bits(self, call):
        y = np.random.default_rng(3).standard_normal(64 * 4000).astype(np.float32)
        expected = call(y, threads=1)
        for threads in (None, 2, 5):
            assert_same_bits(call(y, threads=threads), expected)

    @pytest.mark.parametrize("threads, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("2", TypeError)])
    def test_a_thread_count_must_be_a_whole_number_of_at_least_one(self, threads, error):
        for call in self.CALLS.values():
            with pytest.raises(error, match="threads"):
                call(np.zeros(SR, np.float32), threads=threads)
        with pytest.raises(error, match="threads"):
            zentrova.estimate_tuning(np.zeros(SR, np.float32), SR, threads=threads)

    def test_the_cache_is_seen_and_cleared_from_the_package(self):
        y = np.zeros(SR, np.float32)
        zentrova.cache_clear()
        assert zentrova.cache_info() == (0, 0, 0, 0, 0)
        zentrova.cqt_magnitude(y, SR, n_bins=24, fmin=110.0)
        first = zentrova.cache_info()
        assert first.entries > 0 and first.bytes > 0 and first.misses > 0
        zentrova.cqt_magnitude(y, SR, n_bins=24, fmin=110.0)
        again = zentrova.cache_info()
        assert again.hits > first.hits and (again.misses, again.entries) == (first.misses, first.entries)


class TestParameterTable:
    @pytest.mark.parametrize(("owner", "transform", "positional", "own"), SIGNATURES,
                             ids=[owner.__name__ for owner, *_ in SIGNATURES])
    def test_the_real_signatures_are_the_table_s(self, owner, transform, positional, own):
        parameters = inspect.signature(owner).parameters.values()
        assert [p.name for p in parameters if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD] == positional
        keywords = {p.name: p.default for p in parameters if p.kind is inspect.Parameter.KEYWORD_ONLY}
        # threads, taken by every function and stream, is no parameter of a result (the table's THREADS).
        assert keywords == TABLE[transform].defaults() | {THREADS.name: THREADS.default} | own
        assert len(keywords) + len(positional) == len(parameters)


class TestAxes:
    def test_cqt_frequencies_of_the_default_grid(self):
        freqs = zentrova.cqt_frequencies(84, 12)
        assert freqs.shape == (84,) and freqs.dtype == np.float64
        assert freqs[0] == zentrova.DEFAULT_FMIN
        assert freqs[45] == pytest.approx(440.0, rel=1e-14)  # A4
        np.testing.assert_allclose(freqs[12:] / freqs[:-12], 2.0, rtol=1e-14)

    @pytest.mark.parametrize(("n_bins", "bins_per_octave", "fmin"), [(2, 1, 100.0), (7, 3, None), (252, 36, 27.5)])
    def test_cqt_frequencies_are_geometric(self, n_bins, bins_per_octave, fmin):
        freqs = zentrova.cqt_frequencies(n_bins, bins_per_octave, fmin)
        expected = (fmin or zentrova.DEFAULT_FMIN) * 2.0 ** (np.arange(n_bins) / bins_per_octave)
        np.testing.assert_allclose(freqs, expected, rtol=4 * np.finfo(np.float64).eps)

    def test_a_finer_grid_contains_the_coarser(self):
        np.testing.assert_allclose(
            zentrova.cqt_frequencies(252, 36)[::3], zentrova.cqt_frequencies(84, 12), rtol=1e-14
        )

    def test_axes_match_the_result(self, rng):
        magnitudes = zentrova.cqt_magnitude(tone_stack(rng, (5000,)), SR, hop_length=333, n_bins=20, bins_per_octave=6)
        assert zentrova.cqt_frequencies(20, 6).shape == magnitudes.shape[:1]
        assert zentrova.frame_times(magnitudes.shape[1], SR, 333).shape == magnitudes.shape[1:]

    def test_frame_times_are_frame_centres_in_seconds(self):
        times = zentrova.frame_times(5, 22050, 512)
        assert times.dtype == np.float64
        np.testing.assert_array_equal(times, [0.0, 512 / 22050, 1024 / 22050, 1536 / 22050, 2048 / 22050])
        assert zentrova.frame_times(0, 44100.0, 1).shape == (0,)

    @pytest.mark.parametrize(
        ("call", "named"),
        [
            (lambda: zentrova.cqt_frequencies(0, 12), "n_bins"),
            (lambda: zentrova.cqt_frequencies(12, 0), "bins_per_octave"),
            (lambda: zentrova.cqt_frequencies(12, 12, fmin=-1.0), "fmin"),
            (lambda: zentrova.frame_times(-1, SR, 512), "n_frames"),
            (lambda: zentrova.frame_times(4, 0.0, 512), "sr"),
            (lambda: zentrova.frame_times(4, math.inf, 512), "sr"),
            (lambda: zentrova.frame_times(4, SR, 0), "hop_length"),
        ],
    )
    def test_bad_axis_arguments(self, call, named):
        with pytest.raises(ValueError, match=rf"\b{named}\b"):
            call()


class TestLoadAudio:
    soundfile = pytest.importorskip("soundfile")

    @pytest.mark.parametrize("channels", [1, 2, 3, 6])
    def test_channels_are_averaged(self, tmp_path, rng, channels):
        frames = rng.uniform(-0.9, 0.9, (3000, channels)).astype(np.float32)
        # Values far apart in scale, and negative zeros, which the mean turns into zeros.
        frames[:100] *= np.float32(10.0) ** rng.integers(-30, 0, (100, channels)).astype(np.float32)
        frames[100:110] = -0.0
        path = tmp_path / "frames.wav"
        self.soundfile.write(path, frames, 44100, subtype="FLOAT")
        y, sr = zentrova.load_audio(path)
        assert sr == 44100 and isinstance(sr, int)
        assert y.dtype == np.float32 and y.shape == (3000,) and y.flags.c_contiguous
        assert y.tobytes() == frames.mean(axis=1, dtype=np.float64).astype(np.float32).tobytes()

    @pytest.mark.parametrize(
        ("name", "subtype", "sr", "tolerance"),
        [
            ("mono.wav", "PCM_16", 22050, 2**-15),
            ("mono.flac", "PCM_24", 48000, 2**-23),
            # Lossy codecs: only that the tone comes back, roughly in place.
            ("mono.ogg", "VORBIS", 44100, None),
            ("mono.mp3", "MPEG_LAYER_III", 44100, None),
        ],
    )
    def test_formats(self, tmp_path, name, subtype, sr, tolerance):
        tone = (0.5 * np.sin(2 * np.pi * 440 * np.arange(sr // 2) / sr)).astype(np.float32)
        path = tmp_path / name
        self.soundfile.write(str(path), tone, sr, subtype=subtype)
        y, read_sr = zentrova.load_audio(str(path))
        assert read_sr == sr and y.dtype == np.float32 and y.ndim == 1
        if tolerance is not None:
            np.testing.assert_allclose(y, tone, atol=tolerance)
        else:
            assert abs(len(y) - len(tone)) < sr // 10
            assert np.sqrt(np.mean(y.astype(np.float64) ** 2)) == pytest.approx(0.5 / np.sqrt(2), rel=0.1)

    def test_an_empty_file_gives_no_samples(self, tmp_path):
        path = tmp_path / "empty.wav"
        self.soundfile.write(path, np.zeros((0, 2), np.float32), 8000)
        y, sr = zentrova.load_audio(path)
        assert y.shape == (0,) and y.dtype == np.float32 and sr == 8000

    @pytest.mark.parametrize("sr", [16000, 22050, 48000])
    def test_a_rate_resamples_the_mono_signal_with_soxr_at_high_quality(self, tmp_path, rng, sr):
        soxr = pytest.importorskip("soxr")
        stereo = rng.uniform(-0.5, 0.5, (22050, 2)).astype(np.float32)
        path = tmp_path / "stereo.wav"
        self.soundfile.write(path, stereo, 22050, subtype="FLOAT")
        mono, file_sr = zentrova.load_audio(path)
        y, read_sr = zentrova.load_audio(path, sr=sr)
        # The same rate returns the samples as read; another goes through the one soxr call.
        wanted = mono if sr == file_sr else soxr.resample(mono, file_sr, sr, quality="HQ")
        assert read_sr == sr and y.dtype == np.float32 and y.shape == (round(22050 * sr / file_sr),)
        assert y.tobytes() == wanted.tobytes()

    @pytest.mark.parametrize(("sr", "error"), [(0, ValueError), (-8000, ValueError), (22050.0, TypeError),
                                               (True, TypeError)])
    def test_a_bad_rate_is_refused(self, tmp_path, sr, error):
        with pytest.raises(error, match=r"\bsr\b"):
            zentrova.load_audio(tmp_path / "any.wav", sr=sr)

    @pytest.mark.parametrize(("module", "extra", "arguments"), [("soundfile", "audio", {}),
                                                                 ("soxr", "batch", {"sr": 16000})])
    def test_a_missing_extra_is_named(self, monkeypatch, tmp_path, module, extra, arguments):
        monkeypatch.setitem(sys.modules, module, None)
        with pytest.raises(zentrova.MissingExtraError, match=rf"install it with: pip install 'zentrova\[{extra}\]'$"):
            zentrova.load_audio(tmp_path / "any.wav", **arguments)


def test_the_guides_examples_run_as_shown(tmp_path, monkeypatch):
    soundfile = pytest.importorskip("soundfile")
    package, module = python_blocks("guide/transform.rst")
    (streams,) = python_blocks("guide/streams.rst")
    soundfile.write(tmp_path / "song.flac", np.column_stack([chord([60, 64, 67]), chord([57, 60, 64])]), SR)
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(package, names)
    y, sr, frames = names["y"], names["sr"], names["K"].shape[1]
    assert y.dtype == np.float32 and y.shape == (2 * SR,) and sr == SR
    assert names["C"].dtype == np.complex64 and names["C"].shape == (84, frames)
    assert names["M"].dtype == np.float32 and names["M"].shape[0] == 84
    assert names["K"].dtype == np.float32 and names["K"].shape[0] == 12
    np.testing.assert_allclose(names["K"].max(axis=0), 1.0, rtol=1e-6)
    assert names["f"].shape == (84,) and names["t"].shape == (frames,)
    tuning = zentrova.estimate_tuning(y, sr, bins_per_octave=36)
    np.testing.assert_array_equal(names["tuned"], zentrova.chroma(y, sr, tuning=tuning))
    np.testing.assert_array_equal(names["V"], zentrova.vqt(y, sr))
    assert names["E"].shape == names["K"].shape
    np.testing.assert_allclose(np.linalg.norm(names["E"], axis=0), 1.0, rtol=1e-6)
    exec(streams, names)  # it asserts its own result
    exec(module, names)
    np.testing.assert_array_equal(names["C"], zentrova.cqt(y, sr))
    np.testing.assert_array_equal(names["K"], zentrova.chroma(y, sr))


def test_the_readme_quick_start_runs_as_shown(tmp_path, monkeypatch):
    soundfile = pytest.importorskip("soundfile")
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    readme = (Path(__file__).parents[1] / "README.md").read_text(encoding="utf-8")
    (quick_start,) = re.findall(r"```python\n(.*?)```", readme, flags=re.DOTALL)
    soundfile.write(tmp_path / "song.flac", chord([60, 64, 67]), SR)
    monkeypatch.chdir(tmp_path)
    names: dict = {}
    try:
        exec(quick_start, names)
        assert names["mesh"].get_array().shape == names["C"].shape == (84, names["t"].size)
        assert names["H"].shape == (6, 72, names["t"].size)
    finally:
        plt.close("all")
