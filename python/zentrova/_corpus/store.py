"""The features of a corpus in one Zarr v3 store: its layout, and writing it.

    OUT.zarr/zarr.json                  the root group; its attribute "zentrova" names the current index
    OUT.zarr/parts/NNNNNN/              a part: an array of the features of several inputs concatenated
                                        along the frame axis, (rows, frames) or (harmonics, bins, frames),
                                        with the sharding codec (inner chunks of CHUNK_FRAMES frames, zstd at
                                        ZSTD_LEVEL);
                                        its attribute "zentrova" lists its inputs, where each starts, and the
                                        identity (size, mtime_ns) of each input when it was read
    OUT.zarr/index/G/                   generation G of the index: one entry per input of the last run, in
                                        storage order (see INDEX_ARRAYS)
    OUT.zarr/manifest.csv, extraction.json   as in a folder of .npy files

A part has one writer (a thread of this process or a Dask worker). Its
shard is written into a staging folder beside the parts as its inputs are
computed, zarr makes its metadata there once it is full, every file and
folder is fsynced, and the folder renamed into place: a part is whole or
absent. A job given to
another writer after the first died (a cluster worker) writes its parts
again, in place of any the first committed. A part's own
attributes say what it holds, so that a run resumed after any interruption
keeps every committed part, even one no manifest row or index lists yet. The
index is written at the end of a run as a new generation, fsynced, and made
current by rewriting the root's zarr.json atomically: a reader sees the
previous index or the new one, never a mix. zarr creates every metadata
document, and numcodecs' codecs encode every byte of data; the shard's own
layout (chunks in order, then their index) is written by
zentrova._corpus.shards, byte for byte as zarr-python writes it.

zarr is imported only by the functions that write, so that importing this
module costs nothing.
"""

import contextlib
import dataclasses
import errno
import math
import os
import shutil
import threading
from collections.abc import Iterable, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from zentrova._corpus.job import FAILED, SKIPPED, FileJob, FileOutcome, compute_file, failed_outcome
from zentrova._corpus.shards import ShardWriter, shard_path
from zentrova._corpus.sources import OUTPUT_SUFFIX
from zentrova._extras import require_extra
from zentrova._files import is_temporary_name, temporary_name
from zentrova._messages import one_line

#: The attribute of the root group and of each part that carries zentrova's records.
ATTRIBUTE = "zentrova"
#: The layout's version, in the root's attribute.
LAYOUT = 1
PARTS = "parts"
INDEX = "index"
#: Frames of an inner chunk: a 64-frame window reads one or two of them. Decoding is most of a window's cost;
#: 128 frames read 1.5 chunks on average, where 256 would decode 60% more bytes and 64 cost twice the calls
#: when an input is read whole (bench/store_bench.py).
CHUNK_FRAMES = 128
#: A part is closed once its features pass this size: an interruption loses at most one part per writer (at most
#: about 3 000 inputs of 1 000 frames of 84 bins, seconds of work), and two files per part keep a corpus of millions
#: of inputs at under one file per 1 000 of them. Its shard is written as its inputs are computed, so the size
#: costs no memory; a reader takes a chunk from it through the shard's index.
PART_BYTES = 1024 * 1024 * 1024
#: Bytes of a part written between two requests that the disk take them (each beside the next transforms).
SYNC_BYTES = 16 * 1024 * 1024
#: The files of a part job: its inputs are taken in order, so a job of many gives large parts (one part per job
#: below PART_BYTES), and two jobs per writer keep every writer busy to the end.
MAX_FILES_PER_PART = 4096
JOBS_PER_WRITER = 2
#: The index arrays, one entry per input in storage order, each one chunk: name_bytes and name_offsets (each
#: name's UTF-8 bytes between consecutive offsets; a file name that is not valid UTF-8 keeps its bytes, as
#: Python's surrogate escapes give them), entries (int64, a row per input of ENTRY_COLUMNS, the part as its
#: position in the index's list of parts), tuning (float64, NaN where the settings gave it) and order (int64,
#: the entries in the order of their names' bytes, for a lookup by name without a table of every name).
INDEX_ARRAYS = ("name_bytes", "name_offsets", "entries", "tuning", "order")
ENTRY_COLUMNS = ("part", "first_frame", "n_frames", "sr")
#: zstd's level for a part's values. Features hardly compress (CQT magnitudes and decibels alike keep 0.90-0.92 of
#: their bytes at level 1 in float32, 0.84-0.91 in float16); at -1 zstd leaves them as they are, and decodes them
#: three times as fast and encodes them 2.5 (float32) to 3 (float16) times as fast: a random window's cost is mostly
#: its decode, and an input's compression was a tenth of its extraction in float16. bench/store_bench.py measures it.
ZSTD_LEVEL = -1
#: The index's arrays (names and numbers, which compress well).
INDEX_ZSTD_LEVEL = 1
# zarr leaves out a chunk (or a shard) that holds only the fill value, which readers take as zeros: a part of
# silence, or an index of one entry, would then lack a file, and a file that is missing could not be told
# from one left out. Every one is written.
_EVERY_CHUNK = {"write_empty_chunks": True}


