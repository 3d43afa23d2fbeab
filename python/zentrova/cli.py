"""The ``zentrova`` command: chromagrams and CQT magnitudes of audio files.

    zentrova chroma FILE [-o OUT] [--hop-length N] [--bins-per-octave N] [--n-octaves N] [--n-chroma N] [--fmin HZ]
    zentrova cqt FILE [-o OUT] [--hop-length N] [--n-bins N] [--bins-per-octave N] [--fmin HZ]
    zentrova live [--sr HZ] [--format s16le|f32le] [--frames-per-line N] [--hop-length N] ...

The options are the parameters of the package's functions, ``--hop-length``
for ``hop_length`` and so on, and an error names the option as typed.
OUT ends in .npy (the float32 matrix, rows by frames), .csv (one line per
frame: its time in seconds, then one value per row) or .png (a picture,
which needs matplotlib). Without OUT the result is drawn as text on the
terminal. Without FILE a built-in example (a synthesised chord progression)
is used, drawn on the terminal and, unless OUT is given, also written to
demo-chroma.png (demo-cqt.png for ``cqt``) where matplotlib is installed;
with no arguments at all that is what ``zentrova chroma`` does. A recording
longer than 20 minutes (ZENTROVA_LONG_FILE_SECONDS) is read and transformed
block by block, for the same result in memory bounded by the output.
``live`` prints a scrolling chromagram of raw PCM from standard input (see
zentrova._live); it takes the options of ``chroma``.

Every failure is reported as one line on stderr with exit status 2, and
leaves no output file behind.
"""

import argparse
import contextlib
import functools
import math
import os
import re
import secrets
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO, NoReturn

import numpy as np
from numpy.typing import NDArray

import zentrova
from zentrova import _live
from zentrova._audio import audio_blocks, audio_length
from zentrova._example import EXAMPLE_NAME, example_signal
from zentrova._extras import MissingExtraError
from zentrova._notation import note_name, pitch_class_labels, to_ascii
from zentrova._render import require_png, text_rendering, write_chroma_png, write_cqt_png

PROG = "zentrova"
EXIT_FAILURE = 2
OUTPUT_SUFFIXES = (".npy", ".csv", ".png")
# Recordings longer than this are transformed block by block.
LONG_FILE_SECONDS = 20 * 60
_LONG_FILE_VARIABLE = "ZENTROVA_LONG_FILE_SECONDS"
_FILE_BLOCK = 1 << 18  # samples read and pushed at once


class CliError(Exception):
    """A failure to report on one line of stderr with exit status 2."""


class _Parser(argparse.ArgumentParser):
    # argparse would print the usage as well and exit by itself.
    def error(self, message: str) -> NoReturn:
        raise CliError(f"{message} (see '{PROG} --help')")


