"""The corpora of the batch extraction tests (written on disk by the fixtures
``corpus`` and ``slow_corpus`` of conftest.py), and what those tests share:
the one-file results to compare with, and reading the manifest and the
output folder."""

import csv
import functools
import os
import time

import numpy as np

import zentrova
from conftest import chord, run_cli

# The corpus: relative path -> (notes, seconds, rate, channels, subtype).
GOOD = {
    "a mono.wav": ([57, 60, 64], 1.5, 22050, 1, "PCM_16"),
    "b_stereo.flac": ([60, 64, 67], 2.0, 44100, 2, "PCM_24"),
    "nested/c_stereo.wav": ([62, 65, 69], 1.0, 22050, 2, "FLOAT"),
    "nested/deeper/d_mono.flac": ([55, 59, 62], 1.2, 44100, 1, "PCM_16"),
    'nested/Café del Mar, "live" – ünï.flac': ([53, 57, 60], 1.0, 44100, 2, "PCM_16"),
}
# Relative path -> what the error must say.
BROKEN = {"empty.wav": "no samples", "nested/corrupt.flac": "corrupt.flac"}

FUNCTIONS = {"chroma": zentrova.chroma, "cqt": zentrova.cqt_magnitude, "cqt-complex": zentrova.cqt,
             "vqt": functools.partial(zentrova.vqt, output="magnitude"), "vqt-complex": zentrova.vqt,
             "chroma-cens": zentrova.chroma_cens, "hcqt": zentrova.hcqt,
             "hcqt-complex": functools.partial(zentrova.hcqt, output="complex")}
def write_audio(path, notes, seconds, sr, channels, subtype="PCM_16"):
    import soundfile

    mono = 0.5 * chord(notes, seconds, sr, harmonics=3)
    data = mono if channels == 1 else np.column_stack([mono, np.roll(mono, 37)])
    path.parent.mkdir(parents=True, exist_ok=True)
    soundfile.write(path, data, sr, subtype=subtype)


def write_corpus(root):
    """GOOD and BROKEN written below root, with files a folder walk must leave out."""
    import soundfile

    for relative, recording in GOOD.items():
        write_audio(root / relative, *recording)
    soundfile.write(root / "empty.wav", np.zeros((0, 2), np.float32), 22050)
    (root / "nested" / "corrupt.flac").write_bytes(b"fLaC" + np.random.default_rng(3).bytes(600))
    # Not taken from a folder: not audio, or hidden.
    (root / "notes.txt").write_text("not audio\n")
    write_audio(root / "nested" / ".hidden.wav", [60], 0.5, 22050, 1)
    return root


def options(parameters):
    """Parameters as the command line's options: hop_length=256 is --hop-length 256, harmonics=[1, 2] is
    --harmonics 1,2."""
    return [item for name, value in parameters.items()
            for item in (f"--{name.replace('_', '-')}", ",".join(map(str, value)) if isinstance(value, list) else str(value))]


def batch(*arguments, cwd, timeout=300, **options):
    """``zentrova batch`` with the arguments, run as conftest.run_cli runs it (with its options)."""
    return run_cli("batch", *arguments, cwd=cwd, timeout=timeout, **options)


def expected(path, feature="chroma", sr=None, parameters=None):
    """The one-file path: load_audio (resampling with soxr when sr is given), then the package function."""
    return FUNCTIONS[feature](*zentrova.load_audio(path, sr=sr), **(parameters or {}))


def read_manifest(out):
    with open(out / "manifest.csv", encoding="utf-8", newline="") as file:
        return list(csv.DictReader(file))


def wait_for_rows(out, count, still_running):
    """Waits until the manifest in out has count rows; fails if still_running() turns false first."""
    deadline = time.monotonic() + 120
    while len(read_manifest(out) if (out / "manifest.csv").exists() else []) < count:
        assert still_running() and time.monotonic() < deadline, "the run ended before it could be stopped"
        time.sleep(0.01)


def statuses(out):
    return {row["input"]: row["status"] for row in read_manifest(out)}


def files_below(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir())


def output_identities(out):
    """Inode and modification time of every output: a rewrite (a new file renamed in) changes them."""
    return {name: (os.stat(out / name).st_ino, os.stat(out / name).st_mtime_ns)
            for name in files_below(out) if name.endswith(".npy")}


# CQT parameters with which each file of the slow corpus takes a noticeable
# time, so that a run can be stopped mid-way.
SLOW = dict(hop_length=16, n_bins=192, bins_per_octave=48)


def write_slow_corpus(root):
    """24 stereo files of 2 s in three folders below root, each taking a noticeable time with --feature cqt and SLOW."""
    for index in range(24):
        write_audio(root / f"part{index // 8}" / f"take{index:02}.flac", [48 + index], 2.0, 22050, 2)
    return root
