"""amplitude_to_db against its definition: 20·log10(max(amin, |S|) / max(amin, |ref|)),
clipped at top_db below the largest value."""

import numpy as np
import pytest

import zentrova


def definition(S, ref, amin, top_db):
    magnitudes = np.abs(np.asarray(S, dtype=np.complex128))
    reference = ref(magnitudes) if callable(ref) else ref
    db = np.array([20 * np.log10(max(amin, m) / max(amin, abs(reference))) for m in magnitudes.ravel()])
    db = db.reshape(magnitudes.shape)
    return db if top_db is None else np.maximum(db, db.max() - top_db)


@pytest.mark.parametrize(
    ("S", "ref", "amin", "top_db"),
    [
        ([1.0, 0.1, 0.01, 0.0], 1.0, 1e-5, None),            # zeros at the floor: -100 dB
        ([1.0, 0.1, 0.01, 0.0], 1.0, 1e-5, 30.0),            # clipped 30 dB below the largest
        ([[2.0, 0.5], [0.0, 4.0]], np.max, 1e-5, 80.0),      # the largest at 0 dB
        ([0.0, 0.0], np.max, 1e-5, 80.0),                    # silence with ref=np.max: all 0 dB, no NaN
        ([3 + 4j, -1j, 0j], 1.0, 1e-5, None),                 # complex: magnitudes 5, 1, 0
        ([3 + 4j, -1j, 0j], np.max, 1e-3, 40.0),
        ([-2.0, 2.0, 1e-9], 0.5, 1e-6, None),                 # negative amplitudes by their size, tiny below amin
        ([1.0, 1e-3], 1e-7, 1e-5, None),                      # a ref below amin counts as amin
        ([5.0, 1.0], lambda m: np.median(m), 1e-5, 0.0),     # any callable; top_db 0 flattens
    ],
)
def test_matches_the_definition(S, ref, amin, top_db):
    got = zentrova.amplitude_to_db(S, ref=ref, amin=amin, top_db=top_db)
    assert got.dtype == np.float64 and got.shape == np.shape(S)
    np.testing.assert_allclose(got, definition(S, ref, amin, top_db), rtol=1e-12, atol=1e-12)


def test_a_cqt_in_db_has_its_peak_at_zero_and_keeps_its_shape():
    y = np.sin(2 * np.pi * 440.0 * np.arange(22050) / 22050)
    C = zentrova.cqt(y, 22050)
    db = zentrova.amplitude_to_db(C, ref=np.max)
    assert db.shape == C.shape and db.max() == 0.0 and db.min() == -80.0
    np.testing.assert_allclose(db, zentrova.amplitude_to_db(np.abs(C), ref=np.max))


@pytest.mark.parametrize(
    ("options", "error", "words"),
    [(dict(amin=0.0), ValueError, "amin"), (dict(amin=np.nan), ValueError, "amin"),
     (dict(top_db=-1.0), ValueError, "top_db"), (dict(top_db=np.inf), ValueError, "top_db"),
     (dict(top_db="80"), TypeError, "top_db")],
)
def test_bad_options_are_refused(options, error, words):
    with pytest.raises(error, match=words):
        zentrova.amplitude_to_db([1.0], **options)
