"""
A corpus through the batch
==========================

:func:`zentrova.extract` (``zentrova batch`` on the command line) computes
one feature for every audio file below a folder, on a pool of threads, and
writes one ``.npy`` per file with a manifest. Here a small corpus of
synthetic recordings at two sample rates, resampled to one rate so that
every file's frames and bins mean the same, and read back for a model.
"""

import csv
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import soundfile

import zentrova
import zentrova.display

folder = Path(tempfile.mkdtemp())
rng = np.random.default_rng(0)
chords = {"c_major": [60, 64, 67], "a_minor": [57, 60, 64], "f_major": [53, 57, 60], "g_major": [55, 59, 62]}
for i, (name, notes) in enumerate(chords.items()):
    sr = (22050, 44100)[i % 2]
    t = np.arange(int(1.5 * sr)) / sr
    y = sum(np.sin(2 * np.pi * 440.0 * 2.0 ** ((n - 69) / 12) * t) for n in notes) / 4
    y += 0.01 * rng.standard_normal(t.size)
    (folder / "recordings" / f"take{i % 2}").mkdir(parents=True, exist_ok=True)
    soundfile.write(folder / "recordings" / f"take{i % 2}" / f"{name}.wav", y, sr)

summary = zentrova.extract(folder / "recordings", folder / "features", feature="chroma", sr=22050, progress=False)
print(summary)

# %%
# The manifest lists every file, its output and what happened to it; the
# outputs are the one-file function's results, here ``chroma``.
with open(folder / "features" / "manifest.csv", newline="", encoding="utf-8") as file:
    rows = list(csv.DictReader(file))
for row in rows:
    print(row["output"], row["status"], row["sr"], row["n_frames"])

features = [np.load(folder / "features" / row["output"]) for row in rows]
X = np.concatenate([f.T for f in features])  # (frames of all files, 12): one row per frame
print("training matrix:", X.shape)

fig, axes = plt.subplots(1, len(features), figsize=(10, 3), sharey=True, layout="constrained")
for ax, row, K in zip(axes, rows, features):
    zentrova.display.specshow(K, sr=22050, x_axis="time", y_axis="chroma", ax=ax)
    ax.set_title(Path(row["output"]).name.removesuffix(".wav.npy"), fontsize=10)
    ax.label_outer()
