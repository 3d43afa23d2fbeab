"""The files of a batch run: what the inputs name (folders walked for audio
files), in a stable order, and the path of each one's features inside the
output folder.

Naming: a file found in a folder given as input keeps its path relative to
that folder, a file given itself keeps its name, and ``.npy`` is appended to
the whole name (``a/song.flac`` -> ``a/song.flac.npy``), so that ``song.flac``
and ``song.wav`` stay apart. Outputs that would still meet, compared without
regard to case or Unicode normal form (two input folders holding the same
relative path, names that differ only by case), all get a short hash of
their input's path before ``.npy`` instead, and so does a name that ``.npy``
would make too long for a file system, cut short to fit. Every part of an output path is a
real name from a directory listing or the input's own name, never empty,
``.`` or ``..``: no input can place its output outside the output folder.
"""

import hashlib
import os
import stat
import unicodedata
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass

from zentrova._extras import require_extra

OUTPUT_SUFFIX = ".npy"
#: The longest file name, in bytes, of the usual file systems.
NAME_MAX = 255
#: The files of the run itself, at the top of the output folder.
MANIFEST_NAME = "manifest.csv"
SETTINGS_NAME = "extraction.json"

# The formats libsndfile reads and the names their files carry; a folder is
# searched for the extensions of the formats the installed soundfile has.
_EXTENSIONS = {
    "WAV": (".wav", ".wave"),
    "WAVEX": (".wav",),
    "RF64": (".rf64",),
    "W64": (".w64",),
    "FLAC": (".flac",),
    "OGG": (".ogg", ".oga", ".opus"),
    "MP3": (".mp3",),
    "AIFF": (".aif", ".aiff", ".aifc"),
    "AU": (".au", ".snd"),
    "CAF": (".caf",),
}


def audio_extensions() -> frozenset[str]:
    """The file name extensions (lower case, with the dot) of the formats this soundfile reads."""
    soundfile = require_extra("soundfile", "reading audio files")
    formats = soundfile.available_formats()
    return frozenset(ext for name, exts in _EXTENSIONS.items() if name in formats for ext in exts)


@dataclass(frozen=True)
class Source:
    """One input file of a run.

    Attributes
    ----------
    path : str
        The file (or, when ``problem`` says so, the folder) as an absolute,
        normalised path; links in it are kept, not resolved.
    output : tuple of str
        The parts of its features' path below the output folder, the last
        ending in ``.npy``; empty when there is a problem.
    problem : str
        Why the file cannot be processed before it is even read (empty when
        it can): a missing input, a folder that cannot be listed, a name
        that cannot have an output of its own.
    """

    path: str
    output: tuple[str, ...]
    problem: str = ""

    @property
    def output_name(self) -> str:
        """The output's path relative to the output folder, parts joined by ``/``."""
        return "/".join(self.output)


def find_sources(inputs: Iterable[str | os.PathLike[str]]) -> list[Source]:
    """Every file that the inputs name, with its output path, sorted by path.

    Parameters
    ----------
    inputs : iterable of str or os.PathLike
        Files (taken whatever their name) and folders (walked recursively,
        links followed, each folder once, for files whose extension is one
        of :func:`audio_extensions`; names starting with a dot are left out).

    Returns
    -------
    list of Source
        One per file, a file named twice only once; a missing input, an
        empty path or a folder that cannot be listed is a Source with its
        ``problem``.
    """
    extensions = audio_extensions()
    found: dict[str, Source] = {}
    for given in inputs:
        name = os.fspath(given)
        if not name:
            # An unset variable in a script, not the current folder (which is ".").
            found.setdefault(name, Source(name, (), "an empty path names no file"))
            continue
        for source in _expand(os.path.abspath(name), extensions):
            found.setdefault(source.path, source)
    return _separate(sorted(found.values(), key=lambda source: source.path))


def _expand(top: str, extensions: frozenset[str]) -> Iterator[Source]:
    try:
        status = os.stat(top)
    except OSError as error:
        yield Source(top, (), _reason(error))
        return
    if stat.S_ISDIR(status.st_mode):
        yield from _walk(top, extensions)
    elif stat.S_ISREG(status.st_mode):
        yield Source(top, _output_parts([os.path.basename(top)]))
    else:
        yield Source(top, (), "not a regular file")


