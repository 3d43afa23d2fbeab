"""The output folder of a batch run: held by one run at a time, the settings it
was made with (``extraction.json``), its manifest (``manifest.csv``), and which
files an earlier run finished, so that a run can resume where one stopped.
"""

import contextlib
import csv
import json
import os
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, TextIO

from zentrova._corpus.sources import MANIFEST_NAME, OUTPUT_SUFFIX, SETTINGS_NAME, Source, is_plain_name
from zentrova._files import remove_below, remove_temporaries, stat_below, write_atomically
from zentrova._corpus.job import IDENTITY_COLUMNS, MANIFEST_COLUMNS, OK, SKIPPED, TUNING_COLUMN, FileOutcome, Settings
from zentrova._messages import one_line
from zentrova._parameters import FEATURES


# The columns every readable row has, in this format and the earlier one.
# A manifest of an earlier format lacks the identity and tuning columns.
_ROW_COLUMNS = tuple(column for column in MANIFEST_COLUMNS if column not in (*IDENTITY_COLUMNS, TUNING_COLUMN))


class SettingsMismatchError(ValueError):
    """The output folder holds features made with other settings.

    Attributes
    ----------
    out_dir : str
        The folder.
    differences : str
        What differs, e.g. ``"hop_length 512 there, 256 here"``.
    """

    def __init__(self, out_dir: str, differences: str) -> None:
        super().__init__(f"{out_dir} holds features made with other settings ({differences}); pass overwrite=True "
                         "to replace them, or choose another output folder")
        self.out_dir = out_dir
        self.differences = differences


class OutputFolderBusyError(RuntimeError):
    """Another run is writing to the same output folder."""


@contextlib.contextmanager
def locked(root: str) -> Iterator[None]:
    """The output folder held by this run alone (an advisory lock, released by the system when the process ends)."""
    try:
        import fcntl
    except ImportError:  # no advisory locks here: concurrent runs are the user's to avoid
        yield
        return
    descriptor = os.open(root, os.O_RDONLY)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise OutputFolderBusyError(f"{root} is being written by another extraction; wait for it to end") from None
        yield
    finally:
        os.close(descriptor)


def _settings_differences(root: str, wanted: Mapping[str, Any]) -> list[str] | None:
    """What differs between the settings the folder records and these (empty: nothing); None when it records
    none. A record that cannot be read is a difference: the features beside it may be of any settings."""
    path = os.path.join(root, SETTINGS_NAME)
    try:
        with open(path, encoding="utf-8") as file:
            recorded = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        return [f"{SETTINGS_NAME} cannot be read: {one_line(error)}"]
    if not isinstance(recorded, dict) or not isinstance(recorded.get("parameters") or {}, dict):
        return [f"{SETTINGS_NAME} is not a settings record"]
    return _differences(recorded, wanted)


def _differences(recorded: Mapping[str, Any], wanted: Mapping[str, Any]) -> list[str]:
    there, here = dict(recorded), dict(wanted)
    differences = [f"{key} {there.get(key)} there, {here[key]} here"
                   for key in ("feature", "sr", "zentrova", "dtype") if there.get(key) != here[key]]
    if not differences:
        # A parameter the feature gained since the folder was made had its default there.
        defaults = json.loads(json.dumps(FEATURES[here["feature"]].defaults()))
        old, new = defaults | (there.get("parameters") or {}), here["parameters"]
        differences = [f"{name} {old.get(name)} there, {new.get(name)} here"
                       for name in sorted(set(old) | set(new)) if old.get(name) != new.get(name)]
    return differences


def previous_rows(root: str, settings: Settings, overwrite: bool) -> dict[str, dict[str, str]]:
    """The rows of an earlier run whose outputs may be kept, by input; raises if its settings differ.

    Raises
    ------
    SettingsMismatchError
        The folder's settings differ from these (or cannot be read) and
        ``overwrite`` is false.
    """
    differences = _settings_differences(root, json.loads(json.dumps(settings.record())))
    if differences is None:
        return {}
    if differences and not overwrite:
        raise SettingsMismatchError(root, "; ".join(differences))
    rows = _manifest_rows(root)
    if differences:
        # The features of the other settings go before any of these is written, so that the folder never holds
        # both: not when this run is given fewer inputs, nor when it stops early.
        for row in rows.values():
            _remove_listed_output(root, row["output"])
    return {} if overwrite else rows


