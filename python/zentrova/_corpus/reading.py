"""Reading a corpus's features back: :func:`open_features` over a store or a folder of .npy files, and
:class:`WindowDataset`, fixed-length windows for training.

Both forms give the same Mapping from an input's name (its path below the
input folder, as the manifest's ``output`` names it without ``.npy``) to a
lazy array, so that code reading features does not care which form wrote
them. Nothing is opened before the first read, and each process opens its own
files: a Mapping or a dataset made before a fork (a loader's worker
processes) is safe to use on both sides.
"""

import csv
import numbers
import os
from collections.abc import Callable, Iterator, Mapping
from typing import Any

import numpy as np
from numpy.typing import DTypeLike, NDArray

from zentrova._corpus.job import FAILED
from zentrova._corpus.shards import DamagedStoreError, PartReader, read_index_array, read_json
from zentrova._corpus.sources import MANIFEST_NAME, OUTPUT_SUFFIX
from zentrova._corpus.store import ATTRIBUTE, ENTRY_COLUMNS, INDEX, LAYOUT, PARTS


class FeatureIndex:
    """What a feature collection holds, one entry per input in storage order.

    Attributes
    ----------
    names : list of str
        The inputs' names (decoded on first use: a store of a million
        inputs opens without them).
    n_frames : numpy.ndarray of int64
        Each input's frames.
    sr : numpy.ndarray of int64
        The sample rate each input's features were computed at.
    tuning : numpy.ndarray of float64
        Each input's estimated tuning in fractions of a bin (``--tuning
        estimate``), NaN where the settings gave it.
    """

    def __init__(self, names: list[str] | Callable[[], list[str]], n_frames: NDArray[np.int64],
                 sr: NDArray[np.int64], tuning: NDArray[np.float64]) -> None:
        self._names = names
        self.n_frames, self.sr, self.tuning = n_frames, sr, tuning

    @property
    def names(self) -> list[str]:
        """The inputs' names in storage order, decoded on first use."""
        if callable(self._names):
            self._names = self._names()
        return self._names

    def __len__(self) -> int:
        return len(self.n_frames)


class FeatureArray:
    """One input's features, read only when indexed: ``.shape``, ``.dtype``, NumPy indexing along every axis
    (the frames last), and ``np.asarray``."""

    def __init__(self, owner: "Features", position: int) -> None:
        self._owner = owner
        self._position = position

    @property
    def name(self) -> str:
        """The input's name, as the index gives it."""
        return self._owner.name_at(self._position)

    @property
    def shape(self) -> tuple[int, ...]:
        """The features' shape, the frames last."""
        return (*self._owner.row_shape(self._position), int(self._owner.index.n_frames[self._position]))

    @property
    def dtype(self) -> np.dtype[Any]:
        """The features' dtype as stored."""
        return self._owner.dtype_of(self._position)

    @property
    def ndim(self) -> int:
        """The number of axes, the frames' included."""
        return len(self.shape)

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, key: Any) -> Any:
        key = key if isinstance(key, tuple) else (key,)
        if any(item is None for item in key):
            raise IndexError("a feature array takes no new axis (None); index the result instead")
        if sum(item is Ellipsis for item in key) > 1:
            raise IndexError("an index can only have a single ellipsis ('...')")
        if Ellipsis in key:
            at = key.index(Ellipsis)
            key = (*key[:at], *[slice(None)] * (self.ndim - len(key) + 1), *key[at + 1:])
        if len(key) > self.ndim:
            raise IndexError(f"too many indices: the array has {self.ndim} dimensions, {len(key)} were given")
        key = (*key, *[slice(None)] * (self.ndim - len(key)))
        frames, n = key[-1], self.shape[-1]
        if isinstance(frames, slice):
            start, stop, step = frames.indices(n)
            picked = range(start, stop, step)
            if not picked:
                return np.empty((*self.shape[:-1], 0), self.dtype)[key[:-1] + (slice(None),)]
            lo, hi = min(picked[0], picked[-1]), max(picked[0], picked[-1]) + 1
            block = self._owner.read(self._position, lo, hi)
            # The block starts at the lowest frame picked and ends at the highest: the step runs through it.
            inner: Any = slice(0 if step > 0 else hi - lo - 1, None, step)
        else:
            wanted = np.asarray(frames)
            if wanted.dtype == bool:
                wanted = np.flatnonzero(wanted) if wanted.shape == (n,) else np.asarray(frames)
            if wanted.dtype.kind not in "iu":
                raise IndexError("frames are indexed by integers, slices or a boolean mask")
            positions = np.where(wanted < 0, wanted + n, wanted)
            if positions.size and (positions.min() < 0 or positions.max() >= n):
                raise IndexError(f"frame index out of range for {n} frames")
            if positions.size == 0:
                return np.empty((*self.shape[:-1], 0), self.dtype)[key[:-1] + (slice(None),)]
            lo, hi = int(positions.min()), int(positions.max()) + 1
            block = self._owner.read(self._position, lo, hi)
            inner = positions - lo
        return block[(*key[:-1], inner)]

    def __array__(self, dtype: DTypeLike | None = None, copy: bool | None = None) -> NDArray[Any]:
        values = self._owner.read(self._position, 0, self.shape[-1])
        return values if dtype is None else values.astype(dtype, copy=False)

    def __repr__(self) -> str:
        return f"<FeatureArray {self.name!r} shape={self.shape} dtype={self.dtype}>"


