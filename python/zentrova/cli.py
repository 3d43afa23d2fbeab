"""The ``zentrova`` command: chromagrams and CQT magnitudes of audio files.

    zentrova chroma FILE [-o OUT] [--hop-length N] [--bins-per-octave N] [--n-octaves N] [--n-chroma N] [--fmin HZ]
                    [--tuning BINS|estimate] [--filter-scale SCALE] [--gamma HZ]
    zentrova cqt FILE [-o OUT] [--hop-length N] [--n-bins N] [--bins-per-octave N] [--fmin HZ]
                 [--tuning BINS|estimate] [--filter-scale SCALE] [--gamma HZ]
    zentrova live [--sr HZ] [--format s16le|f32le] [--frames-per-line N] [--hop-length N] ...
    zentrova batch INPUT... -o OUT_DIR [--feature chroma|chroma-cens|cqt|cqt-complex|vqt|vqt-complex|hcqt|hcqt-complex]
                   [--format npy|zarr] [--dtype float32|float16]
                   [--sr HZ] [--jobs N] [--scheduler ADDRESS] [the feature's options] [--overwrite] [--quiet]
    zentrova tuning FILE... [--bins-per-octave N]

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
block by block, for the same result in memory bounded by the output; one
that comes through a pipe (``/dev/stdin``) is read whole.
``live`` prints a scrolling chromagram of raw PCM from standard input (see
zentrova._live); it takes the options of ``chroma``.

``batch`` runs :func:`zentrova.extract`: one .npy per input file in OUT_DIR
(or one Zarr store where OUT_DIR ends in .zarr, or with ``--format zarr``),
with OUT_DIR/manifest.csv and OUT_DIR/extraction.json; its exit status is 1
when some files failed (each named on stderr, with the manifest's path).
``--tuning estimate`` (``chroma``, ``cqt``, ``batch``) uses each
recording's own :func:`zentrova.estimate_tuning` on the transform's grid.

``tuning`` prints each file's estimated deviation from A440, one line per
file: ``FILE: +0.30 bins (+30.0 cents)``. A file that cannot be read is named
on stderr; the exit status is then 1 if others could be read (as ``batch``
with failed files), 2 if none could.

Every other failure is reported as one line on stderr with exit status 2,
and leaves no output file behind; Ctrl-C exits with status 130. A reader
of stdout that stops reading (``zentrova tuning *.wav | head -1``) ends
the command quietly, with status 0.
"""

import argparse
import csv
import functools
import importlib
import logging
import os
import stat
import sys
from collections.abc import Callable, Sequence
from typing import Any, BinaryIO, NoReturn, TextIO

import numpy as np
from numpy.typing import NDArray

import zentrova
from zentrova import _live
from zentrova._audio import audio_blocks, audio_length
from zentrova._example import EXAMPLE_NAME, example_signal
from zentrova._corpus.extract import FORMATS, ExtractionInterrupted, ExtractSummary
from zentrova._extras import MissingExtraError
from zentrova._files import write_atomically
from zentrova._corpus.job import DTYPES, FAILED
from zentrova._messages import escape_controls, one_line
from zentrova._options import (
    add_options,
    at_least,
    default_text,
    help_text,
    in_option_terms,
    metavar,
    option_name,
    option_type,
)
from zentrova._corpus.output_folder import SettingsMismatchError
from zentrova._parameters import CHROMA, CQT_MAGNITUDE, FEATURES, TUNING_ESTIMATE, Parameter
from zentrova._render import require_png
from zentrova._writers import WRITERS, Features, features, printable, text_picture

PROG = "zentrova"
EXIT_FAILED_FILES = 1
EXIT_FAILURE = 2
EXIT_INTERRUPTED = 130
OUTPUT_SUFFIXES = tuple(WRITERS)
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


# The commands of one file and the transform of each (its options are the transform's parameters).
_COMMANDS = {"chroma": (CHROMA, "chromagram: energy per pitch class and frame"),
             "cqt": (CQT_MAGNITUDE, "constant-Q transform magnitudes")}
