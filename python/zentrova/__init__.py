"""Fast constant-Q transforms (CQT) and chromagrams of mono audio.

Signals are NumPy arrays of shape (n,), or stacks (..., n) of independent
signals along the last axis; results have one row per bin or pitch class and
one column per frame, shape (rows, frames) or (..., rows, frames).
Frequencies are in Hz, hops in samples, times in seconds.

    >>> import numpy as np, zentrova
    >>> sr = 22050                                   # Hz
    >>> y = np.sin(2 * np.pi * 440 * np.arange(sr) / sr)
    >>> zentrova.chroma(y, sr).shape                 # float32, 12 classes x frames
    (12, 44)
    >>> zentrova.cqt(y, sr, n_bins=84).dtype         # complex64, 84 bins x frames
    dtype('complex64')

:class:`CqtStream` and :class:`ChromaStream` take a signal block by block
(live input, a network stream, hours of recording) and return each frame as
soon as it is determined; their frames, side by side, are the results above.

The computation is done by the compiled module ``_zentrova``; reading audio
files (:func:`load_audio`) and the ``zentrova`` command line need the
optional packages of ``pip install 'zentrova[cli]'``.
"""

from importlib.metadata import PackageNotFoundError, version

from zentrova._audio import MissingExtraError, load_audio
from zentrova._stream import ChromaStream, CqtStream
from zentrova._transform import DEFAULT_FMIN, chroma, cqt, cqt_frequencies, cqt_magnitude, frame_times

__all__ = [
    "DEFAULT_FMIN",
    "ChromaStream",
    "CqtStream",
    "MissingExtraError",
    "__version__",
    "chroma",
    "cqt",
    "cqt_frequencies",
    "cqt_magnitude",
    "frame_times",
    "load_audio",
]

try:
    __version__: str = version("zentrova")
    """The installed version of the package, e.g. "0.1.0"."""
except PackageNotFoundError:  # run from a source tree without an install
    __version__ = "0+unknown"