class Features(Mapping[str, FeatureArray]):
    """A read-only Mapping from input name to :class:`FeatureArray`, in storage order; see
    :func:`open_features`."""

    path: str

    def __init__(self, path: str, index: FeatureIndex) -> None:
        self.path = path
        self._index = index
        self._positions: dict[str, int] | None = None

    @property
    def index(self) -> FeatureIndex:
        """Names, frame counts, sample rates and tunings of every input, in storage order."""
        return self._index

    def position(self, name: str) -> int:
        """An input's place in the index."""
        if self._positions is None:
            self._positions = {name: position for position, name in enumerate(self._index.names)}
        try:
            return self._positions[name]
        except KeyError:
            raise KeyError(name) from None

    def __getitem__(self, name: str) -> FeatureArray:
        return FeatureArray(self, self.position(name))

    def __iter__(self) -> Iterator[str]:
        return iter(self._index.names)

    def __len__(self) -> int:
        return len(self._index)

    def name_at(self, position: int) -> str:
        """The name of the input at ``position`` in the index."""
        return self._index.names[position]

    def __contains__(self, name: object) -> bool:
        try:
            self.position(name)  # type: ignore[arg-type]
        except (KeyError, TypeError):
            return False
        return True

    def window(self, name: str | int, start_frame: int, n_frames: int, *, pad: bool = True) -> NDArray[Any]:
        """The frames ``start_frame`` to ``start_frame + n_frames`` of one input (by name, or by its place in
        the index), as a new array (..., n_frames).

        Parameters
        ----------
        pad : bool, default True
            Frames past the input's end are zeros; False refuses a window
            that does not fit (IndexError).
        """
        position = name if isinstance(name, numbers.Integral) and not isinstance(name, bool) else self.position(
            name)  # type: ignore[arg-type]
        position = int(position)
        if not 0 <= position < len(self):
            raise IndexError(f"no input at {position}: the index has {len(self)}")
        if start_frame < 0 or n_frames < 0:
            raise IndexError(f"a window starts at frame 0 or later and has 0 frames or more, got start "
                             f"{start_frame} and {n_frames} frames")
        total = int(self._index.n_frames[position])
        stop = min(total, start_frame + n_frames)
        if not pad and start_frame + n_frames > total:
            raise IndexError(f"frames {start_frame}..{start_frame + n_frames} are past the end of "
                             f"{self.name_at(position)!r}, which has {total}; pass pad=True for zeros")
        if stop >= start_frame + n_frames:
            return self.read(position, start_frame, stop)
        out = np.zeros((*self.row_shape(position), n_frames), self.dtype_of(position))
        if stop > start_frame:
            out[..., :stop - start_frame] = self.read(position, start_frame, stop)
        return out

    # What each form provides.
    def read(self, position: int, start: int, stop: int) -> NDArray[Any]:
        """Frames start..stop (0 <= start < stop <= n_frames) of the input at ``position``."""
        raise NotImplementedError

    def row_shape(self, position: int) -> tuple[int, ...]:
        """The shape of a frame of the input at ``position``: its features' shape without the frame axis."""
        raise NotImplementedError

    def dtype_of(self, position: int) -> np.dtype[Any]:
        """The dtype of the features of the input at ``position``."""
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.path!r}: {len(self)} inputs>"


