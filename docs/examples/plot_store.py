"""
Training windows from a feature store
=====================================

Into an output ending in ``.zarr``, :func:`zentrova.extract` (``zentrova
batch``) writes one Zarr store instead of a ``.npy`` per file: the features
of many files share a few compressed parts, here in float16.
:func:`zentrova.open_features` reads it back as a Mapping of lazy arrays, and
:class:`zentrova.WindowDataset` serves fixed-length windows of every file,
the examples a model trains on (a PyTorch ``DataLoader`` takes it as it is).
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import soundfile

import zentrova
import zentrova.display

folder = Path(tempfile.mkdtemp())
sr = 22050
rng = np.random.default_rng(0)
(folder / "recordings").mkdir()
for i, start in enumerate([48, 55, 60, 67]):
    # A rising scale of four notes from each starting note, one second each.
    t = np.arange(sr) / sr
    notes = [np.sin(2 * np.pi * 440.0 * 2.0 ** ((start + step - 69) / 12) * t) for step in (0, 2, 4, 5)]
    y = 0.5 * np.concatenate(notes) + 0.01 * rng.standard_normal(4 * sr)
    soundfile.write(folder / "recordings" / f"scale{i}.wav", y, sr)

summary = zentrova.extract(folder / "recordings", folder / "features.zarr", feature="cqt", dtype="float16",
                           progress=False)
print(summary)

# %%
# The store opens its index alone; an input's features are read when sliced.
features = zentrova.open_features(folder / "features.zarr")
for name, n_frames in zip(features.index.names, features.index.n_frames):
    print(name, features[name].shape, features[name].dtype, n_frames)
print(sorted(path.name for path in (folder / "features.zarr").iterdir()))

# %%
# Windows of 64 frames, 32 apart, over every input: a dataset of equal-sized
# examples, as float32 for the model.
dataset = zentrova.WindowDataset(folder / "features.zarr", 64, hop=32, dtype=np.float32)
print(len(dataset), "windows of shape", dataset[0].shape)

fig, axes = plt.subplots(1, 4, figsize=(10, 3.5), sharey=True, layout="constrained")
for ax, i in zip(axes, np.linspace(0, len(dataset) - 1, 4).astype(int)):
    zentrova.display.specshow(zentrova.amplitude_to_db(dataset[i], ref=np.max), sr=sr, x_axis="frames",
                              y_axis="cqt_note", ax=ax)
    ax.set_title(f"window {i}", fontsize=10)
    ax.label_outer()