# Failed files named on stderr at the end of a batch run; the manifest lists them all.
_FAILURES_SHOWN = 10


def _feature_option(feature: str) -> str:
    """A batch feature's name on the command line: cqt_complex is cqt-complex."""
    return feature.replace("_", "-")


def _add_command(commands: "argparse._SubParsersAction[_Parser]", name: str) -> None:
    transform, summary = _COMMANDS[name]
    command = commands.add_parser(name, help=summary, allow_abbrev=False)
    command.add_argument("file", nargs="?", metavar="FILE", help="audio file (WAV, FLAC, OGG, MP3, …); "
                         "without it a built-in example is used")
    command.add_argument("-o", "--output", metavar="OUT", help="write the result to OUT, ending in .npy, .csv or "
                         ".png (pictures need matplotlib)")
    add_options(command, transform, estimate=True)


def _add_tuning_command(commands: "argparse._SubParsersAction[_Parser]") -> None:
    command = commands.add_parser(
        "tuning", help="each file's deviation from A440, in bins and cents", allow_abbrev=False,
        description="One line per file: its estimated deviation from A440 in fractions of a bin and in cents. "
                    "Exit status 0: every file read, 1: some could not be read (named on stderr), 2: none could.",
    )
    command.add_argument("files", nargs="+", metavar="FILE", help="audio files (WAV, FLAC, OGG, MP3, …)")
    command.add_argument("--bins-per-octave", dest="bins_per_octave", type=at_least(1), default=12, metavar="N",
                         help="bins per octave of the grid the deviation is measured against (default 12)")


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
                         help="the output folder (made if missing); a name ending in .zarr is a Zarr store")
    command.add_argument("--format", choices=FORMATS, default=None,
                         help="npy: one .npy per input; zarr: one Zarr store of parts and an index, read back with "
                              "zentrova.open_features (default: zarr when OUT_DIR ends in .zarr, npy otherwise)")
    command.add_argument("--dtype", choices=DTYPES, default="float32",
                         help="the stored values' precision; an input past float16's range is a failed row "
                              "(default float32; complex features stay complex64)")
    command.add_argument("--feature", choices=[_feature_option(feature) for feature in FEATURES], default="chroma",
                         help="chromagrams, CENS chromagrams, CQT magnitudes, the complex CQT, the variable-Q "
                              "transform's magnitudes or complex values, or the harmonic CQT's (--harmonics) "
                              "magnitudes or complex values (default chroma)")
    command.add_argument("--sr", type=at_least(1), metavar="HZ",
                         help="resample every file to HZ first (default: keep each file's own rate)")
    command.add_argument("--jobs", type=at_least(1), metavar="N", help="files in flight at once (default: the "
                         "number of cores)")
    command.add_argument("--scheduler", metavar="ADDRESS",
                         help="run on a Dask cluster: a scheduler's address (tcp://HOST:8786), or local:N for N worker "
                              "processes on this machine; the workers must see the same files at the same paths")
    # Every feature's options, each once; those of another feature than the chosen one are refused after parsing.
    for parameter, defaults in _batch_parameters().items():
        command.add_argument(option_name(parameter.name), dest=parameter.name,
                             type=option_type(parameter, estimate=True), default=argparse.SUPPRESS,
                             metavar=metavar(parameter, estimate=True),
                             help=help_text(parameter, _defaults_text(defaults), estimate=True))
    command.add_argument("--overwrite", action="store_true",
                         help="recompute every file, and replace the features of an OUT_DIR made with other settings")
    command.add_argument("--quiet", action="store_true",
                         help="no progress bar, and no summary unless some files failed")


def _batch_parameters() -> dict[Parameter, dict[str, list[str]]]:
    """Every parameter of the batch's features, once, with its defaults: the features of each default."""
    found: dict[str, tuple[Parameter, dict[str, list[str]]]] = {}
    for feature, transform in FEATURES.items():
        for parameter in transform.parameters:
            _, defaults = found.setdefault(parameter.name, (parameter, {}))
            defaults.setdefault(default_text(parameter), []).append(_feature_option(feature))
    return dict(found.values())


