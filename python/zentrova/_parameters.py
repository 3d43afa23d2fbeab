"""The transforms of the package and their parameters, in one table.

Every parameter is defined once (its name, type and range, its default and
its one-line help) and each transform lists the parameters it takes, in the
order of its compiled function. The functions' and streams' argument checks,
the command line's options and the batch's features all read this table; a
test holds the functions' and streams' signatures to it. A parameter shared
by several transforms is one :class:`Parameter` listed by each; a transform
that wants another default lists it with :meth:`Parameter.defaulting_to`.
"""

import dataclasses
import math
import numbers
import operator
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, SupportsIndex, cast

import numpy as np
from numpy.typing import NDArray

from zentrova._cens import cens_from_energies

#: The lowest bin frequency used when ``fmin`` is None: C1 = 440 * 2**(-45/12) Hz.
DEFAULT_FMIN = 32.70319566257483

INT32_MAX = 2**31 - 1


def integer(name: str, value: object, lowest: int) -> int:
    """value as an int from lowest to 2**31 - 1: TypeError for a non-integer, ValueError out of range."""
    if not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    number = operator.index(value)
    if not lowest <= number <= INT32_MAX:
        raise ValueError(f"{name} must be an integer from {lowest} to {INT32_MAX}, got {number}")
    return number


def real(name: str, value: object) -> float:
    """value as a float: TypeError for anything but a real number."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    return float(value)


def positive_finite(name: str, value: object, unit: str) -> float:
    """value as a finite float above 0: TypeError for a non-real, ValueError otherwise."""
    number = real(name, value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(f"{name} must be a finite number of {unit} above 0, got {number!r}")
    return number


def sample_rate(value: object) -> int:
    """A rate to resample to, in whole Hz: TypeError for a non-integer, ValueError for one below 1."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"sr must be None or an integer number of Hz, got {value!r}")
    rate = operator.index(value)
    if rate < 1:
        raise ValueError(f"sr must be None or a positive integer number of Hz, got {rate}")
    return rate


def lowest_frequency(value: object) -> float:
    """fmin as the compiled module takes it: None becomes 0, its own way of saying C1."""
    if value is None:
        return 0.0
    number = real("fmin", value)
    if not (math.isfinite(number) and number > 0.0):
        raise ValueError(
            f"fmin must be None (the default C1 = {DEFAULT_FMIN} Hz) or a finite number of Hz above 0, got {number!r}"
        )
    return number


def tuning_in_bins(value: object) -> float:
    """tuning as a finite fraction of a bin in [-0.5, 0.5)."""
    number = real("tuning", value)
    if not -0.5 <= number < 0.5:
        raise ValueError(f"tuning must be a number of bins from -0.5 (included) to 0.5 (excluded), got {number!r}")
    return number


def bandwidth_offset(value: object) -> float | None:
    """gamma as the compiled module takes it: None (each bin's critical-band value) or a finite number of Hz >= 0."""
    if value is None:
        return None
    number = real("gamma", value)
    if not (math.isfinite(number) and number >= 0.0):
        raise ValueError(f"gamma must be None (the critical-band default) or a finite number of Hz of at least 0, "
                         f"got {number!r}")
    return number


def harmonic_list(value: object) -> tuple[float, ...]:
    """harmonics as the compiled module takes them: a non-empty sequence of distinct finite numbers above 0, in
    any order, as a tuple of floats."""
    if isinstance(value, str | bytes) or not isinstance(value, Sequence | np.ndarray):
        raise TypeError(f"harmonics must be a sequence of numbers, e.g. (0.5, 1, 2, 3), got {value!r}")
    harmonics = tuple(real("harmonics", harmonic) for harmonic in value)
    for harmonic in harmonics:
        if not (math.isfinite(harmonic) and harmonic > 0.0):
            raise ValueError(f"harmonics must be finite numbers above 0, got {harmonic!r}")
    if not harmonics:
        raise ValueError("harmonics must hold at least one harmonic, got none")
    repeated = sorted({harmonic for harmonic in harmonics if harmonics.count(harmonic) > 1})
    if repeated:
        raise ValueError(f"harmonics must all differ, got {repeated[0]!r} more than once")
    return harmonics


def smoothing_length(value: object) -> int | None:
    """win_len_smooth: None (no smoothing) or an integer of at least 1."""
    return None if value is None else integer("win_len_smooth", value, 1)


def signal_length(value: object) -> int | None:
    """length: None (as the coefficients' frames imply) or an integer of at least 1."""
    return None if value is None else integer("length", value, 1)


