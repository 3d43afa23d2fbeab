"""The optional packages: which extra of zentrova brings each, and importing
one only on the path that needs it."""

import importlib
from types import ModuleType

# The extra that brings each optional package; ``cli`` brings all but dask.
EXTRA_OF = {
    "soundfile": "audio",
    "matplotlib": "plot",
    "soxr": "batch",
    "tqdm": "batch",
    "distributed": "dask",
    "zarr": "store",
    "numcodecs": "store",
}


class MissingExtraError(ImportError):
    """An optional package is not installed; the message names the extra that brings it."""


def require_extra(module: str, needed_for: str) -> ModuleType:
    """Import an optional package, or say in one sentence how to get it.

    Parameters
    ----------
    module : str
        The package's import name, a key of ``EXTRA_OF``.
    needed_for : str
        What the caller wants it for, e.g. "reading audio files".

    Raises
    ------
    MissingExtraError (an ImportError)
        The package cannot be imported.
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingExtraError(
            f"{needed_for} needs the optional package {module} ({error}); "
            f"install it with: pip install 'zentrova[{EXTRA_OF[module]}]'"
        ) from error
