"""Errors as the package's runs and commands report them: on one line."""


def one_line(error: BaseException) -> str:
    """An error's message on one line (its type's name when it has none), as runs and commands report it."""
    return " ".join(str(error).split()) or type(error).__name__