def _defaults_text(defaults: dict[str, list[str]]) -> str:
    if len(defaults) == 1:
        return next(iter(defaults))
    return ", ".join(f"{value} for {' and '.join(features)}" for value, features in defaults.items())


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
    for name in _COMMANDS:
        _add_command(commands, name)
    add_options(_live.add_command(commands), _COMMANDS["chroma"][0])
    _add_batch_command(commands)
    _add_tuning_command(commands)
    return parser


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


def _with_options[T](args: argparse.Namespace, name: str, make: Callable[..., T]) -> T:
    """make(**the options of command `name`), a parameter it refuses named as the option the user typed."""
    parameters = _options_given(args, name)
    try:
        return make(**parameters)
    except ValueError as error:
        raise CliError(in_option_terms(one_line(error), parameters)) from error


def _options_given(args: argparse.Namespace, name: str) -> dict[str, Any]:
    """The parameters of command `name`'s transform, as parsed."""
    return {parameter.name: getattr(args, parameter.name) for parameter in _COMMANDS[name][0].parameters}


def _compute(args: argparse.Namespace, y: NDArray[np.float32], sr: int, title: str) -> Features:
    function = zentrova.chroma if args.command == "chroma" else zentrova.cqt_magnitude
    if args.tuning == TUNING_ESTIMATE:
        args.tuning = zentrova.estimate_tuning(y, sr, bins_per_octave=args.bins_per_octave)
    return _result(args, _with_options(args, args.command, functools.partial(function, y, sr)), sr, title)


def _compute_in_blocks(args: argparse.Namespace, path: str, sr: int, title: str) -> Features:
    """The result of _compute, bit for bit, from the file read and pushed through a stream block by block."""
    if args.tuning == TUNING_ESTIMATE:
        raise CliError(f"{path}: --tuning estimate needs the whole recording in memory, and this one is longer than "
                       f"{_long_file_seconds():g} s ({_LONG_FILE_VARIABLE}); give --tuning a number of bins")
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


def _result(args: argparse.Namespace, matrix: NDArray[np.float32], sr: int, title: str) -> Features:
    return features(_COMMANDS[args.command][0], matrix, sr, _options_given(args, args.command), title)


def _write_atomically(path: str, write: Callable[[BinaryIO], None]) -> None:
    """The file appears complete under its name, or not at all."""
    try:
        write_atomically(path, write)
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from error


def _describe(result: Features, n_samples: int) -> str:
    rows, frames = result.matrix.shape
    what = f"chromagram, {rows} classes" if result.freqs is None else f"CQT magnitudes, {rows} bins"
    return (f"{result.title}: {what} × {frames} frames; {n_samples / result.sr:.2f} s at {result.sr} Hz, "
            f"hop length {result.hop_length}")


def _write(output: str, result: Features) -> None:
    _write_atomically(output, lambda file: WRITERS[_output_suffix(output)](file, result))
    _say(f"wrote {output}")


def _run_batch(args: argparse.Namespace) -> int:
    feature = args.feature.replace("-", "_")
    allowed = [parameter.name for parameter in FEATURES[feature].parameters]
    given = {parameter.name: getattr(args, parameter.name) for parameter in _batch_parameters()
             if hasattr(args, parameter.name)}
    for parameter in given:
        if parameter not in allowed:
            raise CliError(f"{option_name(parameter)} is not an option of --feature {args.feature}; its options are "
                           f"{', '.join(map(option_name, allowed))}")
    if args.scheduler is not None:
        if args.jobs is not None:
            raise CliError("--jobs is for a run on this machine; with --scheduler the cluster's workers decide")
        _quieten_dask()
    try:
        summary = zentrova.extract(args.inputs, args.out_dir, feature=feature, sr=args.sr, jobs=args.jobs,
                                   progress=not args.quiet, overwrite=args.overwrite, scheduler=args.scheduler,
                                   format=args.format, dtype=args.dtype, **given)
    except SettingsMismatchError as error:
        differences = in_option_terms(error.differences, [*allowed, "sr", "feature"])
        raise CliError(f"{error.out_dir} holds features made with other settings ({differences}); add --overwrite "
                       "to replace them, or choose another OUT_DIR") from error
    except ValueError as error:
        raise CliError(in_option_terms(one_line(error), allowed)) from error
    except ExtractionInterrupted as interrupted:
        done = interrupted.summary
        _say(f"{PROG}: interrupted: {done.done + done.skipped} of the files done and kept, {done.failed} failed, "
             f"listed in {done.manifest}; run the same command again to do the rest", sys.stderr)
        return EXIT_INTERRUPTED
    if summary.failed:
        _report_failures(summary)
        return EXIT_FAILED_FILES
    if not args.quiet:
        _say(str(summary))
    return 0


