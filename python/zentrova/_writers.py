"""The writers of results: .npy, .csv and .png files and the text picture of
the terminal, used by the command line and (for .npy) by the batch. A new
output format is one writer here and its suffix in WRITERS.

A writer takes an open binary file and a :class:`Features` record: the matrix
with what its rows and columns are.
"""

import sys
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from zentrova._messages import escape_controls
from zentrova._notation import note_name, pitch_class_labels, to_ascii
from zentrova._parameters import Transform
from zentrova._render import text_rendering, write_chroma_png, write_cqt_png
from zentrova._transform import cqt_frequencies, frame_times


@dataclass(frozen=True)
class Features:
    """A result with its axes: what a writer needs.

    Attributes
    ----------
    matrix : numpy.ndarray, shape (rows, frames)
        The transform's result.
    labels : list of str
        A name per row: a pitch class or a bin's note.
    freqs : numpy.ndarray of float64 or None
        The bins' frequencies in Hz for a CQT, None for a chromagram.
    sr : int
        The sample rate in Hz.
    hop_length : int
        The hop length in samples.
    title : str
        What the result is of, e.g. a file's name.
    """

    matrix: NDArray[Any]
    labels: list[str]
    freqs: NDArray[np.float64] | None
    sr: int
    hop_length: int
    title: str

    @property
    def seconds_per_frame(self) -> float:
        return self.hop_length / self.sr


def features(transform: Transform, matrix: NDArray[Any], sr: int, parameters: Mapping[str, Any],
             title: str) -> Features:
    """The record of a transform's result computed at sr with the parameters given (defaults for the others)."""
    chosen = {**transform.defaults(), **parameters}
    if transform.rows == "pitch classes":
        return Features(matrix, pitch_class_labels(chosen["n_chroma"]), None, sr, chosen["hop_length"], title)
    # A tuning moves the bins, and so their frequencies.
    freqs = cqt_frequencies(chosen["n_bins"], chosen["bins_per_octave"], chosen["fmin"]) * 2.0 ** (
        chosen.get("tuning", 0.0) / chosen["bins_per_octave"])
    return Features(matrix, [note_name(f) for f in freqs], freqs, sr, chosen["hop_length"], title)


def write_npy(file: BinaryIO, result: Features) -> None:
    """The matrix as NumPy saves it, without pickles."""
    np.save(file, result.matrix, allow_pickle=False)


def write_csv(file: BinaryIO, result: Features) -> None:
    """One line per frame: its time in seconds, then one value per row; a header of the row labels."""
    times = frame_times(result.matrix.shape[1], result.sr, result.hop_length)
    table = np.column_stack([times, result.matrix.T.astype(np.float64)])
    header = ",".join(["time_s", *result.labels])
    # Times to the microsecond; 9 significant digits give every float32 value back exactly.
    formats = ["%.6f"] + ["%.9g"] * result.matrix.shape[0]
    np.savetxt(file, table, fmt=formats, delimiter=",", header=header, comments="", encoding="utf-8")


def write_png(file: BinaryIO, result: Features) -> None:
    """A picture (needs matplotlib): pitch classes by time, or bins in dB by time."""
    title = _literal_title(result.title)
    if result.freqs is None:
        write_chroma_png(file, result.matrix, result.sr, result.hop_length, title)
    else:
        write_cqt_png(file, result.matrix, result.freqs, result.sr, result.hop_length, title)


def _literal_title(title: str) -> str:
    """A title (a file's name) that matplotlib draws as it is written, on one line.

    matplotlib reads text between two dollar signs as mathematics: ``$x$``
    would be drawn in italics, and ``$\\foo$`` would fail. An escaped dollar
    sign is drawn as one. The bytes of a name that is not valid UTF-8, which
    Python keeps as surrogates, cannot be drawn at all: they are spelt as
    escapes (``\\udce9``).
    """
    drawable = title.encode("utf-8", "backslashreplace").decode("utf-8")
    return escape_controls(drawable).replace("$", r"\$")


#: The file writers, by the suffix of the file's name.
WRITERS: dict[str, Callable[[BinaryIO, Features], None]] = {".npy": write_npy, ".csv": write_csv, ".png": write_png}


def text_picture(result: Features) -> str:
    """The result drawn in characters for the terminal."""
    return text_rendering(result.matrix, result.labels, result.seconds_per_frame)


def printable(text: str, stream: object = None) -> str:
    """text, spelt in ASCII if the stream cannot encode it (default: stdout)."""
    encoding = getattr(stream or sys.stdout, "encoding", None) or "ascii"
    try:
        text.encode(encoding)
    except LookupError:
        return to_ascii(text).encode("ascii", "replace").decode("ascii")
    except UnicodeEncodeError:
        # Symbols of our own have ASCII spellings; file names may still hold others.
        return to_ascii(text).encode(encoding, "replace").decode(encoding)
    return text
