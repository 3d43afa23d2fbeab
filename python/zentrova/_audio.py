"""Audio files in, mono float32 out, through the optional package soundfile."""

import os

import numpy as np
from numpy.typing import NDArray

from zentrova._extras import require_extra


def load_audio(path: str | os.PathLike[str]) -> tuple[NDArray[np.float32], int]:
    """Read an audio file as a mono float32 signal.

    WAV, FLAC, OGG (Vorbis, Opus) and MP3 are read through the optional
    package soundfile (``pip install 'zentrova[audio]'``), along with the other
    formats its libsndfile knows; the format is taken from the file's
    contents, not its name.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read.

    Returns
    -------
    y : numpy.ndarray of float32, shape (n,)
        The samples, full scale at ±1.0; several channels are averaged into
        one. A file without samples gives shape (0,).
    sr : int
        The sample rate in Hz.

    Raises
    ------
    MissingExtraError (an ImportError)
        soundfile is not installed.
    OSError, RuntimeError
        The file is missing, unreadable, or not in a format soundfile reads
        (soundfile's errors, passed on).
    """
    soundfile = require_extra("soundfile", "reading audio files")
    data, sr = soundfile.read(os.fspath(path), dtype="float32", always_2d=True)
    # Averaged in double precision: many channels must not lose the low bits.
    mono = data.mean(axis=1, dtype=np.float64).astype(np.float32)
    return np.ascontiguousarray(mono), int(sr)