def tolerance(value: object) -> float:
    """tol: a finite number of at least 0."""
    number = real("tol", value)
    if not (math.isfinite(number) and number >= 0.0):
        raise ValueError(f"tol must be a finite number of at least 0, got {number!r}")
    return number


def momentum_factor(value: object) -> float:
    """momentum: a finite number from 0 to 1 (included): more overshoots every iteration."""
    number = real("momentum", value)
    if not (math.isfinite(number) and 0.0 <= number <= 1.0):
        raise ValueError(f"momentum must be a number from 0 to 1 (both included), got {number!r}")
    return number


def thread_bound(value: object) -> int:
    """threads as the compiled module takes it: None becomes 0, its own way of saying "as ZENTROVA_THREADS says"."""
    if value is None:
        return 0
    return integer("threads", value, 1)


#: The batch's and the command line's value of ``tuning`` for each recording's own estimate.
TUNING_ESTIMATE = "estimate"

#: A parameter's value: a number, a list of them, or None (see each parameter's ``none_means``).
Value = int | float | tuple[float, ...] | None

#: How the compiled function takes a parameter: in its place among the positional arguments, as a keyword, or
#: not at all (the package applies it to the compiled function's result).
Passing = Literal["positional", "keyword", "package"]


@dataclass(frozen=True)
class Parameter:
    """One parameter of the transforms.

    Attributes
    ----------
    name : str
        The keyword of the package's functions and streams.
    default : int, float, tuple of float or None
        The value when it is not given.
    kind : type
        ``int``, ``float`` or ``tuple`` (of floats, comma-separated): what the
        command line parses.
    lowest : int or None
        The smallest value of an integer parameter (the largest is 2**31 - 1);
        None for a real one, whose check says its range.
    help : str
        One line for the command line's help, without the default.
    metavar : str
        The value's name in the command line's help.
    check : callable
        ``check(value)`` is the value the compiled module takes, or raises
        TypeError (wrong type) or ValueError (out of range) naming the parameter.
    none_means : str
        What a default of None stands for, as the help says it.
    allowed : str
        The values the command line takes for a real parameter, as its
        errors say it (None, which it cannot spell, left out).
    passing : {"positional", "keyword", "package"}
        How the compiled function takes it (see :data:`Passing`).
    """

    name: str
    default: Value
    kind: type
    lowest: int | None
    help: str
    metavar: str
    check: Callable[[object], Value]
    none_means: str = ""
    allowed: str = ""
    passing: Passing = "positional"

    def defaulting_to(self, default: Value) -> "Parameter":
        """The same parameter with another default, for a transform that wants it."""
        return dataclasses.replace(self, default=default)


def _integer_parameter(name: str, default: int, lowest: int, help: str) -> Parameter:
    return Parameter(name, default, int, lowest, help, "N", lambda value: integer(name, value, lowest))


HOP_LENGTH = _integer_parameter("hop_length", 512, 1, "hop length in samples")
FMIN = Parameter("fmin", None, float, None, "lowest frequency in Hz", "HZ", lowest_frequency,
                 none_means=f"C1, {DEFAULT_FMIN:.2f} Hz", allowed="a finite number of Hz above 0")
N_BINS = _integer_parameter("n_bins", 84, 1, "number of bins")
BINS_PER_OCTAVE = _integer_parameter("bins_per_octave", 12, 1, "bins per octave")
N_OCTAVES = _integer_parameter("n_octaves", 7, 1, "octaves analysed")
N_CHROMA = _integer_parameter("n_chroma", 12, 1, "pitch classes")
TUNING = Parameter("tuning", 0.0, float, None, "deviation from A440 in fractions of a bin", "BINS", tuning_in_bins,
                   allowed="a number of bins from -0.5 (included) to 0.5 (excluded)", passing="keyword")
FILTER_SCALE = Parameter("filter_scale", 1.0, float, None, "factor on every filter's length", "SCALE",
                         lambda value: positive_finite("filter_scale", value, "times the filter length"),
                         allowed="a finite number above 0", passing="keyword")
GAMMA = Parameter("gamma", 0.0, float, None, "bandwidth added to every bin, in Hz (variable-Q)", "HZ",
                  bandwidth_offset, none_means="the critical-band bandwidths", allowed="a finite number of Hz of at "
                  "least 0", passing="keyword")
#: How many worker threads one call may use. Every count gives the same bits, so it is no parameter of a result:
#: no transform lists it, the command line does not offer it and a batch does not record it; every function and
#: stream takes it beside its transform's parameters, and the batch's runners pass it for each file.
THREADS = Parameter("threads", None, int, 1, "worker threads of each call", "N", thread_bound,
                    none_means="ZENTROVA_THREADS, or one per core", passing="keyword")
