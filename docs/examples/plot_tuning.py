"""
Tuning of a detuned recording
=============================

A chord played 30 cents sharp of A440 smears every note over two semitones of
a transform tuned to A440. :func:`zentrova.estimate_tuning` finds the
deviation, in fractions of a bin, and the transform given it as ``tuning``
puts its bins back on the notes.
"""

import matplotlib.pyplot as plt
import numpy as np

import zentrova
import zentrova.display

sr = 22050
cents = 30.0
t = np.arange(3 * sr) / sr
notes = [57, 61, 64, 69]  # A major: A3, C♯4, E4, A4
y = sum(np.sin(2 * np.pi * 440.0 * 2.0 ** ((n - 69 + cents / 100) / 12) * t) for n in notes)

tuning = zentrova.estimate_tuning(y, sr, bins_per_octave=12)
print(f"estimated tuning: {tuning:+.2f} of a semitone ({100 * tuning:+.0f} cents)")

# %%
# Without and with the tuning: the magnitudes of the same notes, on 3 octaves
# from A2: tuned, each note is one bright row instead of two dimmer ones.
fig, axes = plt.subplots(1, 2, figsize=(9, 4), sharey=True, layout="constrained")
for ax, given in zip(axes, [0.0, tuning]):
    C = zentrova.cqt_magnitude(y, sr, fmin=110.0, n_bins=36, tuning=given)
    zentrova.display.specshow(C, sr=sr, fmin=110.0, tuning=given, x_axis="time", y_axis="cqt_note", ax=ax)
    ax.set_title(f"tuning={given:+.2f}")

# %%
# Measured: the share of the energy in the rows of the four notes, against
# their neighbours'.
for given in (0.0, tuning):
    C = zentrova.cqt_magnitude(y, sr, fmin=110.0, n_bins=36, tuning=given)
    energy = (C**2).sum(axis=1)
    rows = [n - 45 for n in notes]  # bin 0 is A2 = note 45
    print(f"tuning={given:+.2f}: {energy[rows].sum() / energy.sum():.0%} of the energy in the notes' rows")

# %%
# A chromagram has its own grid, 36 bins per octave by default: pass it the
# tuning measured on that grid, ``estimate_tuning(y, sr, bins_per_octave=36)``.
