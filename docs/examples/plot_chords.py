"""
Chords of the built-in example
==============================

The command line's example, four chords of one second each (C, A minor, F
and G with a bass note), as a chromagram: each frame's pitch classes, the
strongest at 1. The three notes of each chord light up.
"""

import matplotlib.pyplot as plt

import zentrova
import zentrova.display

y, sr = zentrova.example_signal()
K = zentrova.chroma(y, sr)

fig, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
mesh = zentrova.display.specshow(K, sr=sr, x_axis="time", y_axis="chroma", ax=ax)
fig.colorbar(mesh, ax=ax, label="energy (largest of the frame = 1)")
chords = ax.secondary_xaxis("top")  # the chord of each second, above it
chords.set_xticks([0.5, 1.5, 2.5, 3.5], ["C", "Am", "F", "G"])
chords.tick_params(length=0)

# %%
# The three strongest pitch classes of each second, away from the chord
# changes, found through the frames' times:
names = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]
t = zentrova.frame_times(K.shape[1], sr, hop_length=512)
for second in range(4):
    frames = (t >= second + 0.1) & (t < second + 0.9)
    strongest = K[:, frames].mean(axis=1).argsort()[::-1][:3]
    print(f"{second}-{second + 1} s:", sorted(names[c] for c in strongest))
