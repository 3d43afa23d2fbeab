"""Corpus extraction, ``zentrova batch`` and ``zentrova.extract``: end to end on
a small corpus written here (formats, rates, channels, nested folders, an
empty and a corrupt file, an awkward name), checked bit for bit against the
one-file functions; the manifest, resuming, refusing other settings, output
paths that stay inside the output folder, the walk of hostile folders, runs
killed or interrupted mid-way, the progress bar, and the engine threads."""

import csv
import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import time
import unicodedata
from pathlib import Path

import numpy as np
import pytest

import zentrova
import zentrova._corpus.job
import zentrova._parameters
from batch_corpus import (
    BROKEN,
    GOOD,
    SLOW,
    batch,
    expected,
    files_below,
    options,
    output_identities,
    read_manifest,
    statuses,
    wait_for_rows,
    write_audio,
)
from child_process import running
from child_process import stop as stop_child
from conftest import DOCS, assert_same_bits, environment_watched, python_blocks, without_file_access_override

soundfile = pytest.importorskip("soundfile")
soxr = pytest.importorskip("soxr")

# (--feature, --sr, the feature's parameters)
CASES = {
    "chroma": ("chroma", None, {}),
    "cqt-at-22050": ("cqt", 22050, {"hop_length": 256, "n_bins": 60}),
    "complex-at-16000": ("cqt-complex", 16000, {"fmin": 65.4, "bins_per_octave": 24, "n_bins": 96, "hop_length": 300}),
    "vqt": ("vqt", 22050, {"n_bins": 72, "tuning": 0.25, "filter_scale": 0.5}),
    "vqt-complex": ("vqt-complex", None, {"gamma": 3.0}),
    "cens": ("chroma-cens", None, {"win_len_smooth": 9, "tuning": -0.1}),
    "chroma-shaped": ("chroma", 22050, {"tuning": 0.3, "filter_scale": 2.0, "gamma": 1.5}),
    "hcqt": ("hcqt", None, {"harmonics": [3.0, 0.5, 1.5], "n_bins": 36, "hop_length": 333}),
}

