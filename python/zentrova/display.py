"""Pictures of transforms and chromagrams on matplotlib axes: time in seconds
across, notes, frequencies or pitch classes up.

Needs matplotlib (``pip install 'zentrova[plot]'``); it is imported by this
module alone, so ``import zentrova`` never loads it.

    >>> import numpy as np, zentrova, zentrova.display
    >>> y, sr = np.zeros(22050, np.float32), 22050
    >>> C = zentrova.amplitude_to_db(zentrova.cqt(y, sr), ref=np.max)
    >>> mesh = zentrova.display.specshow(C, sr=sr, x_axis="time", y_axis="cqt_note")
    >>> mesh.get_array().shape
    (84, 44)

Every cell is centred where the package puts its value: frame t on
``frame_times(...)[t]`` seconds, bin k on ``cqt_frequencies(...)[k]`` Hz
(moved by ``tuning``), pitch class c on row c.
"""

import math
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zentrova._extras import require_extra
from zentrova._notation import note_name, note_number, pitch_class_labels
from zentrova._parameters import (
    DEFAULT_FMIN,
    HARMONICS,
    harmonic_list,
    integer,
    lowest_frequency,
    positive_finite,
    tuning_in_bins,
)

require_extra("matplotlib", "zentrova.display")

from matplotlib.axes import Axes  # noqa: E402  (after the check that names the extra)
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import QuadMesh  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.ticker import Formatter, FuncFormatter, Locator, MaxNLocator, NullLocator  # noqa: E402

__all__ = ["specshow"]

_XAxis = Literal["time", "frames"] | None
_YAxis = Literal["cqt_note", "cqt_hz", "chroma", "frames"] | None
_X_AXES: tuple[_XAxis, ...] = ("time", "frames", None)
_Y_AXES: tuple[_YAxis, ...] = ("cqt_note", "cqt_hz", "chroma", "frames", None)

# Steps between time ticks, in seconds: round numbers, and minutes past one.
_TIME_STEPS_S = (0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 30.0,
                 60.0, 120.0, 300.0, 600.0, 900.0, 1200.0, 1800.0, 3600.0, 7200.0, 18000.0, 36000.0)
# Steps between note ticks, in semitones: octaves (C) once they fit.
_NOTE_STEPS = (1, 2, 3, 4, 6, 12, 24, 36, 48, 60, 120)
_MOST_TICKS = 10
# A time axis this long (seconds) or longer reads in minutes and seconds.
_MINUTES_FROM_S = 60.0


def _ticks_at_steps(low: float, high: float, steps: Sequence[float]) -> NDArray[np.float64]:
    """Multiples of the smallest step that puts at most _MOST_TICKS ticks in [low, high]."""
    span = high - low
    step = next((s for s in steps if span / s <= _MOST_TICKS), steps[-1])
    first, last = math.ceil(low / step - 1e-9), math.floor(high / step + 1e-9)
    return np.arange(first, last + 1, dtype=np.float64) * step


def _view(locator: Locator | Formatter) -> tuple[float, float]:
    """The part of the axis in view, low to high (nothing before the locator is on an axis)."""
    if locator.axis is None:
        return (0.0, 0.0)
    low, high = sorted(locator.axis.get_view_interval())
    return float(low), float(high)


class _TimeLocator(Locator):
    """Ticks at round seconds (then minutes, hours) for whatever part of the axis is in view."""

    def __call__(self) -> Sequence[float]:
        return self.tick_values(*_view(self))

    def tick_values(self, vmin: float, vmax: float) -> Sequence[float]:
        low, high = sorted((vmin, vmax))
        return list(_ticks_at_steps(low, high, _TIME_STEPS_S))


class _TimeFormatter(Formatter):
    """Seconds ("1.5"), or minutes and seconds ("1:30", "1:02:05") once the axis spans a minute."""

    def __call__(self, x: float, pos: int | None = None) -> str:
        low, high = _view(self)
        return _clock(x) if high - low >= _MINUTES_FROM_S else f"{x:.6g}"


