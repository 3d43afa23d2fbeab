"""
A harmonic CQT
==============

:func:`zentrova.hcqt` stacks the transforms of the harmonics of ``fmin``:
block h is the CQT from ``h * fmin``. Drawn one panel per harmonic, with
every panel's rows named after the bins of harmonic 1, a note's partials sit
at the same height: here a melody of tones with five partials lights the
rows of its notes in the panels of harmonics 1 to 5, and the row an octave
higher in the panel of the subharmonic 0.5.
"""

import matplotlib.pyplot as plt
import numpy as np

import zentrova
import zentrova.display

sr = 22050
t = np.arange(sr // 2) / sr
melody = [57, 60, 64, 62]  # A3, C4, E4, D4, half a second each
y = np.concatenate([
    sum(np.sin(2 * np.pi * k * 440.0 * 2.0 ** ((n - 69) / 12) * t) / k for k in range(1, 6)) for n in melody
])

H = zentrova.hcqt(y, sr)  # float32 (6, 72, frames): harmonics 0.5, 1, 2, 3, 4, 5 of C1, 6 octaves each
mesh = zentrova.display.specshow(zentrova.amplitude_to_db(H, ref=np.max), sr=sr, x_axis="time",
                                 y_axis="cqt_note")
mesh.figure.colorbar(mesh, ax=mesh.figure.axes, format="%+.0f dB")
mesh.figure.suptitle("hcqt of A3, C4, E4, D4")
plt.show()
