"""A part of a feature store: the frames of one range read through the shard index, and the shard written.

A window of 64 frames through zarr-python costs about a millisecond of its
general machinery (metadata, the codec pipeline, an event loop); the work
itself is reading the shard's index once (at its end, checked by its
CRC32C), then one read and one zstd decode per inner chunk the window
touches. :class:`PartReader` does just that with numcodecs' own codecs, for
the layout the store's writer makes (see zentrova._corpus.store); a part of
any other layout is read through zarr-python (bench/store_bench.py measures
both; the tests compare them).

Nothing is opened before the first read, and files are opened by the process
that reads: a reader made before a fork opens its own files in the child.

The writer's side is the same layout the other way: zarr-python writes a
part's shard at about a seventh of the speed of the compression itself (its
codec pipeline schedules each inner chunk on an event loop), which made
writing a store twice as slow as writing .npy files. :class:`ShardWriter`
compresses the chunks with numcodecs' zstd as the part's frames come, and
writes the bytes zarr-python writes for this layout (the tests compare
them); zarr still makes the part's metadata.
"""

import functools
import json
import math
import os
from collections import OrderedDict
from collections.abc import Callable
from typing import Any, cast

import numpy as np
from numpy.typing import NDArray

from zentrova._extras import require_extra

#: The part's codecs this reader decodes (anything else goes through zarr-python).
_INNER_CODECS = ({"name": "bytes", "configuration": {"endian": "little"}}, "zstd")
_INDEX_CODECS = [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "crc32c"}]
# An inner chunk absent from a shard (all fill value) has this offset and size.
_ABSENT = 2**64 - 1
# Shard files kept open per process.
_OPEN_FILES = 64


class DamagedStoreError(RuntimeError):
    """A feature store lacks a file it needs, or holds one that cannot be read: it names which."""


def read_json(path: str, what: str) -> Any:
    """A JSON document of the store (zarr's metadata), or a DamagedStoreError naming it."""
    try:
        with open(path, "rb") as file:
            return json.loads(file.read())
    except FileNotFoundError:
        raise DamagedStoreError(f"{what} is missing: {path}") from None
    except (OSError, ValueError) as error:
        raise DamagedStoreError(f"{what} cannot be read ({error}): {path}") from None


_decoders: list[Any] = []


def zstd_decoder() -> Any:
    """numcodecs' zstd codec, imported on the first read (its decode keeps no state between calls)."""
    if not _decoders:
        require_extra("numcodecs", "reading a feature store")
        from numcodecs.zstd import Zstd  # type: ignore[import-untyped]

        _decoders.append(Zstd())
    return _decoders[0]


@functools.cache
def zstd_decompress() -> Callable[[bytes], bytes]:
    """numcodecs' zstd decompression of one frame into new bytes: a third of the codec's decode into a given
    array, whose checks of that array (numcodecs' array protocols) take twice the decompression of a chunk.
    Looked up once: every read of a window asks for it."""
    zstd_decoder()
    from numcodecs.zstd import decompress

    return cast(Callable[[bytes], bytes], decompress)


