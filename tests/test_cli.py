"""The zentrova command line, end to end in subprocesses (with and without its
optional packages), and its text and picture helpers in process."""

import contextlib
import inspect
import os
import re
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

import zentrova
from child_process import child_env, running, stop
from zentrova import cli
from conftest import NOT_INSTALLED, SR, chord, run_cli, tone
from zentrova._example import example_signal
from zentrova._notation import note_name, pitch_class_labels
from zentrova._render import magnitudes_db, text_rendering

soundfile = pytest.importorskip("soundfile")

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# The package's names of the options: an error must name the option as typed instead.
PARAMETER_NAMES = re.compile(r"\b(hop_length|n_bins|bins_per_octave|n_octaves|n_chroma)\b")


def files_in(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.fixture
def wav(tmp_path):
    """A second and a half of an A minor chord with harmonics, in stereo, as 16-bit WAV."""
    left = 0.6 * chord([57, 60, 64], 1.5, harmonics=3)
    stereo = np.column_stack([left, np.roll(left, 100)])
    path = tmp_path / "chord.wav"
    soundfile.write(path, stereo, SR, subtype="PCM_16")
    return path


# (command-line arguments, the same computation through the package)
COMPUTATIONS = {
    "chroma": ([], lambda y, sr: zentrova.chroma(y, sr)),
    "chroma_options": (
        ["--hop-length", 256, "--bins-per-octave", 24, "--n-octaves", 6, "--n-chroma", 24, "--fmin", 55],
        lambda y, sr: zentrova.chroma(y, sr, hop_length=256, bins_per_octave=24, n_octaves=6, n_chroma=24, fmin=55.0),
    ),
    "cqt": ([], lambda y, sr: zentrova.cqt_magnitude(y, sr)),
    "cqt_options": (
        ["--hop-length", 301, "--n-bins", 48, "--bins-per-octave", 24, "--fmin", 65.4],
        lambda y, sr: zentrova.cqt_magnitude(y, sr, hop_length=301, n_bins=48, bins_per_octave=24, fmin=65.4),
    ),
    "chroma_shaped": (
        ["--tuning", 0.2, "--filter-scale", 1.5, "--gamma", 2],
        lambda y, sr: zentrova.chroma(y, sr, tuning=0.2, filter_scale=1.5, gamma=2.0),
    ),
    "cqt_shaped": (
        ["--tuning", -0.25, "--filter-scale", 0.5, "--gamma", 10],
        lambda y, sr: zentrova.cqt_magnitude(y, sr, tuning=-0.25, filter_scale=0.5, gamma=10.0),
    ),
}


class TestOutputs:
    @pytest.mark.parametrize("case", list(COMPUTATIONS))
    def test_npy_is_the_package_result(self, tmp_path, wav, case):
        options, compute = COMPUTATIONS[case]
        out = tmp_path / "out.npy"
        done = run_cli(case.split("_")[0], wav, "-o", out, *options, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        expected = compute(*zentrova.load_audio(wav))
        saved = np.load(out)
        assert saved.dtype == np.float32
        np.testing.assert_array_equal(saved, expected)
        assert files_in(tmp_path) == ["chord.wav", "out.npy"]

    @pytest.mark.parametrize("case", ["chroma", "cqt_options"])
    def test_csv_has_one_line_per_frame(self, tmp_path, wav, case):
        options, compute = COMPUTATIONS[case]
        command = case.split("_")[0]
        out = tmp_path / "out.csv"
        done = run_cli(command, wav, "-o", out, *options, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        expected = compute(*zentrova.load_audio(wav))
        header = out.read_text(encoding="utf-8").splitlines()[0].split(",")
        table = np.loadtxt(out, delimiter=",", skiprows=1, encoding="utf-8", ndmin=2)
        hop = int(options[options.index("--hop-length") + 1]) if "--hop-length" in options else 512
        assert header[0] == "time_s" and len(header) == 1 + expected.shape[0]
        if command == "chroma":
            assert header[1:] == ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]
        np.testing.assert_allclose(table[:, 0], zentrova.frame_times(expected.shape[1], SR, hop), rtol=0, atol=5e-7)
        np.testing.assert_array_equal(table[:, 1:].astype(np.float32), expected.T)

    @pytest.mark.parametrize("command", ["chroma", "cqt"])
    def test_png_is_a_picture(self, tmp_path, wav, command):
        import matplotlib.image

        out = tmp_path / "picture.png"
        done = run_cli(command, wav, "-o", out, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert out.read_bytes()[:8] == PNG_MAGIC
        height, width, channels = matplotlib.image.imread(out).shape
        assert width > 300 and height > 200 and channels in (3, 4)

    def test_without_output_the_result_is_drawn_and_nothing_written(self, tmp_path, wav):
        done = run_cli("chroma", wav, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        rows = [line for line in done.stdout.splitlines() if "│" in line]
        assert [row.split("│")[0].strip() for row in rows] == pitch_class_labels(12)[::-1]
        assert files_in(tmp_path) == ["chord.wav"]


class TestFailures:
    @staticmethod
    def corrupt(tmp_path):
        path = tmp_path / "corrupt.wav"
        path.write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + np.random.default_rng(5).bytes(300))
        return path

    @staticmethod
    def empty(tmp_path):
        path = tmp_path / "empty.wav"
        soundfile.write(path, np.zeros(0, np.float32), SR)
        return path

    @staticmethod
    def damaged(tmp_path):
        path = tmp_path / "damaged.wav"
        samples = chord([57, 60, 64], 0.5).astype(np.float32)
        samples[1000] = np.nan
        soundfile.write(path, samples, SR, subtype="FLOAT")
        return path

    @staticmethod
    def text(tmp_path):
        path = tmp_path / "notes.txt"
        path.write_text("not audio at all\n")
        return path

    @pytest.mark.parametrize(
        ("make_input", "arguments", "mentions"),
        [
            (corrupt, ["chroma", "{input}", "-o", "out.npy"], "corrupt.wav"),
            (text, ["cqt", "{input}", "-o", "out.png"], "notes.txt"),
            (empty, ["chroma", "{input}", "-o", "out.csv"], "no samples"),
            (damaged, ["cqt", "{input}", "-o", "out.npy"], "1 non-finite sample (NaN or infinity), the first at "
             f"sample 1000 ({1000 / SR:.6g} s)"),
            (None, ["chroma", "missing.wav", "-o", "out.npy"], "missing.wav"),
            (None, ["chroma", ".", "-o", "out.npy"], "directory"),
            (None, ["chroma", "-o", "out.jpg"], ".png"),
            (None, ["chroma", "--hop-length", "0", "-o", "out.npy"], "--hop-length"),
            (None, ["chroma", "--hop-length", "many", "-o", "out.npy"], "--hop-length"),
            (None, ["cqt", "--hop-length", str(2**31), "-o", "out.npy"], "--hop-length"),
            (None, ["chroma", "--n-chroma", "48", "-o", "out.npy"], "--n-chroma"),
            (None, ["chroma", "--bins-per-octave", "1", "--n-octaves", "1", "--n-chroma", "1", "-o", "out.npy"],
             "--n-octaves"),
            (None, ["cqt", "--n-bins", "0", "-o", "out.npy"], "--n-bins"),
            (None, ["cqt", "--fmin", "-3", "-o", "out.npy"], "--fmin"),
            (None, ["cqt", "--fmin", "1e-9", "-o", "out.npy"], "--fmin"),
            (None, ["cqt", "--hop", "256", "-o", "out.npy"], "--hop"),
            (None, ["transform"], "transform"),
        ],
        ids=[
            "corrupt", "not-audio", "empty", "non-finite", "missing", "directory", "suffix", "hop-zero", "hop-text", "hop-huge",
            "classes-above-bins", "one-bin-per-class", "no-bins", "negative-fmin", "filters-too-long",
            "abbreviated-option", "unknown-command",
        ],
    )
    def test_one_line_exit_2_and_nothing_written(self, tmp_path, make_input, arguments, mentions):
        given = make_input(tmp_path) if make_input else None
        before = files_in(tmp_path)
        done = run_cli(*[a.format(input=given) for a in arguments], cwd=tmp_path)
        assert done.returncode == 2
        lines = done.stderr.splitlines()
        assert len(lines) == 1, done.stderr
        assert lines[0].startswith("zentrova: error: ") and mentions in lines[0]
        assert not PARAMETER_NAMES.search(lines[0])
        assert "Traceback" not in done.stdout
        assert files_in(tmp_path) == before

    def test_a_failure_leaves_an_existing_output_as_it_was(self, tmp_path):
        out = tmp_path / "out.npy"
        out.write_bytes(b"earlier result")
        done = run_cli("chroma", self.corrupt(tmp_path), "-o", out, cwd=tmp_path)
        assert done.returncode == 2
        assert out.read_bytes() == b"earlier result"
        assert files_in(tmp_path) == ["corrupt.wav", "out.npy"]

    def test_an_unwritable_output_is_one_line(self, tmp_path, wav):
        done = run_cli("chroma", wav, "-o", tmp_path / "no" / "such" / "dir.npy", cwd=tmp_path)
        assert done.returncode == 2
        assert len(done.stderr.splitlines()) == 1 and "dir.npy" in done.stderr
        assert files_in(tmp_path) == ["chord.wav"]


class TestFileNames:
    # Names a listing or a shell may hand over: each is read, and said on one line.
    NAMES = {
        "not-utf-8": os.fsdecode(b"caf\xe9 (latin-1).wav"),
        "newline": "two\nlines.wav",
        "terminal-escape": "red \x1b[31m\r.wav",
        "mathematics": "$\\frac$ costs $x^2$.wav",
    }

    @pytest.mark.parametrize("name", list(NAMES.values()), ids=list(NAMES))
    def test_any_name_is_read_and_reported_on_one_line(self, tmp_path, wav, name):
        expected = zentrova.chroma(*zentrova.load_audio(wav))
        path = tmp_path / name
        os.rename(wav, path)
        done = run_cli("chroma", path, "-o", tmp_path / "out.npy", cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert len(done.stdout.splitlines()) == 1
        np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), expected)
        # Its name is the picture's title.
        done = run_cli("cqt", path, "-o", tmp_path / "out.png", cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert (tmp_path / "out.png").read_bytes()[:8] == PNG_MAGIC
        # Read, then missing: one line on stdout, one on stderr, and the exit status of some files failed.
        done = run_cli("tuning", path, tmp_path / f"gone {name}", cwd=tmp_path)
        assert done.returncode == 1, done.stderr
        assert len(done.stdout.splitlines()) == 1 and done.stdout.rstrip("\n").endswith(" cents)")
        (error,) = done.stderr.splitlines()
        assert error.startswith("zentrova: error: ") and error.endswith(": no such file")
        assert "\x1b" not in done.stdout + done.stderr


@pytest.mark.skipif(not os.path.exists("/dev/stdin"), reason="no /dev/stdin here")
@pytest.mark.parametrize(("command", "function"), [("chroma", zentrova.chroma), ("cqt", zentrova.cqt_magnitude)])
def test_a_recording_piped_in_gives_what_its_file_gives(tmp_path, wav, command, function):
    # Given as input, the bytes come through a pipe, which can be read once only.
    done = subprocess.run([sys.executable, "-m", "zentrova", command, "/dev/stdin", "-o", tmp_path / "out.npy"],
                          input=wav.read_bytes(), capture_output=True, timeout=120, check=False)
    assert (done.returncode, done.stderr) == (0, b""), done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), function(*zentrova.load_audio(wav)))


@pytest.mark.parametrize("command", ["tuning", "live"])
def test_a_reader_that_stops_reading_ends_the_command_quietly(tmp_path, wav, command):
    # Enough to print that lines are still coming when the reader has gone: a line per file, or per 93 ms of sound.
    noise = tmp_path / "noise.raw"
    noise.write_bytes(np.random.default_rng(2).integers(-3000, 3000, 60 * SR, dtype="<i2").tobytes())
    arguments, source = ([wav] * 40, os.devnull) if command == "tuning" else ([], noise)
    with open(source, "rb") as given, running([sys.executable, "-m", "zentrova", command, *map(str, arguments)],
                                              stdin=given, env=child_env(PYTHONIOENCODING="utf-8")) as child:
        assert child.stdout.readline()
        child.stdout.close()  # as `| head -1` does
        assert child.wait(timeout=120) == 0
        assert child.stderr.read() == b""


@pytest.mark.parametrize(("command", "function"), [("chroma", zentrova.chroma), ("cqt", zentrova.cqt_magnitude),
                                                 ("live", zentrova.ChromaStream)])
def test_the_options_are_the_function_s_parameters_with_its_defaults(command, function):
    parsed = vars(cli.build_parser().parse_args([command]))
    # threads is no parameter of a result: the command leaves it to ZENTROVA_THREADS.
    defaults = {p.name: p.default for p in inspect.signature(function).parameters.values()
                if p.kind is inspect.Parameter.KEYWORD_ONLY and p.name != "threads"}
    assert {name: parsed.get(name, "missing") for name in defaults} == defaults


class TestDemo:
    def test_no_arguments_draws_the_example_and_writes_its_picture(self, tmp_path):
        done = run_cli(cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert files_in(tmp_path) == ["demo-chroma.png"]
        assert (tmp_path / "demo-chroma.png").read_bytes()[:8] == PNG_MAGIC
        rows = [line for line in done.stdout.splitlines() if "│" in line]
        assert [row.split("│")[0].strip() for row in rows] == pitch_class_labels(12)[::-1]
        assert len({len(row) for row in rows}) == 1
        assert "wrote demo-chroma.png" in done.stdout

    def test_a_picture_that_cannot_be_written_is_said_and_the_drawing_stands(self, tmp_path):
        (tmp_path / "demo-cqt.png").mkdir()  # in the way, as an unwritable folder would be
        done = run_cli("cqt", cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines()[-1].startswith("demo-cqt.png not written: ")
        assert files_in(tmp_path) == ["demo-cqt.png"] and (tmp_path / "demo-cqt.png").is_dir()

    def test_the_example_with_an_output(self, tmp_path):
        done = run_cli("cqt", "--n-bins", 36, "-o", "example.npy", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert files_in(tmp_path) == ["example.npy"]
        y, sr = example_signal()
        np.testing.assert_array_equal(np.load(tmp_path / "example.npy"), zentrova.cqt_magnitude(y, sr, n_bins=36))


    def test_a_terminal_without_unicode_gets_ascii(self, tmp_path):
        done = run_cli("chroma", "-o", "example.npy", cwd=tmp_path, encoding="ascii")
        assert done.returncode == 0, done.stderr
        rows = [line for line in done.stdout.splitlines() if "|" in line]
        assert [row.split("|")[0].strip() for row in rows][:3] == ["B", "A#", "A"]


class TestWithoutExtras:
    """A bare install, NumPy alone: importing matplotlib or soundfile fails in the command's process."""

    @pytest.fixture
    def bare(self, tmp_path):
        shadows = tmp_path / "shadows"
        (shadows / "matplotlib").mkdir(parents=True)
        for module in (shadows / "matplotlib" / "__init__.py", shadows / "soundfile.py"):
            module.write_text('raise ImportError("not installed here")\n')
        work = tmp_path / "work"
        work.mkdir()
        return work, lambda *args: run_cli(*args, cwd=work, pythonpath=[shadows])

    def test_no_arguments_draws_the_example_and_says_how_to_get_the_picture(self, tmp_path, bare):
        work, run = bare
        done = run()
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        assert files_in(work) == []
        *drawn, note = done.stdout.splitlines()
        assert note.startswith("demo-chroma.png not written: ") and note.endswith("pip install 'zentrova[plot]'")
        with_extras = run_cli(cwd=tmp_path)
        assert with_extras.returncode == 0, with_extras.stderr
        assert drawn == with_extras.stdout.splitlines()[:-1]

    @pytest.mark.parametrize("suffix", [".npy", ".csv"])
    def test_npy_and_csv_are_written_as_with_the_extras(self, tmp_path, bare, suffix):
        work, run = bare
        done = run("cqt", "--n-bins", 36, "-o", f"out{suffix}")
        assert done.returncode == 0, done.stderr
        assert run_cli("cqt", "--n-bins", 36, "-o", f"full{suffix}", cwd=tmp_path).returncode == 0
        assert (work / f"out{suffix}").read_bytes() == (tmp_path / f"full{suffix}").read_bytes()

    @pytest.mark.parametrize(
        ("arguments", "extra"),
        [(["cqt", "-o", "out.png"], "plot"), (["chroma", "tone.wav", "-o", "out.npy"], "audio")],
        ids=["png", "audio-file"],
    )
    def test_what_needs_an_extra_fails_on_one_line_naming_it(self, bare, arguments, extra):
        work, run = bare
        # Written without soundfile: the file is fine, only reading it needs the extra.
        with wave.open(str(work / "tone.wav"), "wb") as file:
            file.setnchannels(1)
            file.setsampwidth(2)
            file.setframerate(SR)
            file.writeframes((0.5 * 32767 * tone(440.0, 0.5)).astype("<i2").tobytes())
        done = run(*arguments)
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and line.endswith(f"pip install 'zentrova[{extra}]'")
        assert files_in(work) == ["tone.wav"]


@NOT_INSTALLED
def test_the_console_script_gives_what_python_m_gives(tmp_path, wav):
    script = Path(sys.executable).with_name("zentrova")
    done = run_cli("cqt", wav, "-o", "script.npy", "--n-bins", 36, cwd=tmp_path, command=[script])
    assert done.returncode == 0, done.stderr
    assert run_cli("cqt", wav, "-o", "module.npy", "--n-bins", 36, cwd=tmp_path).returncode == 0
    np.testing.assert_array_equal(np.load(tmp_path / "script.npy"), np.load(tmp_path / "module.npy"))


class TestTextAndLabels:
    def test_pitch_class_labels(self):
        assert pitch_class_labels(12) == ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]
        assert pitch_class_labels(24)[:4] == ["C", "C+50¢", "C♯", "C♯+50¢"]
        assert pitch_class_labels(1) == ["C"]

    @pytest.mark.parametrize(
        ("freq", "name"),
        [(440.0, "A4"), (261.6255653, "C4"), (zentrova.DEFAULT_FMIN, "C1"), (27.5, "A0"), (450.0, "A4+39¢"),
         (8.1758, "C-1")],
    )
    def test_note_names(self, freq, name):
        assert note_name(freq) == name

    def test_rendering_marks_the_strongest_rows(self):
        chroma = np.zeros((12, 40), np.float32)
        chroma[[0, 4, 7], :20] = [[1.0], [0.8], [0.6]]  # C major, then silence
        chroma[9, :20] = 0.2
        lines = text_rendering(chroma, pitch_class_labels(12), 512 / SR).splitlines()
        rows = {line.split("│")[0].strip(): line.split("│")[1] for line in lines if "│" in line}
        for chord_tone in ("C", "E", "G"):
            assert rows[chord_tone] == "█" * 20 + " " * 20
        assert rows["A"] == "·" * 20 + " " * 20
        assert all(set(rows[name]) == {" "} for name in rows if name not in ("C", "E", "G", "A"))

    def test_rendering_groups_long_inputs_into_few_columns(self):
        lines = text_rendering(np.ones((3, 1000)), ["a", "b", "c"], 0.01).splitlines()
        assert max(len(line) for line in lines[:3]) <= 3 + 64

    def test_db_scale_is_relative_to_the_loudest(self):
        np.testing.assert_allclose(magnitudes_db(np.array([[2.0, 0.2, 0.0]])), [[0.0, -20.0, -80.0]])
        np.testing.assert_array_equal(magnitudes_db(np.zeros((2, 2))), np.full((2, 2), -80.0))


def run_live(*args, pcm, encoding="utf-8"):
    env = dict(os.environ, PYTHONWARNINGS="error", PYTHONIOENCODING=encoding)
    return subprocess.run([sys.executable, "-m", "zentrova", "live", *map(str, args)], input=pcm, env=env,
                          capture_output=True, timeout=120, check=False)


# (name, pitch classes with the root first): one second each.
PROGRESSION = [("C", (0, 4, 7)), ("Am", (9, 0, 4)), ("F", (5, 9, 0)), ("G", (7, 11, 2))]


@pytest.fixture
def progression_wav(tmp_path):
    """C, Am, F, G as triads over the root an octave below, one second each, 16-bit mono WAV."""
    chords = [chord([48 + classes[0]] + [60 + c for c in classes], seconds=1.0, harmonics=1)
              for _, classes in PROGRESSION]
    path = tmp_path / "progression.wav"
    soundfile.write(path, 0.8 * np.concatenate(chords), SR, subtype="PCM_16")
    return path


class TestLive:
    @pytest.mark.parametrize("sample_format", ["s16le", "f32le"])
    def test_a_progression_piped_in_prints_its_chords_in_order(self, progression_wav, sample_format):
        dtype = {"s16le": "<i2", "f32le": "<f4"}[sample_format]
        samples, _ = soundfile.read(progression_wav, dtype="int16" if sample_format == "s16le" else "float32")
        done = run_live("--format", sample_format, pcm=samples.astype(dtype).tobytes())
        assert done.returncode == 0, done.stderr
        assert done.stderr == b""
        lines = done.stdout.decode("utf-8").splitlines()
        header, rows = lines[0], lines[1:-1]
        start = header.index("│") + 1
        assert header[start:].split() == pitch_class_labels(12)
        for k, (name, classes) in enumerate(PROGRESSION):
            # The middle of each chord: its root strongest, its three tones and nothing else marked.
            middle = [row for row in rows if k + 0.25 <= float(row.split("s")[0]) <= k + 0.75]
            assert middle, f"no line in the middle of {name}"
            for row in middle:
                cells = [row.ljust(start + 36)[start + 3 * c] for c in range(12)]
                assert cells[classes[0]] == "█", (name, row)
                assert {c for c in range(12) if cells[c] in "█+:"} == set(classes), (name, row)
        assert lines[-1].startswith("█ strongest")

    @staticmethod
    @contextlib.contextmanager
    def live(seconds, *options):
        """The live command given seconds of silence through a pipe left open: (the running child, its first line)."""
        command = [sys.executable, "-m", "zentrova", "live", *options]
        with running(command, stdin=subprocess.PIPE, env=child_env(PYTHONIOENCODING="utf-8")) as child:
            child.stdin.write(np.zeros(seconds * SR, "<i2").tobytes())
            child.stdin.flush()
            yield child, child.stdout.readline()

    def test_lines_come_as_the_input_arrives_and_end_input_ends_it(self):
        # Silence, written in pieces to a live pipe: lines appear before the input ends.
        with self.live(3, "--frames-per-line", "1") as (child, header):
            first_row = child.stdout.readline()
            assert b"time" in header and first_row.strip().startswith(b"0.00s")
            child.stdin.close()
            assert child.wait(timeout=60) == 0

    def test_ctrl_c_ends_it_quietly(self):
        with self.live(1) as (child, header):
            assert b"time" in header  # reading, the input still open
            _, err, _ = stop(child, timeout=60)
        assert child.returncode == 130
        assert err == b""

    @pytest.mark.parametrize(
        ("arguments", "mentions"),
        [
            (["--format", "u8"], "--format"),
            (["--sr", "0"], "--sr"),
            (["--hop-length", "x"], "--hop-length"),
            (["--bins-per-octave", "6"], "--bins-per-octave"),
            (["--frames-per-line", "0"], "--frames-per-line"),
        ],
    )
    def test_a_bad_option_is_one_line_and_exit_2(self, arguments, mentions):
        done = run_live(*arguments, pcm=b"")
        assert done.returncode == 2
        assert done.stdout == b""
        message = done.stderr.decode("utf-8")
        assert message.count("\n") == 1 and mentions in message

    def test_a_closed_input_is_one_line_and_exit_2(self):
        done = subprocess.run(["sh", "-c", 'exec "$0" -m zentrova live <&-', sys.executable], capture_output=True,
                              text=True, timeout=120, check=False)
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr == ("zentrova: error: standard input is closed; pipe raw PCM into the command "
                               "(see 'zentrova live --help')\n")

    def test_empty_input_prints_the_one_frame_of_an_empty_signal(self):
        done = run_live(pcm=b"\x01")  # half a sample: nothing
        assert done.returncode == 0, done.stderr
        assert len(done.stdout.decode("utf-8").splitlines()) == 3


def detuned_wav(path, cents, sr=SR):
    """A C major chord with harmonics, detuned by so many cents, as 16-bit WAV."""
    soundfile.write(path, 0.5 * chord([60 + cents / 100, 64 + cents / 100, 67 + cents / 100], 1.5, sr, 4), sr,
                    subtype="PCM_16")
    return path


class TestTuning:
    def test_each_file_s_estimate_in_bins_and_cents(self, tmp_path):
        files = [detuned_wav(tmp_path / "flat.wav", -35.0), detuned_wav(tmp_path / "sharp.wav", 20.0, 44100),
                 detuned_wav(tmp_path / "in tune.wav", 0.0)]
        done = run_cli("tuning", *files, cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, "")
        lines = done.stdout.splitlines()
        assert len(lines) == len(files)
        for line, path in zip(lines, files):
            bins = zentrova.estimate_tuning(*zentrova.load_audio(path))
            assert line == f"{path}: {bins:+.2f} bins ({bins * 100:+.1f} cents)"
        estimates = [zentrova.estimate_tuning(*zentrova.load_audio(p)) for p in files]
        assert estimates == pytest.approx([-0.35, 0.2, 0.0], abs=0.011)
        finer = run_cli("tuning", files[1], "--bins-per-octave", 36, cwd=tmp_path)
        bins = zentrova.estimate_tuning(*zentrova.load_audio(files[1]), bins_per_octave=36)
        assert finer.stdout == f"{files[1]}: {bins:+.2f} bins ({bins * 1200 / 36:+.1f} cents)\n"
        # 20 cents is 0.6 of a 36th of an octave: 0.4 below the next bin.
        assert bins == pytest.approx(-0.4, abs=0.011)

    @pytest.mark.parametrize("readable, status", [(1, 1), (0, 2)])
    def test_unreadable_files_are_named_on_stderr(self, tmp_path, readable, status):
        good = [detuned_wav(tmp_path / "good.wav", 10.0)][:readable]
        (tmp_path / "broken.wav").write_bytes(b"RIFF nonsense")
        done = run_cli("tuning", tmp_path / "broken.wav", *good, tmp_path / "missing.wav", cwd=tmp_path)
        assert done.returncode == status
        errors = done.stderr.splitlines()
        assert len(errors) == 2 and all(line.startswith("zentrova: error: ") for line in errors)
        assert "broken.wav" in errors[0] and "missing.wav: no such file" in errors[1]
        assert len(done.stdout.splitlines()) == readable and all(
            line.startswith(f"{path}: +0.") for line, path in zip(done.stdout.splitlines(), good))

    def test_estimate_is_refused_for_a_recording_read_in_blocks(self, tmp_path):
        path = detuned_wav(tmp_path / "long.wav", 30.0)
        done = subprocess.run([sys.executable, "-m", "zentrova", "chroma", path, "--tuning", "estimate", "-o",
                               tmp_path / "out.npy"], env=dict(os.environ, ZENTROVA_LONG_FILE_SECONDS="1"),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert "--tuning estimate needs the whole recording" in line and not (tmp_path / "out.npy").exists()

    @pytest.mark.parametrize("command, function", [("chroma", zentrova.chroma), ("cqt", zentrova.cqt_magnitude)])
    def test_estimate_is_the_file_s_own(self, tmp_path, command, function):
        path = detuned_wav(tmp_path / "sharp.wav", 30.0)
        done = run_cli(command, path, "--tuning", "estimate", "-o", tmp_path / "out.npy", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        y, sr = zentrova.load_audio(path)
        bins_per_octave = 36 if command == "chroma" else 12
        tuning = zentrova.estimate_tuning(y, sr, bins_per_octave=bins_per_octave)
        assert tuning != 0.0
        np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), function(y, sr, tuning=tuning))


class TestLongFiles:
    @pytest.mark.parametrize("case", list(COMPUTATIONS))
    def test_a_recording_past_the_length_limit_is_read_in_blocks_to_the_same_result(self, tmp_path, case):
        options, compute = COMPUTATIONS[case]
        # Stereo and long enough for two blocks of reading.
        t = np.arange(12 * SR) / SR
        left = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 1234 * t)
        path = tmp_path / "long.wav"
        soundfile.write(path, np.column_stack([left, np.roll(left, 77)]), SR, subtype="PCM_16")
        out = tmp_path / "out.npy"
        env_run = dict(os.environ, ZENTROVA_LONG_FILE_SECONDS="5")
        done = subprocess.run([sys.executable, "-m", "zentrova", case.split("_")[0], path, "-o", out,
                               *map(str, options)], env=env_run, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        saved = np.load(out)
        expected = compute(*zentrova.load_audio(path))
        assert np.array_equal(saved.view(np.uint32), expected.view(np.uint32))

    def test_the_long_path_reads_blocks(self, tmp_path, monkeypatch, wav):
        import zentrova.cli as cli

        read = []
        blocks = cli.audio_blocks
        monkeypatch.setattr(cli, "audio_blocks", lambda path, size: (read.append(size) or blocks(path, 4096)))
        monkeypatch.setenv("ZENTROVA_LONG_FILE_SECONDS", "1")
        assert cli.main(["chroma", str(wav), "-o", str(tmp_path / "out.npy")]) == 0
        assert read
        monkeypatch.setenv("ZENTROVA_LONG_FILE_SECONDS", "2")
        read.clear()
        assert cli.main(["chroma", str(wav), "-o", str(tmp_path / "out.npy")]) == 0
        assert not read
