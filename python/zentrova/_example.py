"""The built-in example: a short chord progression, synthesised."""

import numpy as np
from numpy.typing import NDArray

EXAMPLE_SR = 22050
EXAMPLE_NAME = "example: C, Am, F, G"

# Note numbers (60 = C4), root position or close voicings around middle C,
# with the root doubled an octave below as a bass.
_PROGRESSION = (
    ("C", (48, 60, 64, 67)),
    ("Am", (45, 57, 60, 64)),
    ("F", (41, 53, 57, 60)),
    ("G", (43, 55, 59, 62)),
)
_CHORD_SECONDS = 1.0
_HARMONIC_AMPLITUDES = (1.0, 0.5, 0.33, 0.25)
# Short fades keep the chord changes free of clicks, which would smear every class.
_FADE_SECONDS = 0.01


def _tone(note: int, t: NDArray[np.float64]) -> NDArray[np.float64]:
    f0 = 440.0 * 2.0 ** ((note - 69) / 12)
    return sum(
        (a * np.sin(2 * np.pi * k * f0 * t) for k, a in enumerate(_HARMONIC_AMPLITUDES, start=1)),
        start=np.zeros_like(t),
    )


def _envelope(n: int, sr: int) -> NDArray[np.float64]:
    fade = np.minimum(1.0, np.arange(n) / (_FADE_SECONDS * sr))
    return fade * fade[::-1]


def example_signal() -> tuple[NDArray[np.float32], int]:
    """The built-in example: the chords C, Am, F and G, one second each, as the command line analyses it.

    Each chord is three notes around middle C with the root an octave below
    as a bass, every note with three harmonics above it, faded in and out
    over 10 ms.

    Returns
    -------
    y : numpy.ndarray of float32, shape (88200,)
        The signal, its largest magnitude 0.5.
    sr : int
        Its sample rate, 22050 Hz.

    Examples
    --------
    >>> import zentrova
    >>> y, sr = zentrova.example_signal()
    >>> y.shape, sr
    ((88200,), 22050)
    """
    n = round(_CHORD_SECONDS * EXAMPLE_SR)
    t = np.arange(n) / EXAMPLE_SR
    chords = [sum((_tone(note, t) for note in notes), start=np.zeros(n)) * _envelope(n, EXAMPLE_SR)
              for _, notes in _PROGRESSION]
    signal = np.concatenate(chords)
    return (0.5 * signal / np.abs(signal).max()).astype(np.float32), EXAMPLE_SR
