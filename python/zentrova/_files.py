"""Writing files so that they appear complete under their name or not at all,
and reaching paths below an output folder without following symbolic links.

The command line writes its one output with :func:`write_atomically`; the
batch extraction writes every feature file through a chain of directory
descriptors (:func:`open_folder`), so that no link planted inside the output
folder can make it write elsewhere.
"""

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Callable, Iterator, Sequence
from typing import BinaryIO

#: Temporary files are named ``.zentrova-<random>.part``: never ``.npy``, so an
#: interrupted write is not mistaken for a result, and a later run can sweep them.
TEMPORARY_PREFIX = ".zentrova-"
TEMPORARY_SUFFIX = ".part"

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_FOLDER = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0)


def temporary_name() -> str:
    """A fresh name for a file or folder written aside: never one a run reads as a result."""
    return f"{TEMPORARY_PREFIX}{secrets.token_hex(6)}{TEMPORARY_SUFFIX}"


def is_temporary_name(name: str) -> bool:
    """Whether a file name is one of the temporary names made here."""
    return name.startswith(TEMPORARY_PREFIX) and name.endswith(TEMPORARY_SUFFIX)


def _create_exclusive(folder: int | None, directory: str) -> tuple[int, str]:
    """A new, empty temporary file (0o666 less the umask), created exclusively."""
    while True:
        name = temporary_name()
        target = name if folder is not None else os.path.join(directory, name)
        with contextlib.suppress(FileExistsError):
            # O_NOFOLLOW as well: O_EXCL already refuses an existing link, this says so twice.
            return os.open(target, _CREATE | _NOFOLLOW, 0o666, dir_fd=folder), target


def _write_into(folder: int | None, directory: str, name: str, write: Callable[[BinaryIO], object]) -> None:
    """Write the file ``name`` of the folder (its descriptor, or the path ``directory`` where that is None;
    ``directory`` names it in errors either way) through a temporary file."""
    try:
        descriptor, temporary = _create_exclusive(folder, directory)
    except OSError as error:
        # The temporary's name means nothing to the reader of the error: the file asked for does.
        raise OSError(error.errno, error.strerror, os.path.join(directory, name)) from None
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
        final = name if folder is not None else os.path.join(directory, name)
        # rename replaces a link at the final name itself, never its target.
        os.replace(temporary, final, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary, dir_fd=folder)
        raise


def check_writable(folder: str) -> None:
    """Create a temporary file in folder and remove it; raises OSError if that cannot be done."""
    descriptor, temporary = _create_exclusive(None, folder)
    os.close(descriptor)
    os.unlink(temporary)


def write_atomically(path: str, write: Callable[[BinaryIO], object]) -> None:
    """Write a file through a temporary one beside it, renamed over path when complete.

    Parameters
    ----------
    path : str
        The file to write; an existing one is replaced only once the new one
        is complete.
    write : callable
        Writes the contents to the binary file it is given.

    Raises
    ------
    OSError
        The file cannot be written; nothing is left behind.
    """
    directory, name = os.path.split(os.path.abspath(path))
    _write_into(None, directory, name, write)


@contextlib.contextmanager
def open_folder(root: str, parts: Sequence[str], *, create: bool) -> Iterator[int]:
    """A descriptor of the folder ``root/parts[0]/parts[1]/…``, reached without following links.

    ``root`` itself is opened as usual (it is the caller's choice); each part
    below it must be a real folder, not a symbolic link, or is made when
    ``create`` is true.

    Raises
    ------
    OSError
        A part is missing (and not to be made), is a link or is not a folder;
        the message names the path as far as it was reached.
    """
    descriptor = os.open(root, _FOLDER)
    reached = root
    try:
        for part in parts:
            reached = os.path.join(reached, part)
            if create:
                with contextlib.suppress(FileExistsError):
                    os.mkdir(part, dir_fd=descriptor)
            try:
                inner = os.open(part, _FOLDER | _NOFOLLOW, dir_fd=descriptor)
            except OSError as error:
                if error.errno in _LINK_ERRORS and os.path.islink(reached):
                    raise OSError(error.errno, "refusing to follow a symbolic link inside the output folder",
                                  reached) from None
                raise
            os.close(descriptor)
            descriptor = inner
        yield descriptor
    finally:
        os.close(descriptor)


# What O_NOFOLLOW on a link reports: ELOOP on Linux, EMLINK on FreeBSD, ENOTDIR with O_DIRECTORY elsewhere.
_LINK_ERRORS = {errno.ELOOP, errno.EMLINK, errno.ENOTDIR}


def write_below(root: str, parts: Sequence[str], write: Callable[[BinaryIO], object]) -> None:
    """Write the file ``root/parts…`` atomically, making its folders, following no link below root.

    Raises
    ------
    OSError
        The file cannot be written there; no temporary file is left behind.
    """
    with open_folder(root, parts[:-1], create=True) as folder:
        _write_into(folder, os.path.join(root, *parts[:-1]), parts[-1], write)


def stat_below(root: str, parts: Sequence[str]) -> os.stat_result | None:
    """The status of the regular file ``root/parts…`` reached without links, or None if there is none."""
    try:
        with open_folder(root, parts[:-1], create=False) as folder:
            status = os.stat(parts[-1], dir_fd=folder, follow_symlinks=False)
    except OSError:
        return None
    return status if stat.S_ISREG(status.st_mode) else None


def remove_below(root: str, parts: Sequence[str]) -> None:
    """Remove the file (or link) ``root/parts…`` if it is there, following no link below root."""
    with contextlib.suppress(OSError), open_folder(root, parts[:-1], create=False) as folder:
        if not stat.S_ISDIR(os.stat(parts[-1], dir_fd=folder, follow_symlinks=False).st_mode):
            os.unlink(parts[-1], dir_fd=folder)


def remove_temporaries(root: str) -> int:
    """Remove the temporary files that interrupted writes left anywhere below root; returns how many."""
    removed = 0
    # os.walk does not follow links to folders: the sweep stays below root.
    for directory, _, files in os.walk(root):
        for name in files:
            if is_temporary_name(name):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(directory, name))
                    removed += 1
    return removed
