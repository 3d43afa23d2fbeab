"""zentrova.display: cells where the package puts frames and bins, axes
labelled with notes, pitch classes and times. Checked on the artist's values
and coordinates and on the axes' tick labels, never on pixels."""

import subprocess
import sys

import numpy as np
import pytest

import zentrova
from conftest import SR, chord, note_hz, tone

pytest.importorskip("matplotlib")
import matplotlib.pyplot as plt  # noqa: E402

from zentrova import display  # noqa: E402


@pytest.fixture
def axes():
    figure = display._file_figure(8, 4)
    return figure.add_subplot()


def centres_of(mesh):
    """The centres of the mesh's cells: (x of each column, y of each row), halfway on the axes' scales."""
    corners = mesh.get_coordinates()
    x_edges, y_edges = corners[0, :, 0], corners[:, 0, 1]
    log_y = mesh.axes.get_yscale() == "log"
    y_centres = np.sqrt(y_edges[:-1] * y_edges[1:]) if log_y else (y_edges[:-1] + y_edges[1:]) / 2
    return (x_edges[:-1] + x_edges[1:]) / 2, y_centres


def brightest_rows(mesh, count):
    """The count rows of the highest means among the rows brighter than their neighbours, in order."""
    means = np.asarray(mesh.get_array()).mean(axis=1)
    padded = np.concatenate([[-np.inf], means, [-np.inf]])
    peaks = np.flatnonzero((means > padded[:-2]) & (means > padded[2:]))
    return np.sort(peaks[np.argsort(means[peaks])[-count:]])


def tick_labels(axis):
    """{location: label} of an axis's major ticks in view, as drawn."""
    axis.axes.figure.canvas.draw()
    low, high = sorted(axis.get_view_interval())
    return {float(tick.get_loc()): tick.label1.get_text() for tick in axis.get_major_ticks()
            if low <= tick.get_loc() <= high}


class TestCqtAxes:
    # (notes sounding, cents they are off A440, transform's parameters)
    CASES = {
        "defaults": ([48, 72], 0, {}),
        "fmin-tuning-hop": ([45, 64], 20, dict(fmin=55.0, bins_per_octave=24, tuning=0.4, hop_length=256)),
    }

    @pytest.mark.parametrize("case", list(CASES))
    def test_brightest_rows_are_the_notes_played(self, axes, case):
        notes, cents, parameters = self.CASES[case]
        freqs = [note_hz(note) * 2.0 ** (cents / 1200) for note in notes]
        y = sum(tone(f, 1.0) for f in freqs)
        C = zentrova.cqt_magnitude(y, SR, **parameters)
        mesh = display.specshow(C, sr=SR, x_axis="time", y_axis="cqt_note", ax=axes, **parameters)
        np.testing.assert_array_equal(mesh.get_array(), C)
        times, centres = centres_of(mesh)
        per_octave = parameters.get("bins_per_octave", 12)
        bins = zentrova.cqt_frequencies(C.shape[0], per_octave, parameters.get("fmin"))
        np.testing.assert_allclose(centres, bins * 2.0 ** (parameters.get("tuning", 0.0) / per_octave), rtol=1e-12)
        np.testing.assert_allclose(times, zentrova.frame_times(C.shape[1], SR, parameters.get("hop_length", 512)),
                                   rtol=0, atol=1e-12)
        rows = brightest_rows(mesh, len(notes))
        np.testing.assert_allclose(centres[rows], freqs, rtol=1e-9)
        names = [axes.yaxis.get_major_formatter()(f) for f in centres[rows]]
        assert names == [zentrova_note(note, cents) for note in notes]
        if not cents:
            # On the ticks themselves: every C is one, labelled.
            ticks = tick_labels(axes.yaxis)
            assert [ticks[min(ticks, key=lambda t: abs(t - f))] for f in centres[rows]] == ["C3", "C5"]
            np.testing.assert_allclose([t for t in ticks if ticks[t] in ("C3", "C5")], centres[rows], rtol=1e-9)
            assert list(ticks.values()) == [f"C{octave}" for octave in range(1, 8)]

    def test_hz_axis_is_log_spaced_in_hertz(self, axes):
        mesh = display.specshow(np.ones((36, 5)), y_axis="cqt_hz", fmin=110.0, ax=axes)
        assert axes.get_yscale() == "log" and axes.get_ylabel() == "Hz"
        np.testing.assert_allclose(centres_of(mesh)[1], zentrova.cqt_frequencies(36, 12, 110.0), rtol=1e-12)
        assert tick_labels(axes.yaxis) == {128.0: "128", 256.0: "256", 512.0: "512"}

    def test_a_short_range_gets_a_tick_per_semitone(self, axes):
        display.specshow(np.ones((6, 5)), y_axis="cqt_note", fmin=note_hz(57), ax=axes)  # A3 … D4
        assert list(tick_labels(axes.yaxis).values()) == ["A3", "A♯3", "B3", "C4", "C♯4", "D4"]


def zentrova_note(note, cents):
    names = ("C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B")
    return f"{names[note % 12]}{note // 12 - 1}" + (f"{cents:+d}¢" if cents else "")


