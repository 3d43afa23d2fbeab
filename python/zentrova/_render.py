"""Pictures of chromagrams and transforms: text for the terminal (NumPy alone),
PNG files (drawn by zentrova.display, which needs the optional package matplotlib)."""

import math
from collections.abc import Sequence
from typing import Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from zentrova._decibels import amplitude_to_db
from zentrova._extras import require_extra

# Terminal rendering: at most this many characters of time, so that a line
# fits a common terminal with its label.
_TEXT_COLUMNS = 64
# A cell is "strongest" when among the top few of its column and at least
# half the column's largest value: a triad lights three rows, a single note one.
_STRONGEST_PER_COLUMN = 3
_STRONGEST_LEVEL = 0.5
_LEVELS = ((0.5, "+"), (0.25, ":"), (0.1, "·"))
_STRONGEST_MARK = "█"
#: What the marks of a text picture mean.
LEGEND = f"{_STRONGEST_MARK} strongest, + ≥ 1/2, : ≥ 1/4, · ≥ 1/10 of the column's largest value"
_TIME_STEPS_S = (0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1800.0, 3600.0)

# The darkest colour of a dB picture, below the loudest cell.
TOP_DB = 80.0


def _column_means(values: NDArray[np.float64], group: int) -> NDArray[np.float64]:
    starts = np.arange(0, values.shape[1], group)
    counts = np.minimum(group, values.shape[1] - starts)
    means: NDArray[np.float64] = np.add.reduceat(values, starts, axis=1) / counts
    return means


def _cells(values: NDArray[np.float64]) -> list[list[str]]:
    """One character per cell, rows in the order of values."""
    peaks = values.max(axis=0)
    scaled = np.divide(values, peaks, out=np.zeros_like(values), where=peaks > 0)
    order = np.argsort(-scaled, axis=0, kind="stable")
    top = np.zeros(scaled.shape, dtype=bool)
    np.put_along_axis(top, order[:_STRONGEST_PER_COLUMN], True, axis=0)
    cells = [[" "] * values.shape[1] for _ in range(values.shape[0])]
    for row, col in zip(*np.nonzero(scaled >= _LEVELS[-1][0]), strict=True):
        level = scaled[row, col]
        if top[row, col] and level >= _STRONGEST_LEVEL:
            cells[row][col] = _STRONGEST_MARK
        else:
            cells[row][col] = next(mark for threshold, mark in _LEVELS if level >= threshold)
    return cells


def cell_marks(values: NDArray[np.float64]) -> list[str]:
    """The marks of one column of values (one per row), as the text picture shows them."""
    return [row[0] for row in _cells(np.nan_to_num(np.abs(values)).reshape(-1, 1))]


def _time_axis(n_columns: int, seconds_per_column: float, indent: int) -> str:
    step = next((s for s in _TIME_STEPS_S if s / seconds_per_column >= 8), _TIME_STEPS_S[-1])
    line = [" "] * (n_columns + 8)
    tick = 0
    while (col := math.floor(tick * step / seconds_per_column + 1e-9)) < n_columns:
        text = f"{tick * step:g}s"
        if all(c == " " for c in line[max(0, col - 1) : col + len(text) + 1]):
            line[col : col + len(text)] = text
        tick += 1
    return " " * indent + "".join(line).rstrip()


def text_rendering(matrix: NDArray[Any], labels: Sequence[str], seconds_per_frame: float) -> str:
    """A chromagram or transform (rows, frames) as lines of text, highest row on top.

    Frames are averaged in groups so that at most 64 characters cover the
    time axis; each cell shows its value against the largest of its column.
    """
    values = np.nan_to_num(np.abs(np.asarray(matrix, dtype=np.float64)))
    group = max(1, math.ceil(values.shape[1] / _TEXT_COLUMNS))
    columns = _column_means(values, group)
    cells = _cells(columns)
    width = max(len(label) for label in labels)
    lines = [f"{labels[row]:>{width}} │{''.join(cells[row])}" for row in reversed(range(len(labels)))]
    lines.append(" " * width + " └" + "─" * columns.shape[1])
    lines.append(_time_axis(columns.shape[1], group * seconds_per_frame, width + 2))
    milliseconds = group * seconds_per_frame * 1000
    lines.append(f"{LEGEND}; one column = {group} frame{'s' if group > 1 else ''} = {milliseconds:.0f} ms")
    return "\n".join(lines)


def magnitudes_db(magnitudes: NDArray[Any], top_db: float = TOP_DB) -> NDArray[np.float64]:
    """20·log10 of the magnitudes relative to the largest, floored at -top_db (silence is all at the floor)."""
    values = np.nan_to_num(np.abs(np.asarray(magnitudes, dtype=np.float64)))
    peak = values.max(initial=0.0)
    # Scaled to the largest, so that quiet results keep their full range.
    return amplitude_to_db(values / peak if peak > 0 else values, amin=10.0 ** (-top_db / 20.0), top_db=None)


def require_png() -> None:
    """Raise MissingExtraError, naming the extra to install, where PNG pictures cannot be drawn."""
    require_extra("matplotlib", "writing PNG pictures")


def _figure(image: NDArray[Any], sr: int, hop_length: int, title: str, colour_label: str, **specshow: Any) -> Any:
    """A figure drawn by zentrova.display.specshow, time across, with a colour bar and a title."""
    require_png()
    from zentrova.display import _file_figure
    from zentrova.display import specshow as draw

    figure = _file_figure(10, 4.5)
    axes = figure.add_subplot()
    shown = draw(image, sr=sr, hop_length=hop_length, x_axis="time", ax=axes, **specshow)
    figure.colorbar(shown, ax=axes, label=colour_label)
    axes.set_title(title)
    return figure


def write_chroma_png(file: BinaryIO, chromagram: NDArray[Any], sr: int, hop_length: int, title: str) -> None:
    """A chromagram (n_chroma, frames) as a PNG picture: time in seconds, pitch classes, colour bar."""
    figure = _figure(chromagram, sr, hop_length, title, "energy (largest of the frame = 1)", y_axis="chroma",
                     n_chroma=chromagram.shape[0], vmin=0.0, vmax=1.0)
    figure.savefig(file, format="png", dpi=100)


def write_cqt_png(
    file: BinaryIO, magnitudes: NDArray[Any], freqs: NDArray[np.float64], sr: int, hop_length: int, title: str
) -> None:
    """CQT magnitudes (n_bins, frames) at the frequencies freqs as a PNG picture in dB: time, notes, colour bar."""
    # freqs are fmin * 2**(k / bins_per_octave), any tuning already in fmin.
    per_octave = round(1.0 / math.log2(freqs[1] / freqs[0])) if len(freqs) > 1 else 12
    figure = _figure(magnitudes_db(magnitudes), sr, hop_length, title, "magnitude (dB below the largest)",
                     y_axis="cqt_note", fmin=float(freqs[0]), bins_per_octave=per_octave, vmin=-TOP_DB, vmax=0.0)
    figure.savefig(file, format="png", dpi=100)
