"""
Back to audio: removing a note
==============================

:func:`zentrova.icqt` turns constant-Q coefficients back into a signal: the
signal whose transform is nearest to them. Here a mask removes the E from a
C major chord in the constant-Q domain, and the inverse gives the chord
without it, as the chromagram of the result shows. With a hop of 64 samples
every bin is sampled densely enough for the inverse to be essentially exact.
"""

import matplotlib.pyplot as plt
import numpy as np

import zentrova
import zentrova.display

sr, hop, bins_per_octave = 22050, 64, 24
t = np.arange(2 * sr) / sr
notes = {"C4": 60, "E4": 64, "G4": 67}
y = sum(np.sin(2 * np.pi * 440.0 * 2.0 ** ((n - 69) / 12) * t) for n in notes.values()).astype(np.float32) / 3

C = zentrova.cqt(y, sr, hop_length=hop, n_bins=8 * bins_per_octave, bins_per_octave=bins_per_octave)
x = zentrova.icqt(C, sr, hop_length=hop, bins_per_octave=bins_per_octave, length=y.size)
print(f"round trip: {10 * np.log10(np.sum(y**2) / np.sum((y - x) ** 2)):.1f} dB SNR")

# %%
# A mask of the bins within a semitone of E4 (bins are counted from C1,
# two per semitone here), applied to the coefficients, then inverted.
frequencies = zentrova.cqt_frequencies(C.shape[0], bins_per_octave)
e4 = 440.0 * 2.0 ** ((64 - 69) / 12)
mask = np.abs(np.log2(frequencies / e4)) * 12 > 1.0
without_e = zentrova.icqt(C * mask[:, None], sr, hop_length=hop, bins_per_octave=bins_per_octave,
                          length=y.size)

fig, axes = plt.subplots(2, 2, figsize=(10, 6), layout="constrained", sharex=True)
for column, (title, signal) in enumerate([("C major", y), ("C major with E masked out", without_e)]):
    M = zentrova.cqt_magnitude(signal, sr, hop_length=hop, n_bins=3 * bins_per_octave,
                               fmin=frequencies[3 * bins_per_octave], bins_per_octave=bins_per_octave)
    zentrova.display.specshow(zentrova.amplitude_to_db(M, ref=np.max), sr=sr, hop_length=hop, x_axis="time",
                              y_axis="cqt_note", fmin=frequencies[3 * bins_per_octave],
                              bins_per_octave=bins_per_octave, ax=axes[0, column])
    axes[0, column].set_title(title)
    K = zentrova.chroma(signal, sr, hop_length=hop)
    zentrova.display.specshow(K, sr=sr, hop_length=hop, x_axis="time", y_axis="chroma", ax=axes[1, column])
    axes[1, column].label_outer()