class PartReader:
    """The frames of one part (an array (..., frames) of the store)."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        metadata = read_json(os.path.join(folder, "zarr.json"), "a part of the store")
        try:
            self.shape = tuple(int(n) for n in metadata["shape"])
            self.dtype: np.dtype[Any] = np.dtype(metadata["data_type"]).newbyteorder("<")
            (sharding,) = metadata["codecs"]
            configuration = sharding["configuration"]
            self.shard_frames = int(metadata["chunk_grid"]["configuration"]["chunk_shape"][-1])
            self.chunk_shape = tuple(int(n) for n in configuration["chunk_shape"])
            self.fast = (sharding["name"] == "sharding_indexed"
                         and configuration["codecs"][0] == _INNER_CODECS[0]
                         and [codec["name"] for codec in configuration["codecs"][1:]] == [_INNER_CODECS[1]]
                         and configuration["index_codecs"] == _INDEX_CODECS
                         and configuration.get("index_location", "end") == "end"
                         and metadata["chunk_key_encoding"] == {"name": "default",
                                                                "configuration": {"separator": "/"}}
                         and self.chunk_shape[:-1] == self.shape[:-1]
                         and self.shard_frames % self.chunk_shape[-1] == 0)
        except (KeyError, TypeError, ValueError) as error:
            raise DamagedStoreError(f"a part's metadata is not a store's ({error!r}): {folder}") from None
        self.fill = np.zeros((), self.dtype)
        self._indexes: dict[int, NDArray[np.uint64]] = {}
        self._files: OrderedDict[int, int] = OrderedDict()
        self._pid = os.getpid()
        self._zarr_array: Any = None

    def _forget_if_forked(self) -> None:
        if self._pid != os.getpid():
            # Descriptors inherited from the parent share its file offsets; this process opens its own.
            self._files.clear()
            self._indexes.clear()
            self._zarr_array = None
            self._pid = os.getpid()

    def read(self, start: int, stop: int) -> NDArray[Any]:
        """Frames start..stop (within the part's shape) as a new array."""
        if self._pid != os.getpid():
            self._forget_if_forked()
        if not self.fast:
            return self._read_with_zarr(start, stop)
        out = np.empty((*self.shape[:-1], stop - start), self.dtype)
        position = start
        while position < stop:
            shard = position // self.shard_frames
            end = min(stop, (shard + 1) * self.shard_frames)
            self._read_from_shard(shard, position, end, out[..., position - start:end - start])
            position = end
        return out

    def _read_from_shard(self, shard: int, start: int, stop: int, out: NDArray[Any]) -> None:
        """Frames start..stop, all in one shard, into out: one read and one decode per chunk they touch."""
        chunk = self.chunk_shape[-1]
        base = shard * self.shard_frames
        first = (start - base) // chunk
        rows = self._index(shard)[first:(stop - 1 - base) // chunk + 1].tolist()
        descriptor = self._file(shard)
        decompress = zstd_decompress()
        chunk_bytes = math.prod(self.chunk_shape) * self.dtype.itemsize
        for number, (offset, size) in enumerate(rows):
            chunk_start = base + (first + number) * chunk
            lo, hi = max(start, chunk_start), min(stop, chunk_start + chunk)
            if offset == _ABSENT:
                out[..., lo - start:hi - start] = self.fill
                continue
            raw = os.pread(descriptor, size, offset)
            if len(raw) != size:
                raise DamagedStoreError(f"a shard of the store is cut short: {self._shard_path(shard)}")
            try:
                data = decompress(raw)
            except RuntimeError as error:
                raise DamagedStoreError(f"a chunk of a shard of the store is damaged ({error}): "
                                        f"{self._shard_path(shard)}") from None
            if len(data) != chunk_bytes:
                raise DamagedStoreError(f"a chunk of a shard of the store holds {len(data)} bytes, not "
                                        f"{chunk_bytes}: {self._shard_path(shard)}")
            decoded = np.frombuffer(data, self.dtype).reshape(self.chunk_shape)
            out[..., lo - start:hi - start] = decoded[..., lo - chunk_start:hi - chunk_start]

    def _shard_path(self, shard: int) -> str:
        return shard_path(self.folder, len(self.shape), shard)

    def _file(self, shard: int) -> int:
        descriptor = self._files.get(shard)
        if descriptor is not None:
            self._files.move_to_end(shard)
            return descriptor
        path = self._shard_path(shard)
        try:
            descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            raise DamagedStoreError(f"a shard of the store is missing: {path}") from None
        self._files[shard] = descriptor
        if len(self._files) > _OPEN_FILES:
            os.close(self._files.popitem(last=False)[1])
        return descriptor

    def _index(self, shard: int) -> NDArray[np.uint64]:
        index = self._indexes.get(shard)
        if index is None:
            index = self._indexes[shard] = self._read_index(shard)
        return index

    def _read_index(self, shard: int) -> NDArray[np.uint64]:
        from numcodecs.checksum32 import CRC32C  # type: ignore[import-untyped]

        chunks = self.shard_frames // self.chunk_shape[-1]
        size = chunks * 16 + 4
        descriptor = self._file(shard)
        length = os.fstat(descriptor).st_size
        raw = os.pread(descriptor, size, length - size) if length >= size else b""
        try:
            checked = CRC32C().decode(raw)
        except (RuntimeError, ValueError) as error:
            raise DamagedStoreError(f"the index of a shard of the store is damaged ({error}): "
                                    f"{self._shard_path(shard)}") from None
        index = np.frombuffer(checked, "<u8").reshape(chunks, 2)
        present = index[:, 0] != _ABSENT
        if np.any(index[present, 0] + index[present, 1] > length - size):
            raise DamagedStoreError(f"a shard of the store is cut short: {self._shard_path(shard)}")
        return index

    def _read_with_zarr(self, start: int, stop: int) -> NDArray[Any]:
        if self._zarr_array is None:
            zarr = require_extra("zarr", "reading a feature store")
            self._zarr_array = zarr.open_array(store=self.folder, mode="r", zarr_format=3)
        return np.asarray(self._zarr_array[..., start:stop])

    def close(self) -> None:
        if self._pid == os.getpid():
            for descriptor in self._files.values():
                os.close(descriptor)
        self._files.clear()

    def __getstate__(self) -> dict[str, Any]:
        # Sent to another process (a spawned loader worker): it opens its own files.
        state = self.__dict__.copy()
        state.update(_files=OrderedDict(), _indexes={}, _zarr_array=None, _pid=-1)
        return state

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class ShardWriter:
    """The one shard of a part, written as its frames come: inner chunks of ``chunk_frames`` frames,
    little-endian, each compressed by zstd at ``level`` and written once full, in order; :meth:`finish` pads the
    last with zeros (the fill value) and writes the chunks' index, (offset, size) per chunk as little-endian
    uint64, and its CRC32C. The file is new (never replaced); a part's inputs need not be held together in
    memory, and most of its bytes reach the file while the rest are computed."""

    def __init__(self, path: str, chunk_frames: int, level: int) -> None:
        require_extra("numcodecs", "writing a feature store")
        from numcodecs.zstd import Zstd

        self._compressor = Zstd(level=level)
        self.chunk_frames = chunk_frames
        self.frames = 0
        self._chunk: NDArray[Any] | None = None  # the chunk being filled
        self._filled = 0
        self._index: list[tuple[int, int]] = []
        self._offset = 0
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._file = open(path, "xb")

    def fileno(self) -> int:
        return self._file.fileno()

    def append(self, values: NDArray[Any]) -> None:
        """The frames of ``values`` (..., frames) after those written so far; every append has the first's
        dtype and rows."""
        values = values.astype(values.dtype.newbyteorder("<"), copy=False)
        if self._chunk is None:
            self._chunk = np.zeros((*values.shape[:-1], self.chunk_frames), values.dtype)
        elif values.shape[:-1] != self._chunk.shape[:-1] or values.dtype != self._chunk.dtype:
            raise ValueError(f"features of shape {values.shape[:-1]} and {values.dtype} cannot follow "
                             f"{self._chunk.shape[:-1]} and {self._chunk.dtype} in one part")
        taken, frames = 0, values.shape[-1]
        while taken < frames:
            count = min(frames - taken, self.chunk_frames - self._filled)
            self._chunk[..., self._filled:self._filled + count] = values[..., taken:taken + count]
            self._filled += count
            taken += count
            if self._filled == self.chunk_frames:
                self._write_chunk()
        self.frames += frames

    def _write_chunk(self) -> None:
        assert self._chunk is not None
        encoded = self._compressor.encode(self._chunk)
        self._file.write(encoded)
        self._index.append((self._offset, len(encoded)))
        self._offset += len(encoded)
        self._filled = 0

    def finish(self) -> None:
        """The last chunk (padded with zeros; a shard of no frames has one chunk of zeros) and the index
        written, the file closed. The shard's shape is then (..., chunks * chunk_frames)."""
        from numcodecs.checksum32 import CRC32C

        if self._chunk is None:
            raise ValueError("a shard needs the shape of its frames: nothing was appended")
        if self._filled or not self._index:
            self._chunk[..., self._filled:] = 0
            self._write_chunk()
        self._file.write(CRC32C().encode(np.array(self._index, "<u8").tobytes()))
        self._file.close()

    def close(self) -> None:
        self._file.close()


def shard_path(folder: str, ndim: int, shard: int = 0) -> str:
    """The file of a part's shard ``shard`` (along the frames), under zarr's default chunk keys."""
    return os.path.join(folder, "c", *["0"] * (ndim - 1), str(shard))


def read_index_array(folder: str) -> NDArray[Any]:
    """One array of the index (a single chunk, zstd), decoded; through zarr-python if written otherwise."""
    metadata = read_json(os.path.join(folder, "zarr.json"), "the store's index")
    try:
        shape = tuple(int(n) for n in metadata["shape"])
        dtype = np.dtype(metadata["data_type"]).newbyteorder("<")
        simple = (metadata["chunk_grid"]["configuration"]["chunk_shape"] == list(shape) or 0 in shape) and [
            codec["name"] for codec in metadata["codecs"]] == ["bytes", "zstd"] and metadata["codecs"][0].get(
            "configuration", {}).get("endian", "little") == "little"
    except (KeyError, TypeError, ValueError) as error:
        raise DamagedStoreError(f"the store's index has metadata of another kind ({error!r}): {folder}") from None
    if 0 in shape:
        return np.zeros(shape, dtype)
    if not simple:
        zarr = require_extra("zarr", "reading a feature store")
        return np.asarray(zarr.open_array(store=folder, mode="r", zarr_format=3)[...])
    path = os.path.join(folder, "c", *["0"] * len(shape))
    try:
        with open(path, "rb") as file:
            raw = file.read()
    except FileNotFoundError:
        raise DamagedStoreError(f"a file of the store's index is missing: {path}") from None
    try:
        values = np.frombuffer(zstd_decoder().decode(raw), dtype)
        return values.reshape(shape)
    except (RuntimeError, ValueError) as error:
        raise DamagedStoreError(f"a file of the store's index is damaged ({error}): {path}") from None