HARMONICS = Parameter("harmonics", (0.5, 1.0, 2.0, 3.0, 4.0, 5.0), tuple, None,
                      "multiples of fmin, each harmonic a transform of its own", "H,H,...", harmonic_list,
                      allowed="distinct finite numbers above 0")
WIN_LEN_SMOOTH = Parameter("win_len_smooth", 41, int, 1, "frames of the Hann smoothing (1: none)", "N",
                           smoothing_length, none_means="no smoothing", passing="package")

# The way back from coefficients to a signal (zentrova._inverse): how long the signal is and how the solver stops.
LENGTH = Parameter("length", None, int, 1, "samples of the signal", "N", signal_length,
                   none_means="(n_frames - 1) * hop_length", passing="package")
N_ITER = dataclasses.replace(_integer_parameter("n_iter", 32, 0, "iterations of the least-squares solver (0: one pass)"),
                             passing="package")
TOL = Parameter("tol", 1e-6, float, None, "relative residual at which the solver stops", "TOL", tolerance,
                allowed="a finite number of at least 0", passing="package")
MOMENTUM = Parameter("momentum", 0.99, float, None, "momentum of the fast Griffin-Lim iterations", "M",
                     momentum_factor, allowed="a number from 0 to 1", passing="package")


@dataclass(frozen=True)
class Transform:
    """One transform: the package function, the compiled function behind it, and its parameters.

    Attributes
    ----------
    function : str
        The package function's name (``zentrova.<function>``).
    feature : str
        Its name among the batch's features (``extract(feature=...)``).
    engine : str
        The compiled module's function, taking ``(y, sr, *parameters)`` in
        the order of ``parameters``.
    stream : str
        The compiled module's stream class, taking ``(sr, *parameters)`` and
        then ``stream_output`` when that is not None.
    stream_output : str or None
        The stream's ``output`` argument for this transform.
    engine_takes_output : bool
        Whether the compiled function takes ``stream_output`` too, after
        its positional parameters, as the stream does.
    dtype : numpy.dtype
        The result's element type.
    rows : {"pitch classes", "bins", "harmonics"}
        What the result's rows are: pitch classes, bins, or one block of
        bins per harmonic (a result of shape (harmonics, bins, frames)).
    parameters : tuple of Parameter
        Every parameter: the compiled function's positional ones in its
        order, then its keywords, then those the package applies itself.
    engine_keywords : dict
        Keywords always given to the compiled function (not parameters of
        the package's function).
    finish : callable or None
        ``finish(result, **package_parameters)``: what the package does with
        one signal's compiled result; None returns it as it is.
    """

    function: str
    feature: str
    engine: str
    stream: str
    stream_output: str | None
    dtype: np.dtype[Any]
    rows: Literal["pitch classes", "bins", "harmonics"]
    parameters: tuple[Parameter, ...]
    engine_keywords: Mapping[str, object] = dataclasses.field(default_factory=dict)
    engine_takes_output: bool = False
    finish: Callable[..., NDArray[Any]] | None = None

    def defaults(self) -> dict[str, Value]:
        """Every parameter's default, by name."""
        return {parameter.name: parameter.default for parameter in self.parameters}

    def checked(self, given: Mapping[str, object]) -> dict[str, Value]:
        """The values the compiled module takes for every parameter (the defaults for those not given),
        by name in the compiled function's order.

        Raises
        ------
        TypeError
            A parameter the transform does not have, or of the wrong type.
        ValueError
            A parameter out of range.
        """
        unknown = sorted(set(given) - {parameter.name for parameter in self.parameters})
        if unknown:
            raise TypeError(f"{self.function} has no parameter {unknown[0]!r}; its parameters are "
                            f"{', '.join(parameter.name for parameter in self.parameters)}")
        return {parameter.name: parameter.check(given.get(parameter.name, parameter.default))
                for parameter in self.parameters}

    def passed(self, checked: Mapping[str, Value], passing: Passing) -> dict[str, Value]:
        """The checked values of the parameters passed that way, in the table's order."""
        return {parameter.name: checked[parameter.name] for parameter in self.parameters
                if parameter.passing == passing}

    def engine_arguments(self, checked: Mapping[str, Value], trailing: tuple[object, ...] = (), *,
                         threads: object = None, check_samples: bool = False) -> tuple[tuple[object, ...],
                                                                                        dict[str, object]]:
        """The compiled function's (or stream class's) arguments after the leading ones (``(y, sr)`` or
        ``(sr,)``): the positional parameters and the trailing arguments (a stream's output), then as
        keywords the keyword parameters, the fixed keywords, the thread bound (:data:`THREADS`) and, when
        ``check_samples``, the compiled module's refusal of NaN, infinity and samples too loud for its
        results."""
        positional = (*self.passed(checked, "positional").values(), *trailing)
        keywords = {**self.passed(checked, "keyword"), **self.engine_keywords, THREADS.name: THREADS.check(threads)}
        if check_samples:
            keywords["check_samples"] = True
        return positional, keywords


