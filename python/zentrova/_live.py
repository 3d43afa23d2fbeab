"""``zentrova live``: a scrolling chromagram of raw mono PCM read from
standard input, one line per few frames as the audio arrives.

    arecord -f S16_LE -r 22050 -c 1 | zentrova live
    ffmpeg -i URL -f s16le -ac 1 -ar 22050 - | zentrova live --sr 22050

Each line starts with the time of its first frame and shows one column per
pitch class, marked as in the text picture of the other commands (the
strongest classes of the line with a full block). It ends at the end of the
input, or at Ctrl-C.
"""

import argparse
import sys
from collections.abc import Callable
from typing import Any, BinaryIO, TextIO

import numpy as np
from numpy.typing import NDArray

import zentrova
from zentrova._notation import pitch_class_labels
from zentrova._options import at_least, frequency
from zentrova._render import LEGEND, cell_marks
from zentrova._writers import printable

# Raw sample formats: the NumPy dtype and the scale to full range +-1.
_FORMATS: dict[str, tuple[np.dtype[np.generic], float]] = {
    "s16le": (np.dtype("<i2"), 1.0 / 32768.0),
    "f32le": (np.dtype("<f4"), 1.0),
}
_READ_BYTES = 1 << 14  # the most one read takes
_CELL_WIDTH = 3


def add_command(commands: "argparse._SubParsersAction[Any]") -> argparse.ArgumentParser:
    """Add the ``live`` command and its own options.

    The caller adds the chromagram's options (those of ``zentrova chroma``).
    """
    live: argparse.ArgumentParser = commands.add_parser(
        "live", help="scrolling chromagram of raw mono PCM from standard input", allow_abbrev=False,
        description="Read raw mono PCM from standard input and print a chromagram as it arrives: "
                    "one line per few frames, one column per pitch class. Ends at the end of the input or Ctrl-C.",
    )
    live.add_argument("--sr", type=frequency, default=22050.0, metavar="HZ",
                      help="sample rate of the input in Hz (default 22050)")
    live.add_argument("--format", choices=sorted(_FORMATS), default="s16le",
                      help="sample format: 16-bit integers or 32-bit floats, little-endian (default s16le)")
    live.add_argument("--frames-per-line", type=at_least(1), default=4, metavar="N",
                      help="frames averaged into one line (default 4)")
    return live


class _Printer:
    """Groups frames into lines and prints each line as soon as it is complete."""

    def __init__(self, out: TextIO, n_chroma: int, frames_per_line: int, seconds_per_frame: float) -> None:
        self._out = out
        self._frames_per_line = frames_per_line
        self._seconds_per_frame = seconds_per_frame
        self._pending = np.zeros((n_chroma, 0), np.float32)
        self._first_frame = 0
        labels = "".join(f"{label:<{_CELL_WIDTH}}" for label in pitch_class_labels(n_chroma))
        self._write(f"{'time':>8} │{labels.rstrip()}")

    def _write(self, line: str) -> None:
        self._out.write(printable(line) + "\n")

    def _print_line(self, frames: NDArray[np.float32]) -> None:
        seconds = self._first_frame * self._seconds_per_frame
        marks = "".join(f"{mark:<{_CELL_WIDTH}}" for mark in cell_marks(frames.mean(axis=1, dtype=np.float64)))
        self._write(f"{seconds:7.2f}s │{marks.rstrip()}")
        self._first_frame += frames.shape[1]

    def add(self, frames: NDArray[np.float32]) -> None:
        self._pending = np.concatenate([self._pending, frames], axis=1)
        while self._pending.shape[1] >= self._frames_per_line:
            self._print_line(self._pending[:, : self._frames_per_line])
            self._pending = self._pending[:, self._frames_per_line :]
        self._out.flush()

    def close(self) -> None:
        if self._pending.shape[1]:
            self._print_line(self._pending)
        milliseconds = self._frames_per_line * self._seconds_per_frame * 1000
        self._write(f"{LEGEND}; one line = {self._frames_per_line} frames = {milliseconds:.0f} ms")
        self._out.flush()


def _samples(data: bytes, dtype: np.dtype[np.generic], scale: float) -> NDArray[np.float32]:
    samples = np.frombuffer(data, dtype=dtype).astype(np.float32)
    if scale != 1.0:
        samples *= np.float32(scale)
    return samples


def run(args: argparse.Namespace, stream: zentrova.ChromaStream) -> None:
    """Read standard input to its end, pushing it into `stream` and printing its chromagram line by line.

    A reader that stops reading (``zentrova live | head``) raises BrokenPipeError, which the command takes
    as the end it asked for.
    """
    if sys.stdin is None:  # started with it closed (<&-): there is nothing to follow
        raise OSError("standard input is closed; pipe raw PCM into the command (see 'zentrova live --help')")
    dtype, scale = _FORMATS[args.format]
    printer = _Printer(sys.stdout, args.n_chroma, args.frames_per_line, args.hop_length / args.sr)
    source: BinaryIO = sys.stdin.buffer
    # read1 returns what a pipe holds as soon as it holds anything.
    read: Callable[[int], bytes] = getattr(source, "read1", source.read)
    partial = b""  # the bytes of a sample split between two reads
    while chunk := read(_READ_BYTES):
        data = partial + chunk
        whole = len(data) - len(data) % dtype.itemsize
        partial = data[whole:]
        printer.add(stream.push(_samples(data[:whole], dtype, scale)))
    printer.add(stream.finish())
    printer.close()