def _walk(top: str, extensions: frozenset[str]) -> Iterator[Source]:
    """Depth first, every folder entered once (by device and inode), so that
    links to a parent or between folders cannot loop."""
    entered: set[tuple[int, int]] = set()
    pending: list[tuple[str, tuple[str, ...]]] = [(top, ())]
    while pending:
        folder, relative = pending.pop()
        try:
            status = os.stat(folder)
            if (status.st_dev, status.st_ino) in entered:
                continue
            entered.add((status.st_dev, status.st_ino))
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            yield Source(folder, (), f"cannot list the folder: {_reason(error)}")
            continue
        subfolders = []
        for entry in entries:
            if entry.name.startswith("."):
                continue
            is_audio = os.path.splitext(entry.name)[1].lower() in extensions
            try:
                if entry.is_dir():
                    subfolders.append((entry.path, (*relative, entry.name)))
                elif entry.is_file():
                    if is_audio:
                        yield Source(entry.path, _output_parts([*relative, entry.name]))
                elif is_audio:
                    # A broken link, a pipe or a device: reading it could fail or block.
                    yield Source(entry.path, (), "not a regular file (a broken link, a pipe or a device)")
            except OSError as error:  # a link loop, or a folder entry that vanished
                if is_audio:
                    yield Source(entry.path, (), _reason(error))
        pending.extend(reversed(subfolders))


def _output_parts(parts: Sequence[str]) -> tuple[str, ...]:
    for part in parts:
        # Names from a listing are always safe; this is the guard that keeps it so.
        if not is_plain_name(part):
            raise ValueError(f"unsafe path part {part!r}")
    return (*parts[:-1], parts[-1] + OUTPUT_SUFFIX)


def is_plain_name(part: str) -> bool:
    """Whether a part of a path below the output folder names an entry of its folder, and nothing else: not
    empty, ``.`` or ``..``, without a separator."""
    separators = ("/", "\0", *([os.altsep] if os.altsep else []))
    return part not in ("", ".", "..") and not any(separator in part for separator in separators)


def _folded(parts: Iterable[str]) -> tuple[str, ...]:
    """A path as a case-insensitive, normalising file system (or a later copy onto one) sees it."""
    return tuple(unicodedata.normalize("NFC", part).casefold() for part in parts)


def _separate(sources: list[Source]) -> list[Source]:
    """Sources whose outputs would meet get hashed names; an output that would
    be a folder of other outputs, or a folder named as a file of the run, fails."""
    groups: dict[tuple[str, ...], list[int]] = {}
    for index, source in enumerate(sources):
        if source.output:
            groups.setdefault(_folded(source.output), []).append(index)
    for members in groups.values():
        for index in members:
            source = sources[index]
            if len(members) > 1 or len(os.fsencode(source.output[-1])) > NAME_MAX:
                sources[index] = Source(source.path, (*source.output[:-1], _hashed_name(source)))
    folders = {folded[:end] for folded in map(_folded, (s.output for s in sources)) for end in range(1, len(folded))}
    for index, source in enumerate(sources):
        folded = _folded(source.output)
        if folded and folded in folders:
            problem = f"its output {source.output_name} would be a folder of other outputs; rename the file"
        elif len(folded) > 1 and folded[0] in _RUN_FILES:
            problem = f"its output folder {source.output[0]} would be a file of the run; rename the folder"
        else:
            continue
        sources[index] = Source(source.path, (), problem)
    return sources


_RUN_FILES = frozenset(_folded([MANIFEST_NAME]) + _folded([SETTINGS_NAME]))


def _hashed_name(source: Source) -> str:
    """The source's output name with a hash of its path before ``.npy``, the name cut short to fit NAME_MAX."""
    tail = f".{_path_hash(source.path)}{OUTPUT_SUFFIX}"
    name = source.output[-1].removesuffix(OUTPUT_SUFFIX)
    # Cut whole characters: a name of several-byte characters stays valid UTF-8.
    while len(os.fsencode(name + tail)) > NAME_MAX:
        name = name[:-1]
    return name + tail


def _path_hash(path: str) -> str:
    return hashlib.sha256(path.encode("utf-8", "surrogateescape")).hexdigest()[:10]


def _reason(error: OSError) -> str:
    return error.strerror or str(error)
