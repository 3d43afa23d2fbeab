"""Fast constant-Q transforms (CQT) and chromagrams of mono audio.

Signals are NumPy arrays of shape (n,), or stacks (..., n) of independent
signals along the last axis; results have one row per bin or pitch class and
one column per frame, shape (rows, frames) or (..., rows, frames).
Frequencies are in Hz, hops in samples, times in seconds.

    >>> import numpy as np, zentrova
    >>> sr = 22050                                    # Hz
    >>> y = np.sin(2 * np.pi * 440 * np.arange(sr) / sr)
    >>> zentrova.chroma(y, sr, hop_length=512).shape  # float32, 12 classes x frames
    (12, 44)
    >>> zentrova.cqt(y, sr, n_bins=84).dtype          # complex64, 84 bins x frames
    dtype('complex64')

Parameters carry the names usual in Python audio code: ``hop_length``,
``fmin``, ``n_bins``, ``bins_per_octave``, ``n_octaves``, ``n_chroma``,
``tuning``, ``filter_scale``, ``gamma``, ``harmonics``, ``win_len_smooth``.
:func:`vqt` widens the bandwidths to the ear's critical bands (the
variable-Q transform), :func:`hcqt` stacks the CQTs of the harmonics of
``fmin`` in one pass (the input of pitch and transcription models),
:func:`chroma_cens` makes chroma robust to dynamics and timbre, and
:func:`estimate_tuning` finds the ``tuning`` of a recording.

:class:`CqtStream`, :class:`HcqtStream` and :class:`ChromaStream` take a signal block by block
(live input, a network stream, hours of recording) and return each frame as
soon as it is determined; their frames, side by side, are the results above.

The computation is done by the compiled module ``_zentrova`` and needs NumPy
alone. Reading audio files (:func:`load_audio`) needs soundfile
(``pip install 'zentrova[audio]'``), PNG pictures from the ``zentrova``
command line need matplotlib (``'zentrova[plot]'``); ``'zentrova[cli]'``
brings both.
"""

from zentrova._audio import load_audio
from zentrova._cache import cache_clear, cache_info
from zentrova._extract import ExtractionInterrupted, ExtractSummary, extract
from zentrova._extras import MissingExtraError
from zentrova._inverse import cqt_adjoint, griffinlim_cqt, icqt, ivqt
from zentrova._output_folder import OutputFolderBusyError, SettingsMismatchError
from zentrova._parameters import DEFAULT_FMIN
from zentrova._runners import ClusterError
from zentrova._stream import ChromaStream, CqtStream, HcqtStream
from zentrova._transform import chroma, chroma_cens, cqt, cqt_frequencies, cqt_magnitude, frame_times, hcqt, vqt
from zentrova._tuning import estimate_tuning
from zentrova._version import VERSION

__all__ = [
    "DEFAULT_FMIN",
    "ChromaStream",
    "ClusterError",
    "CqtStream",
    "ExtractSummary",
    "ExtractionInterrupted",
    "HcqtStream",
    "MissingExtraError",
    "OutputFolderBusyError",
    "SettingsMismatchError",
    "__version__",
    "cache_clear",
    "cache_info",
    "chroma",
    "chroma_cens",
    "cqt",
    "cqt_adjoint",
    "cqt_frequencies",
    "cqt_magnitude",
    "estimate_tuning",
    "extract",
    "frame_times",
    "griffinlim_cqt",
    "hcqt",
    "icqt",
    "ivqt",
    "load_audio",
    "vqt",
]

__version__: str = VERSION
"""The installed version of the package, e.g. "0.1.0"."""
