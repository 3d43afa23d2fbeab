"""The command line's options of the transforms' parameters, made from the
table of zentrova._parameters: ``--hop-length`` for ``hop_length`` and so on,
each parsed and checked as the table says, and the option types the commands
share."""

import argparse
import math
import re
from collections.abc import Callable, Iterable

from zentrova._parameters import TUNING, TUNING_ESTIMATE, Parameter, Transform


def option_name(parameter: str) -> str:
    """The command line's name of a parameter: hop_length is --hop-length."""
    return "--" + parameter.replace("_", "-")


def in_option_terms(message: str, parameters: Iterable[str]) -> str:
    """A package message with every parameter named as the option the user typed."""
    names = "|".join(parameters)
    return re.sub(rf"\b({names})\b", lambda match: option_name(match[1]), message) if names else message


def at_least(lowest: int) -> Callable[[str], int]:
    """An option type: an integer of at least lowest."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < lowest:
            raise argparse.ArgumentTypeError(f"must be at least {lowest}, got {value}")
        return value

    return parse


def frequency(text: str) -> float:
    """An option type: a finite frequency in Hz above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a frequency in Hz, got {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of Hz above 0, got {text!r}")
    return value


def _real(parameter: Parameter) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        try:
            parameter.check(value)
        except ValueError as error:
            problem = f"must be {parameter.allowed}, got {text!r}" if parameter.allowed else str(error)
            raise argparse.ArgumentTypeError(problem.removeprefix(f"{parameter.name} ")) from None
        return value

    return parse


def _numbers(parameter: Parameter) -> Callable[[str], tuple[float, ...]]:
    """A list of numbers, comma-separated (0.5,1,2), checked as the parameter says."""

    def parse(text: str) -> tuple[float, ...]:
        try:
            values = tuple(float(item) for item in text.split(","))
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected numbers separated by commas, e.g. 0.5,1,2, got {text!r}") from None
        try:
            parameter.check(values)
        except ValueError as error:
            raise argparse.ArgumentTypeError(str(error).removeprefix(f"{parameter.name} ")) from None
        return values

    return parse


def _or_estimate(parse: Callable[[str], int | float]) -> Callable[[str], int | float | str]:
    def parse_or_estimate(text: str) -> int | float | str:
        return TUNING_ESTIMATE if text == TUNING_ESTIMATE else parse(text)

    return parse_or_estimate


def option_type(parameter: Parameter, *,
                estimate: bool = False) -> Callable[[str], int | float | tuple[float, ...] | str]:
    """How the option of a parameter is parsed and checked; with ``estimate``, ``--tuning`` also takes
    "estimate" (each recording's own)."""
    if parameter.kind is tuple:
        return _numbers(parameter)
    parse = (at_least(parameter.lowest if parameter.lowest is not None else -(2**31)) if parameter.kind is int
             else _real(parameter))
    return _or_estimate(parse) if estimate and parameter.name == TUNING.name else parse


def metavar(parameter: Parameter, *, estimate: bool = False) -> str:
    """The value's name in the help: BINS|estimate where the estimate is taken."""
    return f"{parameter.metavar}|{TUNING_ESTIMATE}" if estimate and parameter.name == TUNING.name else parameter.metavar


def help_text(parameter: Parameter, default: str, *, estimate: bool = False) -> str:
    """An option's help: what it is, "estimate" where it is taken, and the default."""
    more = f", or {TUNING_ESTIMATE} for each recording's own" if estimate and parameter.name == TUNING.name else ""
    return f"{parameter.help}{more} (default {default})"


def default_text(parameter: Parameter) -> str:
    """The default as the help says it."""
    if isinstance(parameter.default, tuple):
        return ",".join(f"{value:g}" for value in parameter.default)
    return parameter.none_means if parameter.default is None else str(parameter.default)


def add_options(command: argparse.ArgumentParser, transform: Transform, *, estimate: bool = False) -> None:
    """An option per parameter of the transform, with its default; with ``estimate``, ``--tuning estimate``
    is taken too."""
    for parameter in transform.parameters:
        command.add_argument(option_name(parameter.name), dest=parameter.name,
                             type=option_type(parameter, estimate=estimate), default=parameter.default,
                             metavar=metavar(parameter, estimate=estimate), help=help_text(parameter, default_text(parameter),
                                                                       estimate=estimate))