def is_store(path: str) -> bool:
    """Whether an output path asks for a store: its name ends in ``.zarr``."""
    return os.path.basename(os.path.normpath(path)).lower().endswith(".zarr")


def store_name(job_output: Sequence[str]) -> str:
    """An input's name in a store: its output path as a folder of .npy files would have it, without ``.npy``,
    so that both forms name an input alike."""
    return "/".join(job_output).removesuffix(OUTPUT_SUFFIX)


# Records --------------------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Entry:
    """Where a part holds one input's features, and what the input was when they were computed."""

    name: str
    input: str
    part: str
    first_frame: int
    n_frames: int
    sr: int
    duration_s: float
    input_size: int
    input_mtime_ns: int
    tuning: float | None

    def record(self) -> dict[str, Any]:
        return {"name": self.name, "input": self.input, "first_frame": self.first_frame, "n_frames": self.n_frames,
                "sr": self.sr, "duration_s": self.duration_s, "input_size": self.input_size,
                "input_mtime_ns": self.input_mtime_ns, "tuning": self.tuning}

    @classmethod
    def from_record(cls, part: str, record: Mapping[str, Any]) -> "Entry":
        tuning = record.get("tuning")
        return cls(str(record["name"]), str(record["input"]), part, int(record["first_frame"]),
                   int(record["n_frames"]), int(record["sr"]), float(record["duration_s"]),
                   int(record["input_size"]), int(record["input_mtime_ns"]),
                   None if tuning is None else float(tuning))


# Writing a part -------------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class PartJob:
    """The work of one writer: the files, in order, whose features go into the parts ``number``,
    ``number-1``, ``number-2``… (a new one each time a part passes PART_BYTES).

    Attributes
    ----------
    files : tuple of FileJob
        The inputs; each one's ``out_dir`` is the store.
    number : int
        The first part's number.
    """

    files: tuple[FileJob, ...]
    number: int

    @property
    def store(self) -> str:
        return self.files[0].out_dir


def part_name(number: int, piece: int = 0) -> str:
    return f"{number:06d}" + (f"-{piece}" if piece else "")


def extract_part(job: PartJob, stop: threading.Event | None = None,
                 threads: int | None = None) -> list[FileOutcome] | None:
    """Compute every file of the job and commit its features as parts; the outcomes of all files, in the
    job's order.

    A file that fails is a failed outcome and takes no place in a part. When
    ``stop`` is set the job is abandoned at its next step: nothing more is
    committed, and None is returned when nothing was. Each input's features
    are compressed into the part's staged shard as soon as they are
    computed; a thread of the job asks the disk to take them every
    SYNC_BYTES, and commits a full part (metadata, fsync, rename) while the
    next one is computed, so that the waits for the disk run beside the
    transforms.
    """
    placed: list[FileOutcome | Future[list[FileOutcome]]] = []
    piece = 0
    with ThreadPoolExecutor(1, thread_name_prefix="zentrova-commit") as committer:
        part: _OpenPart | None = None

        def commit() -> None:
            nonlocal part, piece
            if part is not None:
                placed.append(committer.submit(part.commit))
                part, piece = None, piece + 1

        def outcomes() -> list[FileOutcome]:
            if part is not None:
                part.abandon()
            return [one for item in placed
                    for one in (item.result() if isinstance(item, Future) else [item])]

        for file in job.files:
            if stop is not None and stop.is_set():
                return outcomes() or None
            computed = compute_file(file, stop, threads, output=store_name(file.output))
            if computed is None:
                return outcomes() or None
            outcome, matrix = computed
            if matrix is None:
                placed.append(outcome)
                continue
            if part is None:
                part = _OpenPart(job.store, part_name(job.number, piece), committer)
            failed = part.add(outcome, matrix)
            if failed is not None:  # the part cannot be written: its inputs failed, the next start another
                placed.extend(failed)
                part = None
            elif part.bytes >= PART_BYTES:
                commit()
        if stop is not None and stop.is_set():
            return outcomes() or None
        commit()
        return outcomes()