class TestRun:
    @pytest.mark.parametrize("case", list(CASES))
    def test_outputs_are_the_one_file_results_and_the_manifest_says_what_happened(self, corpus, tmp_path, case):
        feature, sr, parameters = CASES[case]
        out = tmp_path / "out"
        done = batch(corpus, "-o", out, "--feature", feature, *(["--sr", sr] if sr else []), *options(parameters),
                     cwd=tmp_path)

        assert done.returncode == 1, done.stderr
        failed_lines = [line for line in done.stderr.splitlines() if line.startswith("zentrova: failed: ")]
        for relative, mention in BROKEN.items():
            (line,) = [line for line in failed_lines if str(corpus / relative) in line]
            assert mention in line
        assert done.stderr.splitlines()[-1].endswith(f"2 failed, see {out / 'manifest.csv'}")

        assert files_below(out) == sorted([*(f"{r}.npy" for r in GOOD), "extraction.json", "manifest.csv"])
        rows = read_manifest(out)
        assert [row["input"] for row in rows] == sorted(str(corpus / r) for r in [*GOOD, *BROKEN])
        by_input = {row["input"]: row for row in rows}
        for relative, (_, seconds, file_sr, _, _) in GOOD.items():
            saved = np.load(out / f"{relative}.npy")
            assert_same_bits(saved, expected(corpus / relative, feature, sr, parameters))
            row = by_input[str(corpus / relative)]
            assert (row["output"], row["status"], row["error"]) == (f"{relative}.npy", "ok", "")
            assert int(row["sr"]) == (sr or file_sr) and int(row["n_frames"]) == saved.shape[-1]
            assert float(row["duration_s"]) == pytest.approx(seconds, abs=1e-3)
            assert float(row["seconds"]) > 0
        for relative, mention in BROKEN.items():
            row = by_input[str(corpus / relative)]
            assert row["status"] == "failed" and mention in row["error"] and row["sr"] == row["n_frames"] == ""

        recorded = json.loads((out / "extraction.json").read_text())
        defaults = zentrova._parameters.FEATURES[feature.replace("-", "_")].defaults()
        assert recorded["feature"] == feature.replace("-", "_") and recorded["sr"] == sr
        assert recorded["parameters"] == defaults | parameters
        assert recorded["zentrova"] == zentrova.__version__

    def test_the_python_function_writes_the_same_and_returns_a_summary(self, corpus, tmp_path):
        summary = zentrova.extract(corpus, tmp_path / "api", sr=16000, hop_length=256, progress=False, jobs=2)
        assert (summary.done, summary.skipped, summary.failed, summary.total) == (len(GOOD), 0, len(BROKEN), 7)
        assert summary.audio_seconds == pytest.approx(sum(seconds for _, seconds, *_ in GOOD.values()), abs=1e-2)
        assert summary.manifest == tmp_path / "api" / "manifest.csv"
        assert re.fullmatch(r"7 files, 6\.7 s of audio in .+ \(\d+x real time\); 2 failed, see .*manifest\.csv",
                            str(summary))
        done = batch(corpus, "-o", tmp_path / "cli", "--sr", 16000, "--hop-length", 256, cwd=tmp_path)
        assert done.returncode == 1
        for relative in GOOD:
            name = f"{relative}.npy"
            assert (tmp_path / "api" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes()

    def test_a_clean_run_exits_0_with_one_summary_line(self, corpus, tmp_path):
        files = [corpus / relative for relative in GOOD]
        done = batch(*files, "-o", tmp_path / "out", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        (line,) = done.stdout.splitlines()
        assert re.fullmatch(r"5 files, 6\.7 s of audio in .+ \(\d+x real time\)", line)
        # Files given one by one keep their names, at the top of the output folder.
        assert sorted(files_below(tmp_path / "out")) == sorted(
            [*(f"{Path(r).name}.npy" for r in GOOD), "extraction.json", "manifest.csv"])
        quiet = batch(*files, "-o", tmp_path / "quiet", "--quiet", cwd=tmp_path)
        assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")


def test_an_estimated_tuning_is_each_file_s_own_and_in_the_manifest(tmp_path):
    corpus = tmp_path / "detuned"
    cents = {"flat.wav": -30.0, "sharp.flac": 20.0, "in tune.wav": 0.0}
    for name, deviation in cents.items():
        write_audio(corpus / name, [n + deviation / 100 for n in (60, 64, 67)], 1.5, 22050, 1)
    out = tmp_path / "out"
    done = batch(corpus, "-o", out, "--feature", "cqt", "--tuning", "estimate", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = {Path(row["input"]).name: row for row in read_manifest(out)}
    for name, deviation in cents.items():
        y, sr = zentrova.load_audio(corpus / name)
        tuning = zentrova.estimate_tuning(y, sr)
        assert float(rows[name]["tuning"]) == tuning == pytest.approx(deviation / 100, abs=0.011)
        assert_same_bits(np.load(out / f"{name}.npy"), zentrova.cqt_magnitude(y, sr, tuning=tuning))
    assert json.loads((out / "extraction.json").read_text())["parameters"]["tuning"] == "estimate"
    # Resuming keeps each file's estimate; a fixed tuning is other settings.
    again = batch(corpus, "-o", out, "--feature", "cqt", "--tuning", "estimate", "--quiet", cwd=tmp_path)
    assert again.returncode == 0 and {Path(r["input"]).name: r["tuning"] for r in read_manifest(out)} == {
        name: row["tuning"] for name, row in rows.items()}
    fixed = batch(corpus, "-o", out, "--feature", "cqt", "--tuning", "0.1", cwd=tmp_path)
    assert fixed.returncode == 2 and "--tuning estimate there, 0.1 here" in fixed.stderr


def test_a_file_holding_a_nan_is_a_failed_row_and_the_run_goes_on(tmp_path):
    corpus = tmp_path / "in"
    for name in ("damaged.wav", "good.wav"):
        write_audio(corpus / name, [57, 60, 64], 1.0, 22050, 1, "FLOAT")
    samples, sr = soundfile.read(corpus / "damaged.wav", dtype="float32")
    samples[11025] = np.nan
    soundfile.write(corpus / "damaged.wav", samples, sr, subtype="FLOAT")
    message = "1 non-finite sample (NaN or infinity), the first at sample 11025 (0.5 s)"

    done = batch(corpus, "-o", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    rows = {Path(row["input"]).name: row for row in read_manifest(tmp_path / "out")}
    assert rows["good.wav"]["status"] == "ok"
    assert rows["damaged.wav"]["status"] == "failed" and message in rows["damaged.wav"]["error"]
    assert files_below(tmp_path / "out") == ["extraction.json", "good.wav.npy", "manifest.csv"]
    with pytest.raises(ValueError, match=re.escape(message)):
        zentrova.chroma(*zentrova.load_audio(corpus / "damaged.wav"))


class TestResume:
    def test_a_second_run_skips_what_is_done_and_redoes_what_changed(self, corpus, tmp_path):
        out = tmp_path / "out"
        assert batch(corpus, "-o", out, "--sr", 22050, cwd=tmp_path).returncode == 1
        before = output_identities(out)

        again = batch(corpus, "-o", out, "--sr", 22050, cwd=tmp_path)
        assert again.returncode == 1
        assert "(5 already done), none computed" in again.stderr
        assert output_identities(out) == before
        assert statuses(out) == {**{str(corpus / r): "skipped" for r in GOOD},
                                 **{str(corpus / r): "failed" for r in BROKEN}}
        # Skipped rows keep what the run that computed them measured.
        assert all(row["sr"] == "22050" and row["n_frames"] for row in read_manifest(out) if row["status"] == "skipped")

        touched, removed = corpus / "a mono.wav", "nested/c_stereo.wav"
        os.utime(touched, ns=(time.time_ns(), before["a mono.wav.npy"][1] + 10**9))
        (out / f"{removed}.npy").unlink()
        third = batch(corpus, "-o", out, "--sr", 22050, cwd=tmp_path)
        assert third.returncode == 1
        redone = {str(corpus / "a mono.wav"), str(corpus / removed)}
        assert {path for path, status in statuses(out).items() if status == "ok"} == redone
        after = output_identities(out)
        assert {name for name in before if after.get(name) != before[name]} == {"a mono.wav.npy", f"{removed}.npy"}
        for relative in GOOD:
            assert_same_bits(np.load(out / f"{relative}.npy"), expected(corpus / relative, sr=22050))

    def test_a_list_parameter_resumes_and_another_list_is_other_settings(self, tmp_path):
        inputs, out = tmp_path / "in", tmp_path / "out"
        write_audio(inputs / "song.wav", [57, 60, 64], 1.0, 22050, 1)
        harmonics = ["--feature", "hcqt", "--n-bins", "24"]
        assert batch(inputs, "-o", out, *harmonics, "--harmonics", "1,2", cwd=tmp_path).returncode == 0
        assert json.loads((out / "extraction.json").read_text())["parameters"]["harmonics"] == [1.0, 2.0]
        again = batch(inputs, "-o", out, *harmonics, "--harmonics", "1,2.0", cwd=tmp_path)
        assert "(1 already done), none computed" in again.stdout
        other = batch(inputs, "-o", out, *harmonics, "--harmonics", "2,1", cwd=tmp_path)
        assert other.returncode == 2 and "--harmonics" in other.stderr and "--overwrite" in other.stderr

    def test_an_input_replaced_by_other_audio_with_an_older_time_is_recomputed(self, tmp_path):
        inputs, out = tmp_path / "in", tmp_path / "out"
        write_audio(inputs / "song.wav", [57, 60, 64], 1.0, 22050, 1)
        write_audio(inputs / "other.wav", [62, 65, 69], 1.0, 22050, 1)
        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        # Other audio of the same size, with a time older than its output's, as a copy keeping times leaves it.
        write_audio(inputs / "song.wav", [48, 52, 55], 1.0, 22050, 1)
        older = os.stat(out / "song.wav.npy").st_mtime_ns - 10**9
        os.utime(inputs / "song.wav", ns=(older, older))

        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        assert statuses(out) == {str(inputs / "song.wav"): "ok", str(inputs / "other.wav"): "skipped"}
        assert_same_bits(np.load(out / "song.wav.npy"), expected(inputs / "song.wav"))
        recorded = {row["input"]: row for row in read_manifest(out)}[str(inputs / "song.wav")]
        assert (int(recorded["input_size"]), int(recorded["input_mtime_ns"])) == (
            os.stat(inputs / "song.wav").st_size, older)

    def test_a_manifest_without_file_identities_has_its_files_done_again_and_says_so(self, tmp_path):
        inputs, out = tmp_path / "in", tmp_path / "out"
        for name in ("one.wav", "two.wav"):
            write_audio(inputs / name, [57, 60, 64], 1.0, 22050, 1)
        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        # The manifest as an earlier version wrote it: the same rows without the identity columns.
        rows = read_manifest(out)
        columns = [column for column in rows[0] if column not in ("input_size", "input_mtime_ns")]
        with open(out / "manifest.csv", "w", encoding="utf-8", newline="") as file:
            writer = csv.DictWriter(file, columns, extrasaction="ignore")
            writer.writeheader()
            writer.writerows(rows)

        again = batch(inputs, "-o", out, cwd=tmp_path)
        assert again.returncode == 0
        assert "(2 done again: the earlier manifest did not record their size and time)" in again.stdout
        assert set(statuses(out).values()) == {"ok"}
        third = batch(inputs, "-o", out, cwd=tmp_path)
        assert "(2 already done), none computed" in third.stdout and "done again" not in third.stdout

    def test_a_folder_made_before_the_filter_shape_parameters_resumes_with_their_defaults(self, tmp_path):
        inputs, out = tmp_path / "in", tmp_path / "out"
        write_audio(inputs / "one.wav", [57, 60, 64], 1.0, 22050, 1)
        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        # The settings and manifest as they were written before tuning, filter_scale and gamma existed.
        record = json.loads((out / "extraction.json").read_text())
        for name in ("tuning", "filter_scale", "gamma"):
            del record["parameters"][name]
        (out / "extraction.json").write_text(json.dumps(record))
        rows = read_manifest(out)
        with open(out / "manifest.csv", "w", encoding="utf-8", newline="") as file:
            writer = csv.DictWriter(file, [column for column in rows[0] if column != "tuning"], extrasaction="ignore")
            writer.writeheader()
            writer.writerows(rows)

        again = batch(inputs, "-o", out, cwd=tmp_path)
        assert again.returncode == 0 and "(1 already done), none computed" in again.stdout
        other = batch(inputs, "-o", out, "--tuning", "0.2", cwd=tmp_path)
        assert other.returncode == 2 and "--tuning 0.0 there, 0.2 here" in other.stderr

    @pytest.mark.parametrize(
        ("changed", "named"),
        [(["--hop-length", "256"], "--hop-length 512 there, 256 here"),
         (["--sr", "16000"], "--sr 22050 there, 16000 here"),
         (["--feature", "cqt"], "--feature chroma there, cqt here")],
        ids=["parameter", "rate", "feature"],
    )
    def test_other_settings_are_refused_unless_overwrite(self, corpus, tmp_path, changed, named):
        out = tmp_path / "out"
        files = [corpus / relative for relative in list(GOOD)[:2]]
        left_out = corpus / list(GOOD)[2]
        assert batch(*files, left_out, "-o", out, "--sr", 22050, cwd=tmp_path).returncode == 0
        before, settings = output_identities(out), (out / "extraction.json").read_bytes()

        arguments = ["--sr", "22050", *changed] if changed[0] != "--sr" else changed
        refused = batch(*files, "-o", out, *arguments, cwd=tmp_path)
        assert refused.returncode == 2
        (line,) = refused.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and named in line and "--overwrite" in line
        assert output_identities(out) == before and (out / "extraction.json").read_bytes() == settings

        replaced = batch(*files, "-o", out, *arguments, "--overwrite", cwd=tmp_path)
        assert replaced.returncode == 0, replaced.stderr
        feature = changed[1] if changed[0] == "--feature" else "chroma"
        sr = int(changed[1]) if changed[0] == "--sr" else 22050
        parameters = {"hop_length": 256} if changed[0] == "--hop-length" else {}
        for path in files:
            assert_same_bits(np.load(out / f"{path.name}.npy"), expected(path, feature, sr, parameters))
        assert set(statuses(out).values()) == {"ok"}
        # The features of the other settings are gone, those of the file this run was not given too.
        assert files_below(out) == sorted(["extraction.json", "manifest.csv", *(f"{path.name}.npy" for path in files)])

    @pytest.mark.parametrize("record", ['{"feature": "chro', "[1]", "parameters"],
                             ids=["cut-short", "a-list", "parameters-a-list"])
    def test_a_settings_record_that_cannot_be_read_is_other_settings(self, tmp_path, record):
        inputs, out = tmp_path / "in", tmp_path / "out"
        write_audio(inputs / "song.wav", [57, 60, 64], 1.0, 22050, 1)
        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        if record == "parameters":
            record = json.dumps(json.loads((out / "extraction.json").read_text()) | {"parameters": [1]})
        (out / "extraction.json").write_text(record)

        refused = batch(inputs, "-o", out, cwd=tmp_path)
        assert refused.returncode == 2
        (line,) = refused.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and "extraction.json" in line and "--overwrite" in line
        replaced = batch(inputs, "-o", out, "--overwrite", cwd=tmp_path)
        assert (replaced.returncode, replaced.stderr) == (0, "")
        assert statuses(out) == {str(inputs / "song.wav"): "ok"}
        assert json.loads((out / "extraction.json").read_text())["parameters"]["hop_length"] == 512

    def test_a_manifest_naming_other_files_has_nothing_else_removed(self, tmp_path):
        inputs, out = tmp_path / "in", tmp_path / "out"
        write_audio(inputs / "song.wav", [57, 60, 64], 1.0, 22050, 1)
        assert batch(inputs, "-o", out, cwd=tmp_path).returncode == 0
        bystanders = [tmp_path / "outside.npy", out / "notes.txt"]
        for path in bystanders:
            path.write_bytes(b"not to be touched")
        rows = read_manifest(out)
        names = ["../outside.npy", str(tmp_path / "outside.npy"), "notes.txt", "./song.wav.npy", "", "a//b.npy"]
        with open(out / "manifest.csv", "w", encoding="utf-8", newline="") as file:
            writer = csv.DictWriter(file, list(rows[0]))
            writer.writeheader()
            writer.writerows(rows[0] | {"input": f"/elsewhere/{index}", "output": name}
                             for index, name in enumerate(names))

        assert batch(inputs, "-o", out, "--hop-length", "256", "--overwrite", cwd=tmp_path).returncode == 0
        assert all(path.read_bytes() == b"not to be touched" for path in bystanders)

    def test_a_folder_in_use_by_another_run_is_refused(self, corpus, tmp_path):
        out = tmp_path / "out"
        out.mkdir()
        holder = os.open(out, os.O_RDONLY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            with pytest.raises(zentrova.OutputFolderBusyError, match="another extraction"):
                zentrova.extract(corpus, out, progress=False)
        finally:
            os.close(holder)
        assert files_below(out) == []


class TestOutputPaths:
    def test_no_input_writes_outside_the_output_folder_or_over_another_inputs_output(self, tmp_path, monkeypatch):
        work, outside = tmp_path / "work", tmp_path / "outside"
        notes = iter(range(48, 80))
        inputs = {}
        for relative in ["in/Song.wav", "in/song.wav", "in/song.flac", "other/in/song.wav", "in/linked/z.wav"]:
            write_audio(work / relative, [next(notes)], 0.5, 22050, 1)
            inputs[relative] = work / relative
        for relative in ["x.wav", "y.wav"]:
            write_audio(outside / relative, [next(notes)], 0.5, 22050, 1)
        victim_folder, victim_file = outside / "victim_folder", outside / "victim_file"
        victim_folder.mkdir()
        victim_file.write_bytes(b"not to be touched")
        # Links planted in the output folder: a folder of outputs and an output file that lead outside.
        out = work / "out"
        out.mkdir()
        (out / "linked").symlink_to(victim_folder, target_is_directory=True)
        (out / "x.wav.npy").symlink_to(victim_file)

        def snapshot():
            return {p: (p.is_symlink(), p.read_bytes() if p.is_file() and not p.is_symlink() else None)
                    for p in tmp_path.rglob("*") if out not in p.parents and p != out}

        before = snapshot()
        monkeypatch.chdir(work)
        summary = zentrova.extract(["in", "other/in", str(outside / "x.wav"), "../outside/y.wav", "in/../in"], "out",
                                   progress=False)
        assert snapshot() == before

        rows = {Path(row["input"]).relative_to(tmp_path).as_posix(): row for row in read_manifest(out)}
        assert set(rows) == {f"work/{r}" for r in inputs} | {"outside/x.wav", "outside/y.wav"}
        linked = rows.pop("work/in/linked/z.wav")
        assert linked["status"] == "failed" and "symbolic link" in linked["error"]
        assert (summary.done, summary.failed) == (len(rows), 1)
        outputs = [row["output"] for row in rows.values()]
        assert len({unicodedata.normalize("NFC", name).casefold() for name in outputs}) == len(outputs)
        for row in rows.values():
            assert row["status"] == "ok"
            written = out / row["output"]
            assert not written.is_symlink() and written.resolve().is_relative_to(out.resolve())
            assert_same_bits(np.load(written), expected(row["input"]))
        # Names that meet, by case or as the same path below two input folders, are all told apart.
        assert rows["work/in/song.flac"]["output"] == "song.flac.npy"
        assert rows["outside/x.wav"]["output"] == "x.wav.npy" and rows["outside/y.wav"]["output"] == "y.wav.npy"
        for relative in ["in/Song.wav", "in/song.wav", "other/in/song.wav"]:
            assert re.fullmatch(r"(?i)song\.wav\.[0-9a-f]{10}\.npy", rows[f"work/{relative}"]["output"])

    def test_names_at_the_length_limit_get_outputs_that_fit(self, tmp_path):
        inputs = tmp_path / "in"
        # 255 bytes each, the limit: ASCII, and two-byte characters that must be cut whole.
        names = ["x" * 251 + ".wav", "é" * 125 + "x.wav", "short.wav"]
        for note, name in enumerate(names):
            write_audio(inputs / name, [60 + note], 0.3, 22050, 1)
        assert batch(inputs, "-o", tmp_path / "out", cwd=tmp_path).returncode == 0
        rows = {Path(row["input"]).name: row for row in read_manifest(tmp_path / "out")}
        assert rows["short.wav"]["output"] == "short.wav.npy"
        for name in names[:2]:
            output = rows[name]["output"]
            assert len(os.fsencode(output)) <= 255 and re.fullmatch(r"(x+|é+)\.[0-9a-f]{10}\.npy", output)
            assert name.startswith(output.split(".")[0])
            assert_same_bits(np.load(tmp_path / "out" / output), expected(inputs / name))
        again = batch(inputs, "-o", tmp_path / "out", cwd=tmp_path)
        assert "(3 already done), none computed" in again.stdout

    def test_a_folder_that_cannot_be_written_is_named_in_the_error(self, tmp_path):
        write_audio(tmp_path / "in" / "part" / "song.wav", [60], 0.3, 22050, 1)
        for folder in ["read-only", "out/part"]:
            (tmp_path / folder).mkdir(parents=True)
            (tmp_path / folder).chmod(0o555)
        command = (*without_file_access_override(), sys.executable, "-m", "zentrova")
        refused = batch(tmp_path / "in", "-o", tmp_path / "read-only", cwd=tmp_path, command=command)
        assert refused.returncode == 2
        (line,) = refused.stderr.splitlines()
        assert line == f"zentrova: error: [Errno 13] Permission denied: '{tmp_path / 'read-only' / 'extraction.json'}'"
        failed = batch(tmp_path / "in", "-o", tmp_path / "out", cwd=tmp_path, command=command)
        assert failed.returncode == 1
        (row,) = read_manifest(tmp_path / "out")
        assert row["error"] == f"[Errno 13] Permission denied: '{tmp_path / 'out' / 'part' / 'song.wav.npy'}'"

    def test_hostile_folders_are_walked_without_hanging_or_stopping(self, tmp_path):
        root = tmp_path / "corpus"
        write_audio(root / "deep" / "tone.wav", [60], 0.5, 22050, 1)
        write_audio(root / "z_last.wav", [64], 0.5, 22050, 1)
        (root / "deep" / "up").symlink_to(root, target_is_directory=True)  # a loop through a parent
        (root / "ring_a").symlink_to(root / "ring_b")  # a loop between two links
        (root / "ring_b").symlink_to(root / "ring_a")
        (root / "gone.wav").symlink_to(root / "nowhere.wav")
        os.mkfifo(root / "pipe.wav")  # reading it would block for ever
        done = batch(root, "-o", tmp_path / "out", cwd=tmp_path, timeout=60)
        assert done.returncode == 1
        assert statuses(tmp_path / "out") == {
            str(root / "deep" / "tone.wav"): "ok",
            str(root / "gone.wav"): "failed",
            str(root / "pipe.wav"): "failed",
            str(root / "z_last.wav"): "ok",
        }

    def test_a_folder_that_cannot_be_listed_is_a_failed_row_and_the_walk_goes_on(self, tmp_path, monkeypatch):
        # Root reads every folder whatever its mode, so the refusal is made here.
        root = tmp_path / "corpus"
        for relative in ["a/one.wav", "locked/two.wav", "z/three.wav"]:
            write_audio(root / relative, [60], 0.3, 22050, 1)
        real_scandir = os.scandir

        def scandir(path):
            if Path(path) == root / "locked":
                raise PermissionError(13, "Permission denied", str(path))
            return real_scandir(path)

        monkeypatch.setattr(os, "scandir", scandir)
        summary = zentrova.extract(root, tmp_path / "out", progress=False)
        assert (summary.done, summary.failed) == (2, 1)
        (row,) = [row for row in read_manifest(tmp_path / "out") if row["status"] == "failed"]
        assert row["input"] == str(root / "locked") and "cannot list the folder: Permission denied" in row["error"]


class TestInterruption:
    SLOW_OPTIONS = ["--feature", "cqt", *options(SLOW), "--jobs", "1"]

    @pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["killed", "ctrl-c"])
    def test_a_stopped_run_leaves_only_complete_outputs_and_the_rerun_completes_it(self, slow_corpus, tmp_path, stop):
        out = tmp_path / "out"
        command = [sys.executable, "-m", "zentrova", "batch", str(slow_corpus), "-o", str(out), *self.SLOW_OPTIONS]
        with running(command, text=True) as process:
            wait_for_rows(out, 3, lambda: process.poll() is None)
            _, stderr, _ = stop_child(process, timeout=60, sent=stop)

        finished = {row["input"] for row in read_manifest(out) if row["status"] == "ok"}
        written = [name for name in files_below(out) if name.endswith(".npy")]
        assert 3 <= len(finished) < 24
        if stop == signal.SIGINT:
            assert process.returncode == 130
            (line,) = stderr.splitlines()
            assert "interrupted" in line and "run the same command again" in line
            assert files_below(out) == sorted([*written, "extraction.json", "manifest.csv"])  # no temporary file
            assert sorted(f"{Path(p).relative_to(slow_corpus).as_posix()}.npy" for p in finished) == written
        else:
            assert process.returncode == -signal.SIGKILL
        for name in written:  # whatever was renamed into place is whole
            source = slow_corpus / name.removesuffix(".npy")
            assert_same_bits(np.load(out / name), expected(source, "cqt", None, SLOW))

        rerun = batch(slow_corpus, "-o", out, *self.SLOW_OPTIONS, cwd=tmp_path)
        assert rerun.returncode == 0, rerun.stderr
        after = statuses(out)
        assert {path for path, status in after.items() if status == "skipped"} >= finished
        assert set(after.values()) <= {"ok", "skipped"} and len(after) == 24
        assert files_below(out) == sorted([*(f"part{i // 8}/take{i:02}.flac.npy" for i in range(24)),
                                           "extraction.json", "manifest.csv"])


    def test_an_output_appears_under_its_name_only_once_complete(self, corpus, tmp_path, monkeypatch):
        out = tmp_path / "out"
        seen = {}
        write = zentrova._corpus.job.write_npy

        def watched(file, result):
            write(file, result)
            file.flush()
            # Written in full, the file not closed yet: its name must not be there.
            final = out / f"{Path(result.title).relative_to(corpus)}.npy"
            seen[final] = (os.path.lexists(final), result.matrix)

        monkeypatch.setattr(zentrova._corpus.job, "write_npy", watched)
        zentrova.extract(corpus, out, progress=False)
        assert sorted(seen) == sorted(out / f"{relative}.npy" for relative in GOOD)
        for final, (there_while_written, matrix) in seen.items():
            assert not there_while_written, final
            assert_same_bits(np.load(final), matrix)


def shadowing(tmp_path, *modules):
    """An environment in which importing the modules fails, as where they are not installed."""
    shadows = tmp_path / "shadows"
    shadows.mkdir(exist_ok=True)
    for module in modules:
        (shadows / f"{module}.py").write_text('raise ImportError("not installed here")\n')
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(shadows), os.environ.get("PYTHONPATH")])))