class StoreFeatures(Features):
    """The features of a Zarr store written by ``zentrova batch -o OUT.zarr``."""

    def __init__(self, path: str) -> None:
        root = read_json(os.path.join(path, "zarr.json"), "the store's root metadata")
        record = (root.get("attributes") or {}).get(ATTRIBUTE) if isinstance(root, dict) else None
        if not isinstance(record, dict) or record.get("layout") != LAYOUT:
            raise ValueError(f"{path} is not a feature store of this version of zentrova (its zarr.json has no "
                             f"{ATTRIBUTE!r} attribute of layout {LAYOUT})")
        generation = record.get("index")
        if generation is None:
            super().__init__(path, _empty_index())
            self._parts: list[PartReader | None] = []
            self._part_names: list[str] = []
            self._where = np.zeros((0, len(ENTRY_COLUMNS)), np.int64)
            self._text, self._offsets, self._order = b"", np.zeros(1, np.int64), np.zeros(0, np.int64)
            return
        folder = os.path.join(path, *str(generation).split("/"))
        attributes = (read_json(os.path.join(folder, "zarr.json"), "the store's index").get("attributes") or {})
        listed = attributes.get(ATTRIBUTE) or {}
        names_bytes = read_index_array(os.path.join(folder, "name_bytes"))
        offsets = read_index_array(os.path.join(folder, "name_offsets"))
        where = read_index_array(os.path.join(folder, "entries"))
        tuning = read_index_array(os.path.join(folder, "tuning"))
        order = read_index_array(os.path.join(folder, "order"))
        n = int(record.get("n_inputs", -1))
        if not (len(offsets) == n + 1 and where.shape == (n, len(ENTRY_COLUMNS)) and tuning.shape == (n,)
                and order.shape == (n,) and offsets[-1] == len(names_bytes) and listed.get("n_inputs") == n):
            raise DamagedStoreError(f"the store's index does not hold the {n} inputs its root records: {folder}")
        self._text, self._offsets, self._order = names_bytes.tobytes(), offsets, order
        super().__init__(path, FeatureIndex(self._all_names, where[:, 2].copy(), where[:, 3].copy(), tuning))
        self._part_names = [str(part) for part in listed.get("parts", [])]
        missing = [part for part in self._part_names
                   if not os.path.exists(os.path.join(path, PARTS, part, "zarr.json"))]
        if missing:
            shown = ", ".join(os.path.join(path, PARTS, part) for part in missing[:3])
            raise DamagedStoreError(f"{len(missing)} part{'s' * (len(missing) != 1)} of the store listed by its "
                                    f"index {'are' if len(missing) != 1 else 'is'} missing: {shown}"
                                    f"{' …' if len(missing) > 3 else ''}")
        if n and (where[:, 0].min() < 0 or where[:, 0].max() >= len(self._part_names)):
            raise DamagedStoreError(f"the store's index names parts it does not list: {folder}")
        self._where = where
        self._parts = [None] * len(self._part_names)

    def _all_names(self) -> list[str]:
        text, bounds = self._text, self._offsets.tolist()
        return [text[a:b].decode("utf-8", "surrogateescape") for a, b in zip(bounds[:-1], bounds[1:])]

    def _name_bytes(self, position: int) -> bytes:
        return self._text[int(self._offsets[position]):int(self._offsets[position + 1])]

    def name_at(self, position: int) -> str:
        return self._name_bytes(position).decode("utf-8", "surrogateescape")

    def position(self, name: str) -> int:
        """A binary search of the index's order of the names' bytes: no table of a million names is built."""
        if not isinstance(name, str):
            raise KeyError(name)
        wanted = name.encode("utf-8", "surrogateescape")
        low, high = 0, len(self._order)
        while low < high:
            middle = (low + high) // 2
            if self._name_bytes(int(self._order[middle])) < wanted:
                low = middle + 1
            else:
                high = middle
        if low < len(self._order) and self._name_bytes(int(self._order[low])) == wanted:
            return int(self._order[low])
        raise KeyError(name)

    def _part(self, position: int) -> PartReader:
        number = int(self._where[position, 0])
        reader = self._parts[number]
        if reader is None:
            reader = self._parts[number] = PartReader(os.path.join(self.path, PARTS, self._part_names[number]))
            first, count = self._where[:, 1][self._where[:, 0] == number], self._where[:, 2][
                self._where[:, 0] == number]
            if count.size and int((first + count).max()) > reader.shape[-1]:
                raise DamagedStoreError(f"a part of the store holds fewer frames than its index says: "
                                        f"{reader.folder}")
        return reader

    def read(self, position: int, start: int, stop: int) -> NDArray[Any]:
        first = int(self._where[position, 1])
        return self._part(position).read(first + start, first + stop)

    def row_shape(self, position: int) -> tuple[int, ...]:
        return self._part(position).shape[:-1]

    def dtype_of(self, position: int) -> np.dtype[Any]:
        return self._part(position).dtype

    def close(self) -> None:
        """Close the files opened for reading (reading again opens them again)."""
        for reader in self._parts:
            if reader is not None:
                reader.close()


