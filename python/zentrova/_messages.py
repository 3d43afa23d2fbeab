"""Errors and names as the package's runs and commands report them: on one line."""

import unicodedata


def one_line(error: BaseException) -> str:
    """An error's message on one line (its type's name when it has none), as runs and commands report it."""
    return " ".join(str(error).split()) or type(error).__name__


def escape_controls(text: str) -> str:
    """text with its control characters written as a Python string literal writes them (``\\n``, ``\\x1b``).

    A file name may hold a newline or a terminal's escape sequence: shown this way it stays on its line, and the
    terminal prints it instead of obeying it.
    """
    return "".join(repr(char)[1:-1] if unicodedata.category(char) == "Cc" else char for char in text)
