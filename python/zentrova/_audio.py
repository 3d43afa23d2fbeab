"""Audio files in, mono float32 out, through the optional package soundfile."""

import os
from collections.abc import Iterator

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
    return _mono(data), int(sr)


def _mono(data: NDArray[np.float32]) -> NDArray[np.float32]:
    """Frames by channels to one channel; averaged in double precision, so that many channels keep their low bits."""
    return np.ascontiguousarray(data.mean(axis=1, dtype=np.float64).astype(np.float32))


def audio_length(path: str | os.PathLike[str]) -> tuple[int, int]:
    """The sample rate in Hz and the number of samples (per channel) of an audio file, from its header."""
    soundfile = require_extra("soundfile", "reading audio files")
    info = soundfile.info(os.fspath(path))
    return int(info.samplerate), int(info.frames)


def audio_blocks(path: str | os.PathLike[str], block_size: int) -> Iterator[NDArray[np.float32]]:
    """The samples :func:`load_audio` reads, as mono float32 blocks of ``block_size`` (the last one shorter)."""
    soundfile = require_extra("soundfile", "reading audio files")
    with soundfile.SoundFile(os.fspath(path)) as file:
        for block in file.blocks(blocksize=block_size, dtype="float32", always_2d=True):
            yield _mono(block)