def run_on_a_terminal(inputs, out, *extra, env=None):
    """The batch command with its stderr on a pseudo-terminal; returns the process and what the terminal got."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))  # rows, columns
    process = subprocess.Popen([sys.executable, "-m", "zentrova", "batch", *map(str, inputs), "-o", str(out), *extra],
                               stdout=subprocess.DEVNULL, stderr=terminal, env=env)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    process.wait(timeout=120)
    return process, shown.decode("utf-8", "replace")


class TestProgress:
    def run_on_a_terminal(self, corpus, tmp_path, *extra):
        return run_on_a_terminal([corpus], tmp_path / "out", *extra)

    def test_a_terminal_gets_a_progress_bar(self, corpus, tmp_path):
        process, shown = self.run_on_a_terminal(corpus, tmp_path)
        assert process.returncode == 1
        assert re.search(r"7/7 files \[.*, 6\.7 s of audio, \d+x real time, 2 failed\]", shown), shown
        assert "2 failed, see" in shown

    def test_quiet_or_not_a_terminal_gets_none(self, corpus, tmp_path):
        _, shown = self.run_on_a_terminal(corpus, tmp_path, "--quiet")
        assert "files [" not in shown and "2 failed, see" in shown
        piped = batch(corpus, "-o", tmp_path / "piped", cwd=tmp_path)
        assert "files [" not in piped.stderr


class TestWithoutExtras:
    @pytest.mark.parametrize(
        ("option", "missing", "extra"),
        [(["--sr", "16000"], "soxr", "batch"), (["--scheduler", "local:2"], "distributed", "dask")],
        ids=["resampling", "dask"],
    )
    def test_what_needs_an_extra_is_one_line_naming_it(self, corpus, tmp_path, option, missing, extra):
        done = subprocess.run([sys.executable, "-m", "zentrova", "batch", corpus, "-o", tmp_path / "out", *option],
                              env=shadowing(tmp_path, missing), capture_output=True, text=True, timeout=120)
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and line.endswith(f"pip install 'zentrova[{extra}]'")
        assert not (tmp_path / "out").exists()

    def test_a_run_on_this_machine_never_imports_dask(self, corpus, tmp_path):
        done = subprocess.run([sys.executable, "-m", "zentrova", "batch", corpus, "-o", tmp_path / "out"],
                              env=shadowing(tmp_path, "dask", "distributed"), capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 1 and "2 failed, see" in done.stderr
        assert set(statuses(tmp_path / "out").values()) == {"ok", "failed"}

    def test_without_tqdm_a_terminal_is_told_and_the_run_goes_on(self, corpus, tmp_path):
        files = [corpus / relative for relative in GOOD]
        process, shown = run_on_a_terminal(files, tmp_path / "out", env=shadowing(tmp_path, "tqdm", "soxr"))
        assert process.returncode == 0
        assert "no progress bar" in shown and "pip install 'zentrova[batch]'" in shown
        assert set(statuses(tmp_path / "out").values()) == {"ok"}


@pytest.mark.threads
class TestEngineThreads:
    @pytest.mark.parametrize(
        ("jobs", "preset", "passed"),
        [("cores", None, 1), (1, None, "cores"), ("cores", "3", None)],
        ids=["a-file-per-core", "one-file-at-a-time", "set-by-the-user"],
    )
    def test_each_transform_gets_the_cores_left_to_it(self, corpus, tmp_path, monkeypatch, jobs, preset, passed):
        cores = os.process_cpu_count()
        seen = []
        compute = zentrova._corpus.job.apply_transform

        def spy(transform, y, sr, *, threads=None, **parameters):
            if y.size:
                seen.append(threads)
            return compute(transform, y, sr, threads=threads, **parameters)

        monkeypatch.setattr(zentrova._corpus.job, "apply_transform", spy)
        if preset is None:
            monkeypatch.delenv("ZENTROVA_THREADS", raising=False)
        else:
            monkeypatch.setenv("ZENTROVA_THREADS", preset)
        # The count goes with each call: the run sets nothing process-wide (a None leaves the user's own).
        with environment_watched() as changes:
            zentrova.extract(corpus, tmp_path / "out", jobs=cores if jobs == "cores" else jobs, progress=False)
        assert set(seen) == {cores if passed == "cores" else passed} and len(seen) == len(GOOD)
        assert changes == []


class TestArguments:
    @pytest.mark.parametrize(
        ("arguments", "error", "named"),
        [
            (dict(feature="mfcc"), ValueError, "feature"),
            (dict(n_bins=48), TypeError, "n_bins"),
            (dict(feature="cqt", n_chroma=12), TypeError, "n_chroma"),
            (dict(hop_length=0), ValueError, "hop_length"),
            (dict(feature="cqt", fmin=-1.0), ValueError, "fmin"),
            (dict(sr=0), ValueError, "sr"),
            (dict(sr=22050.5), TypeError, "sr"),
            (dict(sr=True), TypeError, "sr"),
            (dict(jobs=0), ValueError, "jobs"),
            (dict(feature="hcqt", harmonics=(1, 2, 1)), ValueError, "harmonics"),
            (dict(feature="hcqt", sr=22050, harmonics=(1, 7)), ValueError, "harmonic 7.0"),
        ],
        ids=["feature", "parameter-of-another-feature", "chroma-parameter-for-cqt", "hop", "fmin", "sr-zero",
             "sr-fraction", "sr-bool", "jobs", "repeated-harmonic", "harmonic-past-nyquist"],
    )
    def test_bad_arguments_are_refused_before_anything_is_written(self, corpus, tmp_path, arguments, error, named):
        with pytest.raises(error, match=rf"\b{named}\b"):
            zentrova.extract(corpus, tmp_path / "out", progress=False, **arguments)
        assert not (tmp_path / "out").exists()

    @pytest.mark.parametrize(
        ("arguments", "mentions"),
        [(["--feature", "cqt", "--n-chroma", "24"], "--n-chroma is not an option of --feature cqt"),
         (["--hop-length", "0"], "--hop-length"), (["--sr", "0"], "--sr"), (["--jobs", "many"], "--jobs"),
         (["--feature", "mfcc"], "--feature"), (["--scheduler", "local:2", "--jobs", "2"], "--jobs"),
         (["--scheduler", "local:0"], "local:N"),
         (["--feature", "hcqt", "--harmonics", "1,two"], "--harmonics: expected numbers separated by commas"),
         (["--feature", "hcqt", "--harmonics", "1,0"], "--harmonics: must be finite numbers above 0, got 0.0"),
         (["--harmonics", "1,2"], "--harmonics is not an option of --feature chroma")],
        ids=["option-of-another-feature", "hop", "sr", "jobs", "feature", "jobs-with-a-scheduler", "no-workers",
             "harmonics-not-numbers", "harmonic-zero", "harmonics-of-another-feature"],
    )
    def test_bad_options_are_one_line_and_exit_2(self, corpus, tmp_path, arguments, mentions):
        done = batch(corpus, "-o", tmp_path / "out", *arguments, cwd=tmp_path)
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and mentions in line
        assert not (tmp_path / "out").exists()

    def test_an_empty_path_is_neither_the_current_folder_nor_a_place_to_write(self, tmp_path):
        write_audio(tmp_path / "here.wav", [60], 0.5, 22050, 1)
        empty_input = batch("", "-o", "out", cwd=tmp_path)
        assert empty_input.returncode == 1
        assert statuses(tmp_path / "out") == {"": "failed"}
        assert "an empty path names no file" in empty_input.stderr
        empty_output = batch("here.wav", "-o", "", cwd=tmp_path)
        assert empty_output.returncode == 2
        (line,) = empty_output.stderr.splitlines()
        assert line.startswith("zentrova: error: ") and "empty path" in line
        assert files_below(tmp_path) == ["here.wav", "out/extraction.json", "out/manifest.csv"]


def test_the_guide_loads_the_features_back_as_shown(corpus, tmp_path, monkeypatch):
    command = re.search(r"\n    (zentrova batch .*)\n", (DOCS / "guide/corpora.rst").read_text(encoding="utf-8"))[1]
    command = command.split()
    (loading,) = [block for block in python_blocks("guide/corpora.rst") if "manifest.csv" in block]
    (tmp_path / "recordings").symlink_to(corpus, target_is_directory=True)
    assert batch(*command[2:], cwd=tmp_path).returncode == 1
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(loading, names)
    rows = [row for row in read_manifest(tmp_path / "features") if row["status"] != "failed"]
    assert len(names["features"]) == len(rows) == len(GOOD)
    for row, features in zip(rows, names["features"]):
        assert_same_bits(features, expected(row["input"], sr=22050))
    assert names["X"].shape == (sum(f.shape[1] for f in names["features"]), 12)