class TestChromaAndTime:
    def test_c_major_lights_c_e_and_g(self, axes):
        K = zentrova.chroma(chord([60, 64, 67]), SR)
        mesh = display.specshow(K, x_axis="time", y_axis="chroma", ax=axes)
        ticks = tick_labels(axes.yaxis)
        rows = centres_of(mesh)[1][brightest_rows(mesh, 3)]
        assert [ticks[row] for row in rows] == ["C", "E", "G"]
        assert axes.get_ylabel() == "pitch class"

    @pytest.mark.parametrize(("sr", "hop_length", "frames", "step", "label"),
                             [(SR, 512, 130, 0.5, "time (s)"), (16000, 160, 10_000, 10.0, "time (m:ss)")])
    def test_time_ticks_are_frame_times(self, axes, sr, hop_length, frames, step, label):
        mesh = display.specshow(np.zeros((12, frames)), sr=sr, hop_length=hop_length, x_axis="time", ax=axes)
        np.testing.assert_allclose(centres_of(mesh)[0], zentrova.frame_times(frames, sr, hop_length), atol=1e-12)
        ticks = tick_labels(axes.xaxis)
        end = zentrova.frame_times(frames, sr, hop_length)[-1]
        np.testing.assert_allclose(list(ticks), np.arange(0.0, end + step / 2, step)[: len(ticks)])
        assert max(ticks) > end - step
        minutes = label.endswith("(m:ss)")
        assert list(ticks.values()) == [f"{int(t) // 60}:{int(t) % 60:02d}" if minutes else f"{t:g}" for t in ticks]
        assert axes.get_xlabel() == label

    def test_frames_axes_number_cells(self, axes):
        mesh = display.specshow(np.eye(4, 6), x_axis="frames", y_axis="frames", ax=axes)
        x, y = centres_of(mesh)
        np.testing.assert_array_equal(x, np.arange(6))
        np.testing.assert_array_equal(y, np.arange(4))


class TestHarmonicPanels:
    def test_one_panel_per_harmonic_sharing_axes_and_colours(self):
        H = zentrova.hcqt(tone(440.0, 1.0), SR)
        try:
            first = display.specshow(zentrova.amplitude_to_db(H, ref=np.max), x_axis="time", y_axis="cqt_note")
            panels = [panel for panel in first.figure.axes if panel.get_visible()]
            meshes = [panel.collections[0] for panel in panels]
            assert meshes[0] is first
            assert [panel.get_title() for panel in panels] == [f"harmonic {h:g}" for h in (0.5, 1, 2, 3, 4, 5)]
            assert all(panel.get_shared_x_axes().joined(panels[0], panel) for panel in panels)
            assert all(panel.get_shared_y_axes().joined(panels[0], panel) for panel in panels)
            assert len({mesh.get_clim() for mesh in meshes}) == 1
            # Rows are named after harmonic 1's bins: in the panel of harmonic h, 440 Hz is the row nearest 440 / h.
            for harmonic, mesh in zip((0.5, 1, 2, 3, 4, 5), meshes, strict=True):
                centre = centres_of(mesh)[1][brightest_rows(mesh, 1)[0]]
                assert abs(np.log2(centre * harmonic / 440.0)) < 1 / 24
        finally:
            plt.close("all")

    def test_given_axes_and_harmonics(self):
        figure = display._file_figure(8, 3)
        given = figure.subplots(1, 2)
        first = display.specshow(np.ones((2, 4, 3)), harmonics=[1, 2], ax=list(given))
        assert first.axes is given[0] and len(given[1].collections) == 1
        assert [panel.get_title() for panel in given] == ["harmonic 1", "harmonic 2"]


@pytest.mark.parametrize(
    ("data", "options"),
    [(np.zeros((12, 0)), dict(x_axis="time", y_axis="chroma")),    # no frame
     (np.full((3, 4), np.nan), dict(y_axis="cqt_hz")),              # nothing finite
     (np.ones((1, 1)), dict(x_axis="time", y_axis="cqt_note"))],   # one cell
    ids=["no-frame", "all-nan", "one-cell"],
)
def test_degenerate_results_are_drawn_without_a_warning(axes, data, options):
    mesh = display.specshow(data, ax=axes, **options)
    axes.figure.canvas.draw()
    assert np.asarray(mesh.get_array()).shape == data.shape


class TestRefusals:
    @pytest.mark.parametrize(
        ("data", "options", "error", "words"),
        [
            (np.ones((3, 4), np.complex64), {}, TypeError, "amplitude_to_db"),
            (np.ones(4), {}, ValueError, "2-D"),
            (np.ones((3, 4)), dict(y_axis="cqt"), ValueError, "y_axis must be one of"),
            (np.ones((3, 4)), dict(x_axis="s"), ValueError, "x_axis must be one of"),
            (np.ones((24, 4)), dict(y_axis="chroma"), ValueError, "n_chroma=12"),
            (np.ones((4, 3, 2)), {}, ValueError, "pass harmonics="),
            (np.ones((2, 3, 2)), dict(harmonics=[1, 2, 3]), ValueError, "one value per panel"),
            (np.ones((3, 4)), dict(y_axis="cqt_note", tuning=0.5), ValueError, "tuning"),
            (np.ones((3, 4)), dict(x_axis="time", hop_length=0), ValueError, "hop_length"),
        ],
    )
    def test_bad_input_is_refused_by_name(self, axes, data, options, error, words):
        with pytest.raises(error, match=words):
            display.specshow(data, ax=axes, **options)

    def test_without_matplotlib_the_import_names_the_extra(self, tmp_path):
        (tmp_path / "matplotlib").mkdir()
        (tmp_path / "matplotlib" / "__init__.py").write_text('raise ImportError("not installed here")\n')
        done = subprocess.run(
            [sys.executable, "-c", "import zentrova\ntry:\n import zentrova.display\nexcept ImportError as e:\n"
             " print(type(e).__name__, e)"],
            env={"PYTHONPATH": str(tmp_path), "PATH": ""}, capture_output=True, text=True, check=True)
        assert done.stdout.startswith("MissingExtraError") and "pip install 'zentrova[plot]'" in done.stdout
