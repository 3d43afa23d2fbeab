"""Names of pitch classes and notes for axes, headers and the terminal."""

import math

PITCH_CLASS_NAMES = ("C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B")
_ASCII = str.maketrans(
    {"♯": "#", "¢": "c", "█": "#", "·": ".", "│": "|", "─": "-", "└": "+", "≥": ">=", "×": "x", "…": "..."}
)


def _with_cents(name: str, cents: int) -> str:
    return name if cents == 0 else f"{name}{cents:+d}¢"


def pitch_class_label(c: int, n_chroma: int) -> str:
    """Class c of n_chroma: C, C♯, … for 12 classes, finer ones in cents above the semitone below."""
    semitones = 12 * c / n_chroma
    below = math.floor(semitones + 1e-9)
    cents = round((semitones - below) * 100)
    return _with_cents(PITCH_CLASS_NAMES[below % 12], cents)


def pitch_class_labels(n_chroma: int) -> list[str]:
    """Labels of the rows of a chromagram of n_chroma classes."""
    return [pitch_class_label(c, n_chroma) for c in range(n_chroma)]


def note_number(freq: float) -> float:
    """The note number of a frequency in Hz, 69 being A4 = 440 Hz."""
    return 69.0 + 12.0 * math.log2(freq / 440.0)


def note_name(freq: float) -> str:
    """The nearest note with its octave (C4 is middle C), with the deviation in cents if any."""
    number = note_number(freq)
    nearest = round(number)
    cents = round((number - nearest) * 100)
    return _with_cents(f"{PITCH_CLASS_NAMES[nearest % 12]}{nearest // 12 - 1}", cents)


def to_ascii(text: str) -> str:
    """The same text with the few non-ASCII symbols used here spelt in ASCII."""
    return text.translate(_ASCII)