def _manifest_rows(root: str) -> dict[str, dict[str, str]]:
    """The readable rows of the folder's manifest, by input."""
    rows: dict[str, dict[str, str]] = {}
    try:
        with open(os.path.join(root, MANIFEST_NAME), encoding="utf-8", errors="surrogateescape", newline="") as file:
            for row in csv.DictReader(file):
                # A run killed while appending may leave its last line cut short; a manifest
                # of an earlier format has no identity columns (see without_identity).
                if all(isinstance(row.get(column), str) for column in _ROW_COLUMNS):
                    rows[row["input"]] = row
    except (OSError, csv.Error):
        pass
    return rows


def _remove_listed_output(root: str, output: str) -> None:
    """Remove an output the manifest names, if the name is one a run gives (a manifest edited to name
    another file, in the folder or outside it, removes nothing)."""
    parts = output.split("/")
    if output.endswith(OUTPUT_SUFFIX) and all(map(is_plain_name, parts)):
        remove_below(root, parts)


def without_identity(row: Mapping[str, str | None] | None) -> bool:
    """Whether an earlier row was kept in a manifest that did not record its input's identity."""
    return row is not None and row["status"] in (OK, SKIPPED) and not row.get(IDENTITY_COLUMNS[0])


def kept(row: Mapping[str, str] | None, source: Source, root: str) -> FileOutcome | None:
    """The source's earlier outcome, skipped, if its output is complete and the input's size and modification
    time are those recorded when it was computed (a copy that keeps an older time is still seen as changed)."""
    if row is None or row["status"] not in (OK, SKIPPED) or row["output"] != source.output_name:
        return None
    if stat_below(root, source.output) is None:
        return None
    try:
        recorded = int(row["input_size"]), int(row["input_mtime_ns"])
        status = os.stat(source.path)
        if (status.st_size, status.st_mtime_ns) != recorded:
            return None
        tuning = row.get(TUNING_COLUMN)
        return FileOutcome(source.path, source.output_name, SKIPPED, sr=int(row["sr"]),
                           duration_s=float(row["duration_s"]), n_frames=int(row["n_frames"]),
                           input_size=recorded[0], input_mtime_ns=recorded[1],
                           tuning=float(tuning) if tuning else None)
    except (OSError, ValueError, TypeError, KeyError):
        return None


def prepare(root: str, settings: Settings) -> None:
    """The folder made ready for a run: the temporaries of interrupted writes swept, the settings recorded."""
    remove_temporaries(root)
    write_atomically(os.path.join(root, SETTINGS_NAME),
                     lambda file: file.write(json.dumps(settings.record(), indent=2).encode() + b"\n"))


class Manifest:
    """manifest.csv: rewritten whole at the start and the end, one row appended
    (and flushed) per outcome in between, so that a killed run leaves the rows
    of what it finished."""

    def __init__(self, root: str, rows: Iterable[FileOutcome]) -> None:
        self.path = os.path.join(root, MANIFEST_NAME)
        self._rewrite(rows)
        self._file: TextIO = open(self.path, "a", encoding="utf-8", errors="surrogateescape", newline="")
        self._writer = csv.writer(self._file)

    def _rewrite(self, rows: Iterable[FileOutcome]) -> None:
        def write(binary: Any) -> None:
            with open(binary.fileno(), "w", encoding="utf-8", errors="surrogateescape", newline="",
                      closefd=False) as text:
                writer = csv.writer(text)
                writer.writerow(MANIFEST_COLUMNS)
                writer.writerows(row.row() for row in rows)

        write_atomically(self.path, write)

    def append(self, outcome: FileOutcome) -> None:
        self._writer.writerow(outcome.row())
        self._file.flush()

    def finish(self, rows: Iterable[FileOutcome]) -> None:
        """The final manifest: every row in input order."""
        self._file.close()
        self._rewrite(sorted(rows, key=lambda row: row.input))

    def close(self) -> None:
        self._file.close()
