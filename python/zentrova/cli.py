"""The ``zentrova`` command: chromagrams and CQT magnitudes of audio files.

    zentrova chroma FILE [-o OUT] [--hop-length N] [--bins-per-octave N] [--n-octaves N] [--n-chroma N] [--fmin HZ]
    zentrova cqt FILE [-o OUT] [--hop-length N] [--n-bins N] [--bins-per-octave N] [--fmin HZ]
    zentrova live [--sr HZ] [--format s16le|f32le] [--frames-per-line N] [--hop-length N] ...
    zentrova batch INPUT... -o OUT_DIR [--feature chroma|cqt|cqt-complex] [--sr HZ] [--jobs N]
                   [--scheduler ADDRESS] [the feature's options] [--overwrite] [--quiet]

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

``batch`` runs :func:`zentrova.extract`: one .npy per input file in OUT_DIR,
with OUT_DIR/manifest.csv and OUT_DIR/extraction.json; its exit status is 1
when some files failed (each named on stderr, with the manifest's path).

Every other failure is reported as one line on stderr with exit status 2,
and leaves no output file behind; Ctrl-C exits with status 130.
"""

import argparse
import csv
import functools
import importlib
import logging
import math
import os
import re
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
from zentrova._extract import (
    FAILED,
    ExtractionInterrupted,
    ExtractSummary,
    SettingsMismatchError,
    feature_defaults,
    one_line,
)
from zentrova._extras import MissingExtraError
from zentrova._files import write_atomically
from zentrova._notation import note_name, pitch_class_labels, to_ascii
from zentrova._render import require_png, text_rendering, write_chroma_png, write_cqt_png

PROG = "zentrova"
EXIT_FAILED_FILES = 1
EXIT_FAILURE = 2
EXIT_INTERRUPTED = 130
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


# batch --feature NAME: the feature's name in zentrova.extract, and which options' set it takes.
_BATCH_FEATURES = {"chroma": ("chroma", "chroma"), "cqt": ("cqt", "cqt"), "cqt-complex": ("cqt_complex", "cqt")}
# Failed files named on stderr at the end of a batch run; the manifest lists them all.
_FAILURES_SHOWN = 10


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


def _add_batch_command(commands: "argparse._SubParsersAction[_Parser]") -> None:
    command = commands.add_parser(
        "batch", help="features of many files (folders walked) into a folder of .npy files", allow_abbrev=False,
        description="One .npy per input file in OUT_DIR (at its path relative to the input folder, plus .npy), "
                    "OUT_DIR/manifest.csv (a row per input: status, error, rate, duration, frames) and "
                    "OUT_DIR/extraction.json (the settings). Files already done are skipped; run the same command "
                    "again to resume. Exit status 0: every file done, 1: some failed, 2: a usage error.",
    )
    command.add_argument("inputs", nargs="+", metavar="INPUT", help="audio files, and folders walked for audio files")
    command.add_argument("-o", "--output", dest="out_dir", metavar="OUT_DIR", required=True,
                         help="the output folder (made if missing)")
    command.add_argument("--feature", choices=list(_BATCH_FEATURES), default="chroma",
                         help="chromagrams, CQT magnitudes or the complex CQT (default chroma)")
    command.add_argument("--sr", type=_at_least(1), metavar="HZ",
                         help="resample every file to HZ first (default: keep each file's own rate)")
    command.add_argument("--jobs", type=_at_least(1), metavar="N", help="files in flight at once (default: the "
                         "number of cores)")
    command.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on a Dask cluster: a scheduler's address (tcp://HOST:8786), or local:N for N worker "
                              "processes on this machine; the workers must see the same files at the same paths")
    # Every feature's options, each once; those of another feature than the chosen one are refused after parsing.
    options: dict[str, tuple[Callable[[str], Any], str, str, dict[str, str]]] = {}
    for name, (feature, options_of) in _BATCH_FEATURES.items():
        if name == options_of:
            for parameter, parse, _, metavar, text in _PARAMETERS[options_of]:
                default = feature_defaults(feature)[parameter]
                entry = options.setdefault(parameter, (parse, metavar, re.sub(r" \(default [^)]*\)$", "", text), {}))
                entry[3][name] = "C1" if default is None else str(default)
    for parameter, (parse, metavar, text, defaults) in options.items():
        if len(set(defaults.values())) == 1 and len(defaults) > 1:
            default_text = next(iter(defaults.values()))
        else:
            default_text = ", ".join(f"{value} for {name}" for name, value in defaults.items())
        command.add_argument(_option(parameter), dest=parameter, type=parse, default=argparse.SUPPRESS,
                             metavar=metavar, help=f"{text} (default {default_text})")
    command.add_argument("--overwrite", action="store_true",
                         help="recompute every file, and replace the features of an OUT_DIR made with other settings")
    command.add_argument("--quiet", action="store_true",
                         help="no progress bar, and no summary unless some files failed")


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
    _add_batch_command(commands)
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
    return CliError(one_line(error))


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
        raise CliError(_in_option_terms(one_line(error), parameters)) from error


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