def failed_part(job: PartJob, error: BaseException) -> list[FileOutcome]:
    """Every file of a part job whose work raised instead of returning outcomes, as failed."""
    return [failed_outcome(file, error, output=store_name(file.output)) for file in job.files]


def _rename_into_place(staging: str, target: str) -> None:
    """The staged part renamed to its name. A part of that name is there when an earlier attempt of the same job
    committed it and ended before its outcomes came back (a cluster worker that died): the new one, of the same
    inputs, takes its place, the old one moved aside under a staging name (swept by the next run if this one
    stops in between) and then removed."""
    try:
        os.rename(staging, target)
    except OSError as error:
        if error.errno not in (errno.ENOTEMPTY, errno.EEXIST):
            raise
        aside = os.path.join(os.path.dirname(target), temporary_name())
        os.rename(target, aside)
        os.rename(staging, target)
        shutil.rmtree(aside, ignore_errors=True)


class _OpenPart:
    """A part being written: its shard staged in a folder beside the parts, filled input by input, then
    committed (zarr's metadata made, everything fsynced, the folder renamed into place) or abandoned."""

    def __init__(self, store: str, name: str, committer: ThreadPoolExecutor) -> None:
        self.name = name
        self.parts = os.path.join(store, PARTS)
        self.staging = os.path.join(self.parts, temporary_name())
        self.placed: list[FileOutcome] = []
        self.bytes = 0
        self._committer = committer
        self._synced = 0
        self._syncing: Future[None] | None = None
        self._writer: ShardWriter | None = None
        self._rows: tuple[int, ...] = ()
        self._dtype: np.dtype[Any] | None = None

    def add(self, outcome: FileOutcome, matrix: NDArray[Any]) -> list[FileOutcome] | None:
        """The input's features appended; None, or when the part cannot be written (a full disk), every one
        of its inputs failed and the staging removed."""
        self.placed.append(dataclasses.replace(outcome, part=self.name, first_frame=self._frames))
        try:
            if self._writer is None:
                self._rows, self._dtype = matrix.shape[:-1], matrix.dtype
                self._writer = ShardWriter(shard_path(self.staging, matrix.ndim), CHUNK_FRAMES,
                                           ZSTD_LEVEL)
            self._writer.append(matrix)
        except Exception as error:
            return self._fail_all(error)
        self.bytes += matrix.nbytes
        if self.bytes - self._synced >= SYNC_BYTES and (self._syncing is None or self._syncing.done()):
            # Beside the next transforms: the disk takes the bytes so far, and the commit's fsync waits less.
            self._syncing = self._committer.submit(os.fdatasync, self._writer.fileno())
            self._synced = self.bytes
        return None

    @property
    def _frames(self) -> int:
        return 0 if self._writer is None else self._writer.frames

    def commit(self) -> list[FileOutcome]:
        """The part made whole and renamed into place: the outcomes carry the place of each input; if the part
        cannot be written, every one is failed."""
        zarr = require_extra("zarr", "writing a feature store")
        assert self._writer is not None and self._dtype is not None
        try:
            if self._syncing is not None:
                self._syncing.result()
            frames = self._writer.frames
            self._writer.finish()
            entries = [_entry(outcome) for outcome in self.placed]
            # The metadata of the shard written: zarr makes it, in the layout the shard has.
            zarr.create_array(
                store=self.staging, shape=(*self._rows, frames), dtype=self._dtype,
                chunks=(*self._rows, CHUNK_FRAMES), shards=(*self._rows, _shard_frames(frames)),
                compressors=zarr.codecs.ZstdCodec(level=ZSTD_LEVEL), fill_value=0,
                attributes={ATTRIBUTE: {"inputs": [entry.record() for entry in entries]}}, zarr_format=3,
                overwrite=False, config=_EVERY_CHUNK)
            _fsync_tree(self.staging)
            _rename_into_place(self.staging, os.path.join(self.parts, self.name))
            _fsync_folder(self.parts)
        except Exception as error:
            return self._fail_all(error)
        except BaseException:
            self.abandon()
            raise
        return self.placed

    def _fail_all(self, error: Exception) -> list[FileOutcome]:
        self.abandon()
        return [_failed(outcome, f"cannot write the part {self.name}: {one_line(error)}") for outcome in self.placed]

    def abandon(self) -> None:
        """The staging removed (its sync, if one runs, finished first)."""
        if self._syncing is not None:
            with contextlib.suppress(Exception):
                self._syncing.result()
        if self._writer is not None:
            self._writer.close()
        shutil.rmtree(self.staging, ignore_errors=True)


