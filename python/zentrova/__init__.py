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

:func:`extract` (``zentrova batch``) writes the features of a whole corpus,
as a ``.npy`` per file or one Zarr store; :func:`open_features` reads either
back as a Mapping of lazy arrays, and :class:`WindowDataset` serves
fixed-length windows of them for training.

The computation is done by the compiled module ``_zentrova`` and needs NumPy
alone. Reading audio files (:func:`load_audio`) needs soundfile
(``pip install 'zentrova[audio]'``), PNG pictures from the ``zentrova``
command line and :mod:`zentrova.display` need matplotlib
(``'zentrova[plot]'``); ``'zentrova[cli]'`` brings both.
:func:`amplitude_to_db` turns magnitudes into the decibels a picture shows.
"""

from zentrova._audio import load_audio
from zentrova._cache import cache_clear, cache_info
from zentrova._corpus.extract import ExtractionInterrupted, ExtractSummary, extract
from zentrova._decibels import amplitude_to_db
from zentrova._example import example_signal
from zentrova._extras import MissingExtraError
from zentrova._corpus.output_folder import OutputFolderBusyError, SettingsMismatchError
from zentrova._corpus.reading import FeatureArray, FeatureIndex, Features, WindowDataset, open_features
from zentrova._inverse import cqt_adjoint, griffinlim_cqt, icqt, ivqt
from zentrova._parameters import DEFAULT_FMIN
from zentrova._corpus.runners import ClusterError
from zentrova._corpus.shards import DamagedStoreError
from zentrova._stream import ChromaStream, CqtStream, HcqtStream
from zentrova._transform import chroma, chroma_cens, cqt, cqt_frequencies, cqt_magnitude, frame_times, hcqt, vqt
from zentrova._tuning import estimate_tuning
from zentrova._version import VERSION as _VERSION

__all__ = [
    "DEFAULT_FMIN",
    "ChromaStream",
    "ClusterError",
    "CqtStream",
    "DamagedStoreError",
    "ExtractSummary",
    "ExtractionInterrupted",
    "FeatureArray",
    "FeatureIndex",
    "Features",
    "HcqtStream",
    "MissingExtraError",
    "OutputFolderBusyError",
    "SettingsMismatchError",
    "WindowDataset",
    "__version__",
    "amplitude_to_db",
    "cache_clear",
    "cache_info",
    "chroma",
    "chroma_cens",
    "cqt",
    "cqt_adjoint",
    "cqt_frequencies",
    "cqt_magnitude",
    "estimate_tuning",
    "example_signal",
    "extract",
    "frame_times",
    "griffinlim_cqt",
    "hcqt",
    "icqt",
    "ivqt",
    "load_audio",
    "open_features",
    "vqt",
]

__version__: str = _VERSION
"""The installed version of the package, e.g. "0.1.0"."""