def _empty_index() -> FeatureIndex:
    return FeatureIndex([], np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.float64))


class FolderFeatures(Features):
    """The features of a folder of .npy files written by ``zentrova batch -o OUT_DIR``, as its manifest lists
    them."""

    def __init__(self, path: str) -> None:
        manifest = os.path.join(path, MANIFEST_NAME)
        try:
            with open(manifest, encoding="utf-8", errors="surrogateescape", newline="") as file:
                rows = [row for row in csv.DictReader(file) if row.get("status") not in (FAILED, None)]
        except FileNotFoundError:
            raise ValueError(f"{path} is neither a feature store nor a folder of features: it has no "
                             f"{MANIFEST_NAME}") from None
        try:
            self._files = [os.path.join(path, *row["output"].split("/")) for row in rows]
            names = [row["output"].removesuffix(OUTPUT_SUFFIX) for row in rows]
            index = FeatureIndex(names, np.array([int(row["n_frames"]) for row in rows], np.int64),
                                 np.array([int(row["sr"]) for row in rows], np.int64),
                                 np.array([float(row.get("tuning") or "nan") for row in rows], np.float64))
        except (KeyError, ValueError, TypeError) as error:
            raise DamagedStoreError(f"the manifest cannot be read ({error!r}): {manifest}") from None
        super().__init__(path, index)

    def _array(self, position: int) -> NDArray[Any]:
        try:
            # A map of the file in the process that reads: nothing stays open between reads.
            values: NDArray[Any] = np.load(self._files[position], mmap_mode="r", allow_pickle=False)
            return values
        except FileNotFoundError:
            raise DamagedStoreError(f"a file the manifest lists is missing: {self._files[position]}") from None

    def read(self, position: int, start: int, stop: int) -> NDArray[Any]:
        values = self._array(position)
        if values.shape[-1] != self._index.n_frames[position]:
            raise DamagedStoreError(f"{self._files[position]} holds {values.shape[-1]} frames, the manifest "
                                    f"says {self._index.n_frames[position]}")
        return np.array(values[..., start:stop])

    def row_shape(self, position: int) -> tuple[int, ...]:
        return tuple(self._array(position).shape[:-1])

    def dtype_of(self, position: int) -> np.dtype[Any]:
        return self._array(position).dtype