def _shard_frames(frames: int) -> int:
    """One shard for the whole part: a part is bounded already, and one file per part keeps the files few."""
    return max(CHUNK_FRAMES, -(-int(frames) // CHUNK_FRAMES) * CHUNK_FRAMES)


def _failed(outcome: FileOutcome, error: str) -> FileOutcome:
    return FileOutcome(outcome.input, outcome.output, FAILED, error=error, seconds=outcome.seconds,
                       input_size=outcome.input_size, input_mtime_ns=outcome.input_mtime_ns)


def _entry(outcome: FileOutcome) -> Entry:
    assert outcome.part is not None and outcome.first_frame is not None and outcome.n_frames is not None
    assert outcome.sr is not None and outcome.input_size is not None and outcome.input_mtime_ns is not None
    return Entry(outcome.output, outcome.input, outcome.part, outcome.first_frame, outcome.n_frames, outcome.sr,
                 outcome.duration_s or 0.0, outcome.input_size, outcome.input_mtime_ns, outcome.tuning)


def _fsync_tree(top: str) -> None:
    """Every file and folder below top (top included) on disk."""
    for folder, _, files in os.walk(top, topdown=False):
        for name in files:
            descriptor = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        _fsync_folder(folder)


def _fsync_folder(folder: str) -> None:
    try:
        descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return  # a platform whose folders cannot be opened (Windows) makes renames durable itself
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


# The run's side: preparing, planning, resuming, the index --------------------------------------------------------


def prepare_store(root: str, *, clear: bool) -> None:
    """The store made ready for a run: staging folders of interrupted writes removed, every part removed when
    ``clear``, the groups made."""
    zarr = require_extra("zarr", "writing a feature store")
    parts = os.path.join(root, PARTS)
    if clear:
        for folder in (parts, os.path.join(root, INDEX)):
            shutil.rmtree(folder, ignore_errors=True)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(root, "zarr.json"))
    os.makedirs(parts, exist_ok=True)
    sweep_staging(root)
    for group in (parts, os.path.join(root, INDEX)):
        if not os.path.exists(os.path.join(group, "zarr.json")):
            zarr.create_group(store=group, zarr_format=3, overwrite=True)
    if not os.path.exists(os.path.join(root, "zarr.json")):
        _write_root(root, None, 0)


def sweep_staging(root: str) -> None:
    """The staging folders of writes that did not end, removed: those of an interrupted run, or of a cluster
    worker that died writing a part (its job done again by another)."""
    parts = os.path.join(root, PARTS)
    for folder in (root, parts):
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if is_temporary_name(name) and os.path.isdir(os.path.join(folder, name)):
                shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def committed_entries(root: str) -> tuple[dict[str, Entry], int]:
    """The entries of every committed part, by name (a later part's entry replacing an earlier one's), and the
    next free part number. A part whose records cannot be read, or that lacks a shard, is removed: its inputs
    are recomputed."""
    zarr = require_extra("zarr", "writing a feature store")
    parts = os.path.join(root, PARTS)
    entries: dict[str, Entry] = {}
    highest = 0
    for name in sorted(os.listdir(parts)):
        number = name.split("-")[0]
        if not number.isdigit() or not os.path.isdir(os.path.join(parts, name)):
            continue
        highest = max(highest, int(number))
        try:
            array = zarr.open_array(store=os.path.join(parts, name), mode="r", zarr_format=3)
            found = [Entry.from_record(name, record) for record in array.attrs[ATTRIBUTE]["inputs"]]
            # A part is renamed into place whole: a shard missing since was lost or removed by hand.
            shards = -(-array.shape[-1] // array.shards[-1])
            shard_files = [shard_path(os.path.join(parts, name), array.ndim, shard)
                           for shard in range(shards)]
            if not all(map(os.path.isfile, shard_files)):
                raise FileNotFoundError(name)
        except Exception:
            shutil.rmtree(os.path.join(parts, name), ignore_errors=True)
            continue
        entries.update((entry.name, entry) for entry in found)
    return entries, highest + 1


def kept_entry(entry: Entry | None, source_path: str) -> FileOutcome | None:
    """A committed input kept as skipped, if it is the same file with the same size and modification time."""
    if entry is None or entry.input != source_path:
        return None
    try:
        status = os.stat(source_path)
    except OSError:
        return None
    if (status.st_size, status.st_mtime_ns) != (entry.input_size, entry.input_mtime_ns):
        return None
    return FileOutcome(entry.input, entry.name, SKIPPED, sr=entry.sr, duration_s=entry.duration_s,
                       n_frames=entry.n_frames, input_size=entry.input_size, input_mtime_ns=entry.input_mtime_ns,
                       tuning=entry.tuning, part=entry.part, first_frame=entry.first_frame)


def part_jobs(files: Sequence[FileJob], first_number: int, writers: int) -> list[PartJob]:
    """The files in part jobs of consecutive files: about JOBS_PER_WRITER per writer, each of at most
    MAX_FILES_PER_PART files, numbered from ``first_number``."""
    if not files:
        return []
    size = max(1, min(MAX_FILES_PER_PART, math.ceil(len(files) / (JOBS_PER_WRITER * max(1, writers)))))
    return [PartJob(tuple(files[start:start + size]), first_number + index)
            for index, start in enumerate(range(0, len(files), size))]


def write_index(root: str, outcomes: Iterable[FileOutcome]) -> None:
    """A new generation of the index from the outcomes placed in parts, made current atomically; the parts and
    older generations it no longer needs are removed."""
    zarr = require_extra("zarr", "writing a feature store")
    placed = sorted((outcome for outcome in outcomes if outcome.status != FAILED and outcome.part is not None),
                    key=lambda outcome: (outcome.part or "", outcome.first_frame or 0))
    index = os.path.join(root, INDEX)
    os.makedirs(index, exist_ok=True)
    generations = [int(name) for name in os.listdir(index) if name.isdigit()]
    generation = f"{max(generations, default=0) + 1:06d}"
    parts = sorted({outcome.part for outcome in placed if outcome.part is not None})
    number_of_part = {part: number for number, part in enumerate(parts)}
    names = [outcome.output.encode("utf-8", "surrogateescape") for outcome in placed]
    entries = np.array([[number_of_part[outcome.part or ""], outcome.first_frame, outcome.n_frames, outcome.sr]
                        for outcome in placed], np.int64).reshape(len(placed), len(ENTRY_COLUMNS))
    columns: dict[str, NDArray[Any]] = {
        "name_bytes": np.frombuffer(b"".join(names), np.uint8),
        "name_offsets": np.concatenate([[0], np.cumsum([len(name) for name in names])]).astype(np.int64),
        "entries": entries,
        "tuning": np.array([np.nan if outcome.tuning is None else outcome.tuning for outcome in placed], np.float64),
        "order": np.array(sorted(range(len(names)), key=names.__getitem__), np.int64),
    }
    folder = os.path.join(index, generation)
    group = zarr.create_group(store=folder, zarr_format=3, overwrite=True,
                              attributes={ATTRIBUTE: {"parts": parts, "n_inputs": len(placed),
                                                      "entries": list(ENTRY_COLUMNS)}})
    for name, values in columns.items():
        array = group.create_array(name, shape=values.shape, dtype=values.dtype,
                                   chunks=(max(1, values.shape[0]), *values.shape[1:]), fill_value=0,
                                   compressors=zarr.codecs.ZstdCodec(level=INDEX_ZSTD_LEVEL), config=_EVERY_CHUNK)
        array[...] = values
    _fsync_tree(folder)
    _fsync_folder(index)
    _write_root(root, f"{INDEX}/{generation}", len(placed))
    for name in os.listdir(index):
        if name.isdigit() and name != generation:
            shutil.rmtree(os.path.join(index, name), ignore_errors=True)
    used = set(parts)
    for name in os.listdir(os.path.join(root, PARTS)):
        if name[:1].isdigit() and name not in used:
            shutil.rmtree(os.path.join(root, PARTS, name), ignore_errors=True)


def _write_root(root: str, index: str | None, n_inputs: int) -> None:
    """The root group's zarr.json, as zarr makes it: made in a staging folder, fsynced, renamed into place."""
    zarr = require_extra("zarr", "writing a feature store")
    staging = os.path.join(root, temporary_name())
    try:
        zarr.create_group(store=staging, zarr_format=3,
                          attributes={ATTRIBUTE: {"layout": LAYOUT, "index": index, "n_inputs": n_inputs}})
        _fsync_tree(staging)
        os.replace(os.path.join(staging, "zarr.json"), os.path.join(root, "zarr.json"))
        _fsync_folder(root)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
