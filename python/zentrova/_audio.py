"""Audio files in, mono float32 out, through the optional package soundfile,
and resampled to a chosen rate through the optional package soxr."""

import os
import sys
from collections.abc import Iterator

import numpy as np
from numpy.typing import NDArray

from zentrova._extras import require_extra
from zentrova._parameters import sample_rate

#: The soxr quality every resampling of the package uses ("HQ": 20-bit precision, 95 % passband).
RESAMPLE_QUALITY = "HQ"


def load_audio(path: str | os.PathLike[str], *, sr: int | None = None) -> tuple[NDArray[np.float32], int]:
    """Read an audio file as a mono float32 signal, at its own rate or at ``sr``.

    WAV, FLAC, OGG (Vorbis, Opus) and MP3 are read through the optional
    package soundfile (``pip install 'zentrova[audio]'``), along with the other
    formats its libsndfile knows; the format is taken from the file's
    contents, not its name.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read.
    sr : int or None, default None
        None keeps the file's own sample rate. A rate in Hz resamples the
        mono signal to it with soxr at high quality
        (``soxr.resample(y, file_rate, sr, quality="HQ")``, the optional
        package of ``pip install 'zentrova[batch]'``) when the file's rate
        differs; at the same rate the samples are returned as read.

    Returns
    -------
    y : numpy.ndarray of float32, shape (n,)
        The samples, full scale at ±1.0; several channels are averaged into
        one (before resampling). A file without samples gives shape (0,).
    sr : int
        The sample rate of ``y`` in Hz: the file's, or the ``sr`` asked for.

    Raises
    ------
    MissingExtraError (an ImportError)
        soundfile is not installed, or soxr is needed and not installed.
    TypeError
        ``sr`` is not an integer (nor None).
    ValueError
        ``sr`` is below 1.
    OSError, RuntimeError
        The file is missing, unreadable, or not in a format soundfile reads
        (soundfile's errors, passed on).
    """
    target = None if sr is None else sample_rate(sr)
    # Checked before the file is read: a missing resampler is the caller's
    # set-up, not a fault of this file.
    soxr = require_extra("soxr", "resampling audio (sr=...)") if target is not None else None
    soundfile = require_extra("soundfile", "reading audio files")
    data, file_rate = soundfile.read(_soundfile_name(path), dtype="float32", always_2d=True)
    mono = _mono(data)
    if target is None or soxr is None:
        return mono, int(file_rate)
    if target == file_rate or mono.size == 0:
        return mono, target
    resampled = soxr.resample(mono, file_rate, target, quality=RESAMPLE_QUALITY)
    return np.ascontiguousarray(resampled, dtype=np.float32), target


def _soundfile_name(path: str | os.PathLike[str]) -> str | bytes:
    """The path as soundfile can open it.

    soundfile encodes a str strictly, so a name whose bytes are not valid in
    the file system's encoding (which Python keeps as surrogates, as listings
    and the command line give it) would be refused: such a name is passed as
    the bytes it stands for. Other names stay str, so that soundfile's
    messages show them as they are.
    """
    name = os.fspath(path)
    try:
        name.encode(sys.getfilesystemencoding())
    except UnicodeEncodeError:
        return os.fsencode(name)
    return name


def _mono(data: NDArray[np.float32]) -> NDArray[np.float32]:
    """The channels' mean, computed in double precision so that many channels keep their low bits.

    One and two channels, by far the most common, take shortcuts with the same bits as
    ``data.mean(axis=1, dtype=np.float64)`` (whose reduction over a short axis is slow).
    """
    channels = data.shape[1]
    # The reduction starts from 0.0, which turns -0.0 into 0.0: so do these.
    if channels == 1:
        return data[:, 0] + np.float32(0.0)
    if channels == 2:
        # In place: one double-precision buffer instead of one per operation.
        total = data[:, 0].astype(np.float64)
        total += 0.0
        total += data[:, 1]
        total /= 2
        return total.astype(np.float32)
    return np.ascontiguousarray(data.mean(axis=1, dtype=np.float64).astype(np.float32))


def audio_length(path: str | os.PathLike[str]) -> tuple[int, int]:
    """The sample rate in Hz and the number of samples (per channel) of an audio file, from its header."""
    soundfile = require_extra("soundfile", "reading audio files")
    info = soundfile.info(_soundfile_name(path))
    return int(info.samplerate), int(info.frames)


def audio_blocks(path: str | os.PathLike[str], block_size: int) -> Iterator[NDArray[np.float32]]:
    """The samples :func:`load_audio` reads, as mono float32 blocks of ``block_size`` (the last one shorter)."""
    soundfile = require_extra("soundfile", "reading audio files")
    with soundfile.SoundFile(_soundfile_name(path)) as file:
        for block in file.blocks(blocksize=block_size, dtype="float32", always_2d=True):
            yield _mono(block)
