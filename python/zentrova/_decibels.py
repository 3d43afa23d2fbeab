"""Amplitudes in decibels: the scale of every picture of a transform (NumPy alone)."""

import math
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zentrova._parameters import positive_finite, real


def amplitude_to_db(
    S: ArrayLike,
    *,
    ref: float | Callable[[NDArray[np.float64]], Any] = 1.0,
    amin: float = 1e-5,
    top_db: float | None = 80.0,
) -> NDArray[np.float64]:
    """Amplitudes (e.g. CQT magnitudes) in decibels relative to ``ref``.

    ``20 * log10(max(amin, |S|) / max(amin, |ref|))``, then every value
    below the largest minus ``top_db`` raised to it.

    Parameters
    ----------
    S : array_like of real or complex numbers
        Amplitudes, any shape; of complex values (:func:`cqt`) the magnitude
        is taken.
    ref : float or callable, default 1.0
        The amplitude that is 0 dB, or a function of the magnitudes giving
        it: ``ref=np.max`` puts the largest at 0 dB. Like the magnitudes, it
        is taken no lower than ``amin``.
    amin : float, default 1e-5
        The smallest amplitude (finite, above 0): silence is
        ``20 * log10(amin / ref)`` dB, never minus infinity.
    top_db : float or None, default 80.0
        The range kept below the largest value, in dB (finite, at least 0);
        None keeps every value.

    Returns
    -------
    numpy.ndarray of float64
        The decibels, the shape of ``S``.

    Raises
    ------
    ValueError
        ``amin`` not a finite number above 0, ``top_db`` below 0 or not
        finite.
    TypeError
        ``amin`` or ``top_db`` not a real number.

    Examples
    --------
    >>> import numpy as np, zentrova
    >>> zentrova.amplitude_to_db([1.0, 0.1, 0.0], top_db=None)
    array([   0.,  -20., -100.])
    >>> zentrova.amplitude_to_db([2.0, 0.2, 0.0], ref=np.max, top_db=40.0)
    array([  0., -20., -40.])
    """
    floor = positive_finite("amin", amin, "amplitude")
    if top_db is not None:
        top_db = real("top_db", top_db)
        if not (math.isfinite(top_db) and top_db >= 0.0):
            raise ValueError(f"top_db must be None or a finite number of dB from 0, got {top_db!r}")
    magnitudes = np.abs(np.asarray(S)).astype(np.float64)
    reference = np.abs(ref(magnitudes) if callable(ref) else ref)
    decibels: NDArray[np.float64] = 20.0 * np.log10(np.maximum(floor, magnitudes))
    decibels -= 20.0 * np.log10(np.maximum(floor, reference))
    if top_db is not None and decibels.size:
        decibels = np.maximum(decibels, decibels.max() - top_db)
    return decibels