def open_features(path: str | os.PathLike[str]) -> Features:
    """The features a batch run wrote, as a read-only Mapping from input name to a lazy array.

    Parameters
    ----------
    path : path
        A store (``zentrova batch ... -o OUT.zarr``) or a folder of .npy
        files with its manifest (``-o OUT_DIR``).

    Returns
    -------
    Features
        ``features[name]`` is a :class:`FeatureArray` (``.shape``,
        ``.dtype``, NumPy indexing, ``np.asarray``); iteration follows the
        storage order (whole parts in turn, for streaming); ``.index`` holds
        the names, frame counts, rates and tunings; ``.window(name,
        start_frame, n_frames, pad=True)`` reads a window, zero-padded past
        the end (or refused with ``pad=False``). The names are the
        manifest's ``output`` without ``.npy``: the input's path below its
        input folder.

    Raises
    ------
    DamagedStoreError (a RuntimeError)
        A part or a file of the index is missing, cut short or unreadable:
        the message names it. No features are ever read from a damaged file.
    ValueError
        The path is neither form.
    """
    folder = os.fspath(path)
    if os.path.exists(os.path.join(folder, "zarr.json")):
        return StoreFeatures(folder)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no features at {folder}")
    return FolderFeatures(folder)


class WindowDataset:
    """Fixed-length windows of every input of a store or folder of features: a map-style dataset.

    ``dataset[i]`` is a NumPy array (..., n_frames): usable as it is by a
    PyTorch ``DataLoader`` (worker processes included; torch is not
    imported here), whose default collation stacks the windows into a batch.
    Nothing is opened before the first item, and each process opens its own
    files: the dataset is safe to fork and to pickle.

    Parameters
    ----------
    path : path
        As for :func:`open_features`.
    n_frames : int
        Frames per window.
    hop : int or None, default None
        Frames between the starts of consecutive windows of one input; None:
        ``n_frames`` (windows side by side).
    dtype : numpy dtype or None, default None
        The windows' dtype (e.g. ``np.float32`` for a float16 store); None
        keeps the stored one.
    pad : bool, default False
        False: only windows inside an input (an input shorter than
        ``n_frames`` gives none); True: a window at every ``hop`` frames
        of an input, the last ones zero-padded past its end.
    """

    def __init__(self, path: str | os.PathLike[str], n_frames: int, *, hop: int | None = None,
                 dtype: DTypeLike | None = None, pad: bool = False) -> None:
        if not isinstance(n_frames, numbers.Integral) or n_frames < 1:
            raise ValueError(f"n_frames must be a positive integer, got {n_frames!r}")
        hop = n_frames if hop is None else hop
        if not isinstance(hop, numbers.Integral) or hop < 1:
            raise ValueError(f"hop must be None or a positive integer, got {hop!r}")
        self.path: str = os.fspath(path)
        self.n_frames: int = int(n_frames)
        self.hop: int = int(hop)
        self.pad: bool = pad
        self.dtype: np.dtype[Any] | None = None if dtype is None else np.dtype(dtype)
        self._features: Features | None = None
        self._pid: int = os.getpid()
        lengths = self.features.index.n_frames
        if pad:
            counts = -(-lengths // self.hop)
        else:
            counts = np.where(lengths >= self.n_frames, (lengths - self.n_frames) // self.hop + 1, 0)
        #: The first window of each input: input k's windows are first[k] .. first[k + 1] - 1.
        self._first: NDArray[np.int64] = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)

    @property
    def features(self) -> Features:
        """The feature collection, opened in this process."""
        if self._features is None or self._pid != os.getpid():
            self._features, self._pid = open_features(self.path), os.getpid()
        return self._features

    def __len__(self) -> int:
        return int(self._first[-1])

    def locate(self, item: int) -> tuple[str, int]:
        """The input's name and the first frame of window ``item``."""
        position, start = self._where(item)
        return self.features.name_at(position), start

    def _where(self, item: int) -> tuple[int, int]:
        if not isinstance(item, numbers.Integral) or isinstance(item, bool):
            raise TypeError(f"a window is indexed by an integer, got {item!r}")
        total = len(self)
        index = int(item) + total if item < 0 else int(item)
        if not 0 <= index < total:
            raise IndexError(f"window {item} out of range: the dataset has {total}")
        position = int(np.searchsorted(self._first, index, side="right")) - 1
        return position, (index - int(self._first[position])) * self.hop

    def __getitem__(self, item: int) -> NDArray[Any]:
        position, start = self._where(item)
        window = self.features.window(position, start, self.n_frames, pad=True)
        return window if self.dtype is None else window.astype(self.dtype, copy=False)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_features"] = None  # the receiving process opens its own
        return state