def _at_least(lowest: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < lowest:
            raise argparse.ArgumentTypeError(f"must be at least {lowest}, got {value}")
        return value

    return parse


def _frequency(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a frequency in Hz, got {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of Hz above 0, got {text!r}")
    return value


_HOP_LENGTH = ("hop_length", _at_least(1), 512, "N", "hop length in samples (default 512)")
_FMIN = ("fmin", _frequency, None, "HZ", "lowest frequency in Hz (default C1, 32.70 Hz)")
# Each command's options: (parameter of its package function, parse, default, metavar, help).
_PARAMETERS: dict[str, tuple[tuple[str, Callable[[str], Any], Any, str, str], ...]] = {
    "chroma": (
        _HOP_LENGTH,
        ("bins_per_octave", _at_least(1), 36, "N", "CQT bins per octave (default 36)"),
        ("n_octaves", _at_least(1), 7, "N", "octaves analysed (default 7)"),
        ("n_chroma", _at_least(1), 12, "N", "pitch classes (default 12)"),
        _FMIN,
    ),
    "cqt": (
        _HOP_LENGTH,
        ("n_bins", _at_least(2), 84, "N", "number of bins (default 84)"),
        ("bins_per_octave", _at_least(1), 12, "N", "bins per octave (default 12)"),
        _FMIN,
    ),
}


def _option(parameter: str) -> str:
    """The command line's name of a parameter: hop_length is --hop-length."""
    return "--" + parameter.replace("_", "-")


def _add_options(command: argparse.ArgumentParser, name: str) -> None:
    for parameter, parse, default, metavar, text in _PARAMETERS[name]:
        command.add_argument(_option(parameter), dest=parameter, type=parse, default=default, metavar=metavar,
                             help=text)


def _add_command(commands: "argparse._SubParsersAction[_Parser]", name: str, summary: str) -> None:
    command = commands.add_parser(name, help=summary, allow_abbrev=False)
    command.add_argument("file", nargs="?", metavar="FILE", help="audio file (WAV, FLAC, OGG, MP3, …); "
                         "without it a built-in example is used")
    command.add_argument("-o", "--output", metavar="OUT", help="write the result to OUT, ending in .npy, .csv or "
                         ".png (pictures need matplotlib)")
    _add_options(command, name)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``zentrova`` command."""
    parser = _Parser(
        prog=PROG,
        description="Constant-Q transforms and chromagrams of audio files.",
        epilog=(
            "OUT ends in .npy (float32, rows by frames), .csv (a line per frame: time in seconds, then the rows) "
            "or .png (a picture, with matplotlib); without OUT the result is drawn on the terminal. Without FILE "
            "a built-in example (C, Am, F, G) is drawn, and written to demo-chroma.png or demo-cqt.png where "
            "matplotlib is installed; without any argument that is 'zentrova chroma'. Failures: one line on "
            "stderr, exit status 2."
        ),
        allow_abbrev=False,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {zentrova.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    _add_command(commands, "chroma", "chromagram: energy per pitch class and frame")
    _add_command(commands, "cqt", "constant-Q transform magnitudes")
    _add_options(_live.add_command(commands, _at_least, _frequency), "chroma")
    return parser


@dataclass(frozen=True)
class _Result:
    matrix: NDArray[np.float32]  # rows by frames
    labels: list[str]  # one per row
    freqs: NDArray[np.float64] | None  # bin frequencies in Hz for the CQT; None for a chromagram
    sr: int
    hop_length: int
    title: str

    @property
    def seconds_per_frame(self) -> float:
        return self.hop_length / self.sr


def _output_suffix(output: str) -> str:
    suffix = os.path.splitext(output)[1].lower()
    if suffix not in OUTPUT_SUFFIXES:
        raise CliError(f"OUT must end in {', '.join(OUTPUT_SUFFIXES)}; got {output!r}")
    return suffix


def _read_error(error: Exception) -> CliError:
    # soundfile's messages already name the file and the reason.
    return CliError(_one_line(error))


def _check_file(path: str) -> None:
    if not os.path.exists(path):
        raise CliError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CliError(f"{path}: is a directory, not an audio file")


def _read(path: str) -> tuple[NDArray[np.float32], int]:
    try:
        y, sr = zentrova.load_audio(path)
    except (OSError, RuntimeError) as error:
        raise _read_error(error) from error
    if y.size == 0:
        raise CliError(f"{path}: the file holds no samples")
    return y, sr


def _long_file_seconds() -> float:
    text = os.environ.get(_LONG_FILE_VARIABLE)
    try:
        return float(text) if text else LONG_FILE_SECONDS
    except ValueError:
        raise CliError(f"{_LONG_FILE_VARIABLE} must be a number of seconds, got {text!r}") from None


def _is_long(path: str) -> tuple[bool, int, int]:
    """Whether the file is to be read in blocks, its sample rate and its length, from its header."""
    try:
        sr, n_samples = audio_length(path)
    except (OSError, RuntimeError) as error:
        raise _read_error(error) from error
    return n_samples > _long_file_seconds() * sr, sr, n_samples


def _in_option_terms(message: str, parameters: Iterable[str]) -> str:
    """The package's message with every parameter named as the option the user typed."""
    return re.sub(rf"\b({'|'.join(parameters)})\b", lambda match: _option(match[1]), message)


def _with_options[T](args: argparse.Namespace, name: str, make: Callable[..., T]) -> T:
    """make(**the options of command `name`), a parameter it refuses named as the option the user typed."""
    parameters = {parameter: getattr(args, parameter) for parameter, *_ in _PARAMETERS[name]}
    try:
        return make(**parameters)
    except ValueError as error:
        raise CliError(_in_option_terms(_one_line(error), parameters)) from error


def _compute(args: argparse.Namespace, y: NDArray[np.float32], sr: int, title: str) -> _Result:
    function = zentrova.chroma if args.command == "chroma" else zentrova.cqt_magnitude
    return _result(args, _with_options(args, args.command, functools.partial(function, y, sr)), sr, title)


def _compute_in_blocks(args: argparse.Namespace, path: str, sr: int, title: str) -> _Result:
    """The result of _compute, bit for bit, from the file read and pushed through a stream block by block."""
    stream: zentrova.ChromaStream | zentrova.CqtStream[np.float32]
    if args.command == "chroma":
        stream = _with_options(args, "chroma", functools.partial(zentrova.ChromaStream, sr))
    else:
        stream = _with_options(args, "cqt", functools.partial(zentrova.CqtStream, sr))
    try:
        pieces = [stream.push(block) for block in audio_blocks(path, _FILE_BLOCK)]
    except (OSError, RuntimeError) as error:
        raise _read_error(error) from error
    pieces.append(stream.finish())
    return _result(args, np.concatenate(pieces, axis=1), sr, title)


def _result(args: argparse.Namespace, matrix: NDArray[np.float32], sr: int, title: str) -> _Result:
    if args.command == "chroma":
        return _Result(matrix, pitch_class_labels(args.n_chroma), None, sr, args.hop_length, title)
    freqs = zentrova.cqt_frequencies(args.n_bins, args.bins_per_octave, args.fmin)
    return _Result(matrix, [note_name(f) for f in freqs], freqs, sr, args.hop_length, title)


def _write_npy(file: BinaryIO, result: _Result) -> None:
    np.save(file, result.matrix)


def _write_csv(file: BinaryIO, result: _Result) -> None:
    times = zentrova.frame_times(result.matrix.shape[1], result.sr, result.hop_length)
    table = np.column_stack([times, result.matrix.T.astype(np.float64)])
    header = ",".join(["time_s", *result.labels])
    # Times to the microsecond; 9 significant digits give every float32 value back exactly.
    formats = ["%.6f"] + ["%.9g"] * result.matrix.shape[0]
    np.savetxt(file, table, fmt=formats, delimiter=",", header=header, comments="", encoding="utf-8")


def _write_png(file: BinaryIO, result: _Result) -> None:
    if result.freqs is None:
        write_chroma_png(file, result.matrix, result.seconds_per_frame, result.title)
    else:
        write_cqt_png(file, result.matrix, result.freqs, result.seconds_per_frame, result.title)


_WRITERS: dict[str, Callable[[BinaryIO, _Result], None]] = {".npy": _write_npy, ".csv": _write_csv, ".png": _write_png}


def _open_temporary(path: str) -> tuple[int, str]:
    """A new file beside path, created with the usual permissions (0o666 less the umask)."""
    directory, name = os.path.split(os.path.abspath(path))
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        temporary = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
        with contextlib.suppress(FileExistsError):
            return os.open(temporary, flags, 0o666), temporary


def _write_atomically(path: str, write: Callable[[BinaryIO], None]) -> None:
    """The file appears complete under its name, or not at all."""
    try:
        descriptor, temporary = _open_temporary(path)
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from error
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
        os.replace(temporary, path)
    except OSError as error:
        _remove_quietly(temporary)
        raise CliError(f"cannot write {path}: {error.strerror or error}") from error
    except BaseException:
        _remove_quietly(temporary)
        raise


def _remove_quietly(path: str) -> None:
    with contextlib.suppress(OSError):
        os.unlink(path)


def _printable(text: str, stream: object = None) -> str:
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


def _describe(result: _Result, n_samples: int) -> str:
    rows, frames = result.matrix.shape
    what = f"chromagram, {rows} classes" if result.freqs is None else f"CQT magnitudes, {rows} bins"
    return (f"{result.title}: {what} × {frames} frames; {n_samples / result.sr:.2f} s at {result.sr} Hz, "
            f"hop length {result.hop_length}")


def _write(output: str, result: _Result) -> None:
    _write_atomically(output, lambda file: _WRITERS[_output_suffix(output)](file, result))
    print(_printable(f"wrote {output}"))


def _analyse(args: argparse.Namespace) -> tuple[_Result, int]:
    """The result, and the number of samples it covers."""
    if args.file is None:
        y, sr = example_signal()
        return _compute(args, y, sr, EXAMPLE_NAME), y.size
    _check_file(args.file)
    title = os.path.basename(args.file)
    long, sr, n_samples = _is_long(args.file)
    if long:
        return _compute_in_blocks(args, args.file, sr, title), n_samples
    y, sr = _read(args.file)
    return _compute(args, y, sr, title), y.size


def _run(args: argparse.Namespace) -> None:
    if args.command == "live":
        _live.run(args, _with_options(args, "chroma", functools.partial(zentrova.ChromaStream, args.sr)), _printable)
        return
    output: str | None = args.output
    # A picture asked for is refused before any work when it cannot be drawn.
    if output is not None and _output_suffix(output) == ".png":
        require_png()
    result, n_samples = _analyse(args)
    if args.file is None or output is None:
        print(_printable(_describe(result, n_samples)))
        print(_printable(text_rendering(result.matrix, result.labels, result.seconds_per_frame)))
    if output is not None:
        _write(output, result)
    elif args.file is None:
        # The example's picture is a bonus: without matplotlib the text above is the result.
        picture = f"demo-{args.command}.png"
        try:
            require_png()
        except MissingExtraError as error:
            print(_printable(f"{picture} not written: {_one_line(error)}"))
            return
        _write(picture, result)


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _fail(message: str) -> int:
    print(_printable(f"{PROG}: error: {message}", sys.stderr), file=sys.stderr)
    return EXIT_FAILURE


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``zentrova`` command with argv (default: the process's arguments); returns the exit status.

    0 on success, 2 on any failure (reported as one line on stderr), 130
    when interrupted.
    """
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        _run(build_parser().parse_args(arguments or ["chroma"]))
    except CliError as error:
        return _fail(str(error))
    except KeyboardInterrupt:
        return 130
    except (ValueError, OSError, RuntimeError, MemoryError, ImportError) as error:
        return _fail(_one_line(error))
    except Exception as error:  # never a traceback for the user, but say what broke
        return _fail(f"unexpected {type(error).__name__}: {_one_line(error)}")
    return 0