def _run_tuning(args: argparse.Namespace) -> int:
    """Each file's estimate on a line of stdout, each file that cannot be read on a line of stderr."""
    failed = 0
    for path in args.files:
        try:
            _check_file(path)
            y, sr = _read(path)
        except CliError as error:
            _fail(str(error))
            failed += 1
            continue
        tuning = zentrova.estimate_tuning(y, sr, bins_per_octave=args.bins_per_octave)
        cents = tuning * 1200.0 / args.bins_per_octave
        _say(f"{path}: {tuning:+.2f} bins ({cents:+.1f} cents)")
    if failed == len(args.files):
        return EXIT_FAILURE
    return EXIT_FAILED_FILES if failed else 0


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
        _say(line, sys.stderr)


def _analyse(args: argparse.Namespace) -> tuple[Features, int]:
    """The result, and the number of samples it covers."""
    if args.file is None:
        y, sr = example_signal()
        return _compute(args, y, sr, EXAMPLE_NAME), y.size
    _check_file(args.file)
    title = os.path.basename(args.file)
    # A pipe (/dev/stdin, <(...)) can be read once only: its header cannot be looked at first.
    if stat.S_ISREG(os.stat(args.file).st_mode):
        long, sr, n_samples = _is_long(args.file)
        if long:
            return _compute_in_blocks(args, args.file, sr, title), n_samples
    y, sr = _read(args.file)
    return _compute(args, y, sr, title), y.size


def _run(args: argparse.Namespace) -> int:
    if args.command == "live":
        _live.run(args, _with_options(args, "chroma", functools.partial(zentrova.ChromaStream, args.sr)))
        return 0
    if args.command == "batch":
        return _run_batch(args)
    if args.command == "tuning":
        return _run_tuning(args)
    output: str | None = args.output
    # A picture asked for is refused before any work when it cannot be drawn.
    if output is not None and _output_suffix(output) == ".png":
        require_png()
    result, n_samples = _analyse(args)
    if args.file is None or output is None:
        _say(_describe(result, n_samples))
        print(printable(text_picture(result)))
    if output is not None:
        _write(output, result)
    elif args.file is None:
        # The example's picture is a bonus: without matplotlib, or in a folder it cannot be written to, the text
        # above is the result.
        picture = f"demo-{args.command}.png"
        try:
            require_png()
            _write(picture, result)
        except (MissingExtraError, CliError) as error:
            _say(f"{picture} not written: {one_line(error)}")
    return 0


def _say(line: str, stream: TextIO | None = None) -> None:
    """Print one line (on stdout by default), flushed: a file name in it cannot break it or drive the terminal."""
    out = stream or sys.stdout
    print(printable(escape_controls(line), out), file=out, flush=True)


def _fail(message: str) -> int:
    _say(f"{PROG}: error: {message}", sys.stderr)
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
    except BrokenPipeError:
        # The reader of stdout stopped reading (| head): it has what it wanted. Nothing more can be shown, and
        # the interpreter's last flush must not complain either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (ValueError, OSError, RuntimeError, MemoryError, ImportError) as error:
        return _fail(one_line(error))
    except Exception as error:  # never a traceback for the user, but say what broke
        return _fail(f"unexpected {type(error).__name__}: {one_line(error)}")
