"""The command line's options of the transforms' parameters, made from the
table of zentrova._parameters: ``--hop-length`` for ``hop_length`` and so on,
each parsed and checked as the table says, and the option types the commands
share."""

import argparse
import math
import re
from collections.abc import Callable, Iterable

from zentrova._parameters import Parameter, Transform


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


def option_type(parameter: Parameter) -> Callable[[str], int | float]:
    """How the option of a parameter is parsed and checked."""
    if parameter.kind is int:
        return at_least(parameter.lowest if parameter.lowest is not None else -(2**31))
    return _real(parameter)


def default_text(parameter: Parameter) -> str:
    """The default as the help says it."""
    return parameter.none_means if parameter.default is None else str(parameter.default)


def add_options(command: argparse.ArgumentParser, transform: Transform) -> None:
    """An option per parameter of the transform, with its default."""
    for parameter in transform.parameters:
        command.add_argument(option_name(parameter.name), dest=parameter.name, type=option_type(parameter),
                             default=parameter.default, metavar=parameter.metavar,
                             help=f"{parameter.help} (default {default_text(parameter)})")
