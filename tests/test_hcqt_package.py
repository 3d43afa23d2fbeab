"""The package's harmonic CQT: zentrova.hcqt and HcqtStream against the
package's own single transforms stacked (each harmonic the CQT of its fmin),
bit for bit; its argument checks; the stream against the whole signal."""

import numpy as np
import pytest

import zentrova
from conftest import SR, assert_same_bits, chord

Y = chord([45, 52, 57, 61], seconds=1.3)

# (hcqt's keyword arguments, the single transforms' keyword arguments, the harmonics)
CASES = {
    "defaults": ({}, {"n_bins": 72}, (0.5, 1, 2, 3, 4, 5)),
    "unordered-non-integer": (dict(harmonics=[2.5, 1, 0.5, 1.5], fmin=55.0, n_bins=30, bins_per_octave=10,
                                   hop_length=333),
                              dict(n_bins=30, bins_per_octave=10, hop_length=333), (2.5, 1, 0.5, 1.5)),
    "shaped": (dict(harmonics=(1, 3), n_bins=48, bins_per_octave=24, tuning=-0.2, filter_scale=0.8, gamma=None),
               dict(n_bins=48, bins_per_octave=24, tuning=-0.2, filter_scale=0.8, gamma=None), (1, 3)),
}


def stacked_singles(y, single, harmonics, fmin, frames, **parameters):
    return np.stack([single(y, SR, fmin=fmin * h, **parameters)[..., :frames] for h in harmonics], axis=-3)


@pytest.mark.parametrize("output, single", [("magnitude", zentrova.cqt_magnitude), ("complex", zentrova.cqt)])
@pytest.mark.parametrize("case", list(CASES))
def test_each_harmonic_is_the_transform_of_its_fmin(case, output, single):
    given, parameters, harmonics = CASES[case]
    result = zentrova.hcqt(Y, SR, output=output, **given)
    assert result.shape[:2] == (len(harmonics), parameters["n_bins"])
    fmin = given.get("fmin", zentrova.DEFAULT_FMIN)
    assert_same_bits(result, stacked_singles(Y, single, harmonics, fmin, result.shape[-1], **parameters))


def test_a_stack_of_signals_keeps_its_leading_axes():
    y = np.stack([Y, Y[::-1], 0.5 * Y]).reshape(3, 1, -1)
    result = zentrova.hcqt(y, SR, harmonics=(1, 2), n_bins=36)
    assert result.shape[:4] == (3, 1, 2, 36)
    for channel in range(3):
        assert_same_bits(result[channel, 0], zentrova.hcqt(y[channel, 0], SR, harmonics=(1, 2), n_bins=36))


@pytest.mark.parametrize("harmonics, error, message", [
    ([], ValueError, "harmonics must hold at least one harmonic"),
    ((1, 2, 1), ValueError, "harmonics must all differ, got 1.0 more than once"),
    ((1, 0), ValueError, "harmonics must be finite numbers above 0, got 0.0"),
    ((1, -2), ValueError, "harmonics must be finite numbers above 0, got -2.0"),
    ((1, float("nan")), ValueError, "harmonics must be finite numbers above 0, got nan"),
    ("12", TypeError, "harmonics must be a sequence of numbers"),
    (3, TypeError, "harmonics must be a sequence of numbers"),
    ((1, "2"), TypeError, "harmonics must be a real number"),
    # 72 bins from C1 end near 2 kHz: harmonic 6 takes the highest past 11025 Hz.
    ((1, 6), ValueError, "harmonic 6.0: sr=22050.0 Hz carries frequencies up to 11025.0 Hz"),
])
def test_bad_harmonics_are_refused_naming_them(harmonics, error, message):
    for call in (lambda: zentrova.hcqt(Y, SR, harmonics=harmonics),
                 lambda: zentrova.HcqtStream(SR, harmonics=harmonics)):
        with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.")):
            call()


def test_another_output_is_refused():
    with pytest.raises(ValueError, match="output must be 'magnitude' or 'complex'"):
        zentrova.hcqt(Y, SR, output="power")
    with pytest.raises(ValueError, match="output must be 'magnitude' or 'complex'"):
        zentrova.HcqtStream(SR, output="power")


@pytest.mark.parametrize("output", ["magnitude", "complex"])
@pytest.mark.parametrize("blocks", [[4096] * 8, [1, 700, 9000, 3, 20000], [Y.size]], ids=["even", "ragged", "whole"])
def test_the_stream_gives_the_whole_signal_s_frames(output, blocks):
    parameters = dict(harmonics=(0.5, 2, 3), n_bins=36, hop_length=256, output=output)
    stream = zentrova.HcqtStream(SR, **parameters)
    edges = np.cumsum([0, *blocks])
    parts = [stream.push(Y[start:end]) for start, end in zip(edges[:-1], edges[1:])]
    parts.append(stream.push(Y[edges[-1]:]))
    parts.append(stream.finish())
    assert all(part.shape[:2] == (3, 36) for part in parts)
    assert stream.frames_returned == sum(part.shape[-1] for part in parts)
    assert_same_bits(np.concatenate(parts, axis=-1), zentrova.hcqt(Y, SR, **parameters))
