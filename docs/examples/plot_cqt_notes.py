"""
A constant-Q transform with note axes
=====================================

A melody of four notes over a sustained low C, transformed and drawn in
decibels: the rows are notes, with a tick on every C, and each cell sits on
its frame's time and its bin's frequency.
"""

import matplotlib.pyplot as plt
import numpy as np

import zentrova
import zentrova.display

sr = 22050
t = np.arange(2 * sr) / sr


def note(number, start, stop):
    """A note (60 = middle C) with two harmonics, sounding from start to stop seconds."""
    f0 = 440.0 * 2.0 ** ((number - 69) / 12)
    gate = (t >= start) & (t < stop)
    return gate * sum(np.sin(2 * np.pi * k * f0 * t) / k for k in (1, 2, 3))


y = note(36, 0.0, 2.0) + sum(note(n, 0.5 * i, 0.5 * (i + 1)) for i, n in enumerate([67, 69, 72, 76]))
C = zentrova.cqt(y, sr)  # complex64 (84, frames): C1 to B7, hop 512
C_db = zentrova.amplitude_to_db(C, ref=np.max)  # the loudest cell at 0 dB, down to -80

fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
mesh = zentrova.display.specshow(C_db, sr=sr, x_axis="time", y_axis="cqt_note", ax=ax)
fig.colorbar(mesh, ax=ax, format="%+.0f dB")
ax.set_title("G4, A4, C5, E5 over C2")

# %%
# The same transform with 36 bins per octave from A1, on a frequency axis in
# Hz: give ``specshow`` the parameters of the transform and the cells follow.
C36 = zentrova.cqt(y, sr, fmin=55.0, n_bins=36 * 6, bins_per_octave=36, hop_length=256)
fig, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
zentrova.display.specshow(zentrova.amplitude_to_db(C36, ref=np.max), sr=sr, hop_length=256, fmin=55.0,
                          bins_per_octave=36, x_axis="time", y_axis="cqt_hz", ax=ax)
ax.set_title("36 bins per octave from 55 Hz")