def _write_atomically(path: str, write: Callable[[BinaryIO], None]) -> None:
    """The file appears complete under its name, or not at all."""
    try:
        write_atomically(path, write)
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from error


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


def _run_batch(args: argparse.Namespace) -> int:
    feature, options_of = _BATCH_FEATURES[args.feature]
    allowed = [parameter for parameter, *_ in _PARAMETERS[options_of]]
    given = {parameter: value for parameter, value in vars(args).items()
             if parameter in {p for options in _PARAMETERS.values() for p, *_ in options}}
    for parameter in given:
        if parameter not in allowed:
            raise CliError(f"{_option(parameter)} is not an option of --feature {args.feature}; its options are "
                           f"{', '.join(map(_option, allowed))}")
    if args.scheduler is not None:
        if args.jobs is not None:
            raise CliError("--jobs is for a run on this machine; with --scheduler the cluster's workers decide")
        _quieten_dask()
    try:
        summary = zentrova.extract(args.inputs, args.out_dir, feature=feature, sr=args.sr, jobs=args.jobs,
                                   progress=not args.quiet, overwrite=args.overwrite, scheduler=args.scheduler,
                                   **given)
    except SettingsMismatchError as error:
        differences = _in_option_terms(error.differences, [*allowed, "sr", "feature"])
        raise CliError(f"{error.out_dir} holds features made with other settings ({differences}); add --overwrite "
                       "to replace them, or choose another OUT_DIR") from error
    except ValueError as error:
        raise CliError(_in_option_terms(one_line(error), allowed)) from error
    except ExtractionInterrupted as interrupted:
        done = interrupted.summary
        print(_printable(f"{PROG}: interrupted: {done.done + done.skipped} of the files done and kept, "
                         f"{done.failed} failed, listed in {done.manifest}; run the same command again to do the "
                         "rest", sys.stderr), file=sys.stderr)
        return EXIT_INTERRUPTED
    if summary.failed:
        _report_failures(summary)
        return EXIT_FAILED_FILES
    if not args.quiet:
        print(_printable(str(summary)))
    return 0


def _quieten_dask() -> None:
    """Dask logs its connections and reconnections on stderr; the command reports on one line of its own."""
    try:
        importlib.import_module("distributed")  # which sets its loggers' levels, set over here
    except ImportError:
        return  # extract says which extra brings it
    for name in [*logging.root.manager.loggerDict, "distributed"]:
        if name == "distributed" or name.startswith("distributed."):
            logging.getLogger(name).setLevel(logging.CRITICAL)


def _report_failures(summary: ExtractSummary) -> None:
    """The failed files and their errors on stderr (the first few), then the summary."""
    lines = []
    try:
        with open(summary.manifest, encoding="utf-8", errors="surrogateescape", newline="") as file:
            failed = [row for row in csv.DictReader(file) if row["status"] == FAILED]
    except (OSError, csv.Error, KeyError):
        failed = []
    for row in failed[:_FAILURES_SHOWN]:
        lines.append(f"{PROG}: failed: {row['input']}: {row['error']}")
    if len(failed) > _FAILURES_SHOWN:
        lines.append(f"{PROG}: … and {len(failed) - _FAILURES_SHOWN} more")
    lines.append(f"{PROG}: {summary}")
    for line in lines:
        print(_printable(line, sys.stderr), file=sys.stderr)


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


def _run(args: argparse.Namespace) -> int:
    if args.command == "live":
        _live.run(args, _with_options(args, "chroma", functools.partial(zentrova.ChromaStream, args.sr)), _printable)
        return 0
    if args.command == "batch":
        return _run_batch(args)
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
            print(_printable(f"{picture} not written: {one_line(error)}"))
            return 0
        _write(picture, result)
    return 0


def _fail(message: str) -> int:
    print(_printable(f"{PROG}: error: {message}", sys.stderr), file=sys.stderr)
    return EXIT_FAILURE


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``zentrova`` command with argv (default: the process's arguments); returns the exit status.

    0 on success, 1 when ``batch`` finished but some files failed, 2 on any
    other failure (reported as one line on stderr), 130 when interrupted.
    """
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        return _run(build_parser().parse_args(arguments or ["chroma"]))
    except CliError as error:
        return _fail(str(error))
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except (ValueError, OSError, RuntimeError, MemoryError, ImportError) as error:
        return _fail(one_line(error))
    except Exception as error:  # never a traceback for the user, but say what broke
        return _fail(f"unexpected {type(error).__name__}: {one_line(error)}")