_CQT_PARAMETERS = (HOP_LENGTH, FMIN, N_BINS, BINS_PER_OCTAVE, TUNING, FILTER_SCALE, GAMMA)
_CHROMA_PARAMETERS = (HOP_LENGTH, BINS_PER_OCTAVE.defaulting_to(36), N_OCTAVES, N_CHROMA, FMIN, TUNING)

CQT = Transform(function="cqt", feature="cqt_complex", engine="cqt_complex", stream="CqtStream",
                stream_output="complex", dtype=np.dtype(np.complex64), rows="bins", parameters=_CQT_PARAMETERS)
CQT_MAGNITUDE = Transform(function="cqt_magnitude", feature="cqt", engine="cqt_magnitude", stream="CqtStream",
                          stream_output="magnitude", dtype=np.dtype(np.float32), rows="bins",
                          parameters=_CQT_PARAMETERS)
CHROMA = Transform(function="chroma", feature="chroma", engine="chroma_cqt", stream="ChromaStream", stream_output=None,
                   dtype=np.dtype(np.float32), rows="pitch classes",
                   parameters=(*_CHROMA_PARAMETERS, FILTER_SCALE, GAMMA))
# The variable-Q transform is the constant-Q one with the critical-band bandwidths by default.
_VQT_PARAMETERS = (*_CQT_PARAMETERS[:-1], GAMMA.defaulting_to(None))
VQT = Transform(function="vqt", feature="vqt_complex", engine="cqt_complex", stream="CqtStream", stream_output="complex",
                dtype=np.dtype(np.complex64), rows="bins", parameters=_VQT_PARAMETERS)
VQT_MAGNITUDE = dataclasses.replace(VQT, feature="vqt", engine="cqt_magnitude", stream_output="magnitude",
                                    dtype=np.dtype(np.float32))
# CENS starts from the folded energies, before each frame is scaled to a largest value of 1.
CHROMA_CENS = Transform(function="chroma_cens", feature="chroma_cens", engine="chroma_cqt", stream="ChromaStream",
                        stream_output=None, dtype=np.dtype(np.float32), rows="pitch classes",
                        parameters=(*_CHROMA_PARAMETERS, WIN_LEN_SMOOTH), engine_keywords={"normalize": False},
                        finish=cens_from_energies)

# The harmonic CQT: the CQT of every harmonic's fmin, 6 octaves from C1 by default, so that the highest bin of
# harmonic 5 stays under the Nyquist frequency at 22050 Hz. Its compiled function and stream take the output
# after the harmonics.
HCQT = Transform(function="hcqt", feature="hcqt", engine="hcqt", stream="HcqtStream", stream_output="magnitude",
                 dtype=np.dtype(np.float32), rows="harmonics",
                 parameters=(HOP_LENGTH, FMIN, N_BINS.defaulting_to(72), BINS_PER_OCTAVE, HARMONICS, TUNING,
                             FILTER_SCALE, GAMMA),
                 engine_takes_output=True)
HCQT_COMPLEX = dataclasses.replace(HCQT, feature="hcqt_complex", stream_output="complex",
                                   dtype=np.dtype(np.complex64))

#: Every transform, by the name of its package function.
TRANSFORMS = {transform.function: transform for transform in (CHROMA, CHROMA_CENS, CQT_MAGNITUDE, CQT, VQT, HCQT)}
#: The transforms by their names as batch features.
FEATURES = {transform.feature: transform
            for transform in (CHROMA, CHROMA_CENS, CQT_MAGNITUDE, CQT, VQT_MAGNITUDE, VQT, HCQT, HCQT_COMPLEX)}

#: The transforms that one function or stream computes, by its ``output`` argument.
CQT_OUTPUTS = {transform.stream_output: transform for transform in (CQT_MAGNITUDE, CQT)}
VQT_OUTPUTS = {transform.stream_output: transform for transform in (VQT, VQT_MAGNITUDE)}
HCQT_OUTPUTS = {transform.stream_output: transform for transform in (HCQT, HCQT_COMPLEX)}


def of_output(outputs: Mapping[str | None, Transform], output: object) -> Transform:
    """The transform of an ``output`` argument: ValueError naming the choices for any other."""
    if output not in outputs:
        raise ValueError(f"output must be {' or '.join(map(repr, outputs))}, got {output!r}")
    return outputs[cast(str, output)]