def _clock(seconds: float) -> str:
    sign, whole = ("-" if seconds < 0 else ""), round(abs(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{sign}{hours}:{minutes:02d}:{secs:02d}" if hours else f"{sign}{minutes}:{secs:02d}"


class _NoteLocator(Locator):
    """Ticks on notes of equal temperament (A4 = 440 Hz) on a frequency axis: every C once octaves fit."""

    def __call__(self) -> Sequence[float]:
        return self.tick_values(*_view(self))

    def tick_values(self, vmin: float, vmax: float) -> Sequence[float]:
        low, high = sorted((vmin, vmax))
        if low <= 0:
            return []
        numbers = _ticks_at_steps(note_number(low), note_number(high), _NOTE_STEPS)
        return list(440.0 * 2.0 ** ((numbers - 69) / 12))


def _hz(freq: float, pos: int | None = None) -> str:
    return f"{freq:.6g}"


def _note(freq: float, pos: int | None = None) -> str:
    return note_name(freq) if freq > 0 else ""


def _bin_frequencies(n_bins: int, fmin: float | None, bins_per_octave: int, tuning: float) -> NDArray[np.float64]:
    """Edges (n_bins + 1) of the bins centred on fmin * 2**((tuning + k) / bins_per_octave): halfway on a log scale."""
    lowest = lowest_frequency(fmin) or DEFAULT_FMIN
    per_octave = integer("bins_per_octave", bins_per_octave, 1)
    steps = np.arange(n_bins + 1, dtype=np.float64) - 0.5 + tuning_in_bins(tuning)
    return lowest * np.exp2(steps / per_octave)


def _x_edges(x_axis: _XAxis, n_frames: int, sr: float, hop_length: int) -> NDArray[np.float64]:
    indices = np.arange(n_frames + 1, dtype=np.float64) - 0.5
    if x_axis == "time":
        rate = positive_finite("sr", sr, "Hz")
        return indices * integer("hop_length", hop_length, 1) / rate
    return indices


def _y_edges(y_axis: _YAxis, n_rows: int, fmin: float | None, bins_per_octave: int, tuning: float,
             n_chroma: int) -> NDArray[np.float64]:
    if y_axis in ("cqt_note", "cqt_hz"):
        return _bin_frequencies(n_rows, fmin, bins_per_octave, tuning)
    if y_axis == "chroma" and n_rows != integer("n_chroma", n_chroma, 1):
        raise ValueError(f"a chromagram of n_chroma={n_chroma} has as many rows, got {n_rows}")
    return np.arange(n_rows + 1, dtype=np.float64) - 0.5


def _label_x(axes: Axes, x_axis: _XAxis, edges: NDArray[np.float64]) -> None:
    if x_axis == "time":
        axes.xaxis.set_major_locator(_TimeLocator())
        axes.xaxis.set_major_formatter(_TimeFormatter())
        axes.set_xlabel("time (m:ss)" if edges[-1] - edges[0] >= _MINUTES_FROM_S else "time (s)")
    elif x_axis == "frames":
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        axes.set_xlabel("frames")
    else:
        axes.set_xticks([])


def _label_y(axes: Axes, y_axis: _YAxis, n_chroma: int) -> None:
    if y_axis in ("cqt_note", "cqt_hz"):
        axes.set_yscale("log", base=2)
        axes.yaxis.set_minor_locator(NullLocator())
        if y_axis == "cqt_note":
            axes.yaxis.set_major_locator(_NoteLocator())
            axes.yaxis.set_major_formatter(FuncFormatter(_note))
            axes.set_ylabel("note")
        else:
            axes.yaxis.set_major_formatter(FuncFormatter(_hz))
            axes.set_ylabel("Hz")
    elif y_axis == "chroma":
        step = max(1, n_chroma // 12)
        axes.set_yticks(range(0, n_chroma, step), pitch_class_labels(n_chroma)[::step])
        axes.set_ylabel("pitch class")
    elif y_axis == "frames":
        axes.yaxis.set_major_locator(MaxNLocator(integer=True))
        axes.set_ylabel("frames")
    else:
        axes.set_yticks([])


def _checked_axis[A](name: str, value: A, choices: tuple[A, ...]) -> A:
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")
    return value


def _values(data: ArrayLike) -> NDArray[Any]:
    values = np.asarray(data)
    if np.iscomplexobj(values):
        raise TypeError("specshow draws real values: pass magnitudes, e.g. zentrova.amplitude_to_db(C, ref=np.max)")
    if values.ndim not in (2, 3):
        raise ValueError(f"specshow draws a 2-D result (rows, frames) or a 3-D hcqt result, got shape {values.shape}")
    return values


def _finite_range(values: NDArray[Any]) -> tuple[float, float] | None:
    """The smallest and largest finite value, or None where there is none."""
    finite = values[np.isfinite(values)]
    return (float(finite.min()), float(finite.max())) if finite.size else None


def _default_colours(values: NDArray[Any], imshow: dict[str, Any]) -> None:
    """A sequential colour map, or a diverging one for values on both sides of 0."""
    if "cmap" not in imshow:
        span = _finite_range(values)
        imshow["cmap"] = "coolwarm" if span is not None and span[0] < 0 < span[1] else "magma"


def _pyplot_axes() -> Axes:
    import matplotlib.pyplot as plt

    return plt.gca()


def specshow(
    data: ArrayLike,
    *,
    sr: float = 22050,
    hop_length: int = 512,
    x_axis: _XAxis = None,
    y_axis: _YAxis = None,
    fmin: float | None = None,
    bins_per_octave: int = 12,
    tuning: float = 0.0,
    n_chroma: int = 12,
    harmonics: Sequence[float] | None = None,
    ax: Axes | Sequence[Axes] | None = None,
    **kwargs: Any,
) -> QuadMesh:
    """Draw a transform, a chromagram or a harmonic CQT with labelled axes.

    Parameters
    ----------
    data : array_like of real numbers, shape (rows, frames) or (harmonics, rows, frames)
        What to draw, e.g. :func:`~zentrova.amplitude_to_db` of a CQT, or a
        chromagram; a 3-D :func:`~zentrova.hcqt` result is drawn one panel
        per harmonic.
    sr : float, default 22050
        Sample rate in Hz of the signal transformed (for ``x_axis="time"``).
    hop_length : int, default 512
        Hop length in samples of the transform (for ``x_axis="time"``).
    x_axis : {"time", "frames", None}, default None
        ``"time"``: seconds, read as m:ss once the axis spans a minute;
        ``"frames"``: frame numbers; None: no ticks.
    y_axis : {"cqt_note", "cqt_hz", "chroma", "frames", None}, default None
        ``"cqt_note"``: the bins on a log-frequency scale with note names
        (C1, C♯1, …; ticks on every C once octaves fit); ``"cqt_hz"``: the
        same scale in Hz; ``"chroma"``: pitch classes; ``"frames"``: row
        numbers; None: no ticks.
    fmin, bins_per_octave, tuning : float or None, int, float
        The transform's, for the CQT axes: bin k is centred on
        ``fmin * 2**((tuning + k) / bins_per_octave)`` Hz (``fmin`` None is
        C1). For an hcqt result these are the call's own: the rows of every
        panel are named after the bins of harmonic 1, so that a note's
        partials sit on one height across the panels.
    n_chroma : int, default 12
        Pitch classes of a chromagram (``y_axis="chroma"``): its rows.
    harmonics : sequence of float or None, default None
        The harmonics of a 3-D result, for the panels' titles; None means
        those of :func:`~zentrova.hcqt`, (0.5, 1, 2, 3, 4, 5).
    ax : matplotlib.axes.Axes, sequence of them, or None, default None
        Where to draw (for a 3-D result one Axes per harmonic); None draws
        on pyplot's current axes, or for a 3-D result on a new pyplot
        figure of one panel per harmonic, sharing both axes.
    **kwargs
        Passed on to :meth:`matplotlib.axes.Axes.pcolormesh`: ``cmap``,
        ``vmin``, ``vmax``, … The colour map is "magma" unless the values lie
        on both sides of 0 ("coolwarm"); the panels of a 3-D result share
        one colour scale.

    Returns
    -------
    matplotlib.collections.QuadMesh
        The artist drawn: pass it to ``colorbar``; its ``get_array()`` holds
        the values, ``get_coordinates()`` the cells' corners in the axes'
        units (seconds, Hz). For a 3-D result, the first panel's: the panels
        share its colour scale, and each panel's Axes holds its own artist
        (``Axes.collections``).

    Raises
    ------
    ValueError
        ``data`` neither 2-D nor 3-D; an axis name not listed above; a
        chromagram whose rows are not ``n_chroma``; parameters out of the
        ranges of the transforms; ``harmonics`` or ``ax`` not one per panel.
    TypeError
        Complex ``data`` (draw its magnitude or its decibels), or parameters
        of the wrong type.
    """
    values = _values(data)
    x_axis = _checked_axis("x_axis", x_axis, _X_AXES)
    y_axis = _checked_axis("y_axis", y_axis, _Y_AXES)
    axis_options = dict(sr=sr, hop_length=hop_length, x_axis=x_axis, y_axis=y_axis, fmin=fmin,
                        bins_per_octave=bins_per_octave, tuning=tuning, n_chroma=n_chroma)
    _default_colours(values, kwargs)
    if values.ndim == 3:
        return _panels(values, harmonics, ax, axis_options, kwargs)[0]
    if ax is not None and not isinstance(ax, Axes):
        raise ValueError(f"ax must be one matplotlib Axes for a 2-D result, got {type(ax).__name__}")
    return _draw(values, ax if ax is not None else _pyplot_axes(), axis_options, kwargs)


def _draw(values: NDArray[Any], axes: Axes, options: dict[str, Any], imshow: dict[str, Any]) -> QuadMesh:
    n_rows, n_frames = values.shape
    x_edges = _x_edges(options["x_axis"], n_frames, options["sr"], options["hop_length"])
    y_edges = _y_edges(options["y_axis"], n_rows, options["fmin"], options["bins_per_octave"], options["tuning"],
                       options["n_chroma"])
    mesh = axes.pcolormesh(x_edges, y_edges, values, **{"shading": "flat", "rasterized": True, **imshow})
    _label_x(axes, options["x_axis"], x_edges)
    _label_y(axes, options["y_axis"], options["n_chroma"])
    # No frame, no span of time: matplotlib's own limits then.
    if n_frames:
        axes.set_xlim(x_edges[0], x_edges[-1])
    axes.set_ylim(y_edges[0], y_edges[-1])
    return mesh


def _panels(values: NDArray[Any], harmonics: Sequence[float] | None, ax: Axes | Sequence[Axes] | None,
            options: dict[str, Any], imshow: dict[str, Any]) -> list[QuadMesh]:
    count = values.shape[0]
    # Without harmonics, those hcqt computes unless told otherwise, where their count fits.
    default = harmonic_list(HARMONICS.default)
    chosen = default if harmonics is None and count == len(default) else harmonics
    if chosen is None:
        raise ValueError(f"a result of {count} harmonics needs their values: pass harmonics=")
    chosen = harmonic_list(chosen)
    if len(chosen) != count:
        raise ValueError(f"harmonics must give one value per panel ({count}), got {len(chosen)}")
    if ax is None:
        axes = _new_panels(count)
    elif isinstance(ax, Axes) or len(ax) != count:
        raise ValueError(f"ax must be a sequence of one matplotlib Axes per harmonic ({count}) for a 3-D result")
    else:
        axes = list(ax)
    # One colour scale for every panel, so that the harmonics compare.
    low, high = _finite_range(values) or (None, None)
    imshow.setdefault("vmin", low)
    imshow.setdefault("vmax", high)
    meshes = []
    for panel, harmonic, block in zip(axes, chosen, values, strict=True):
        meshes.append(_draw(block, panel, options, imshow))
        panel.set_title(f"harmonic {harmonic:g}")
        if ax is None:
            panel.label_outer()
    return meshes


def _new_panels(count: int) -> list[Axes]:
    import matplotlib.pyplot as plt

    columns = min(3, count)
    rows = math.ceil(count / columns)
    figure = plt.figure(figsize=(4 * columns, 3 * rows), layout="constrained")
    grid = figure.subplots(rows, columns, sharex=True, sharey=True, squeeze=False).ravel()
    for spare in grid[count:]:
        spare.set_visible(False)
    return list(grid[:count])


def _file_figure(width: float, height: float) -> Figure:
    """A figure drawn without pyplot, for writing to a file: no process-wide state, safe in any thread."""
    figure = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(figure)
    return figure
