"""ZENTROVA_SIMD: the vector path a call takes, read anew on every call, and refused when it names none."""

import numpy as np
import pytest

import _zentrova
from conftest import import_testing_module
from vector_paths import AVAILABLE, BUILT

zt = import_testing_module()

OTHER_ARCHITECTURES = sorted({"avx2", "sse2", "neon"} - set(BUILT))


def test_the_fastest_available_path_is_the_default(monkeypatch):
    assert AVAILABLE[-1] == "scalar" and set(AVAILABLE) <= set(BUILT)
    monkeypatch.delenv("ZENTROVA_SIMD", raising=False)
    assert zt.selected_vector_path() == AVAILABLE[0]
    monkeypatch.setenv("ZENTROVA_SIMD", "")
    assert zt.selected_vector_path() == AVAILABLE[0]


def test_each_path_is_taken_in_any_case_and_read_on_every_call(monkeypatch):
    for path in AVAILABLE + AVAILABLE[::-1]:
        monkeypatch.setenv("ZENTROVA_SIMD", path.upper() if path == "sse2" else path)
        assert zt.selected_vector_path() == path
        # The frame stage groups as many frames as the path's vectors have lanes.
        assert zt.selected_frame_lanes() == (8 if path == "avx2" else 4)


@pytest.mark.parametrize("setting", ["avx512", "sse", "fast", " avx2", "scalar,sse2", "1"])
def test_an_unknown_name_is_refused_naming_the_paths(monkeypatch, setting):
    monkeypatch.setenv("ZENTROVA_SIMD", setting)
    y = np.zeros(1000, np.float32)
    calls = [lambda: _zentrova.cqt_magnitude(y, 22050, 512, 0.0, 84, 12),
             lambda: _zentrova.cqt_complex(y, 22050, 512, 0.0, 84, 12),
             lambda: _zentrova.chroma_cqt(y, 22050, 512, 36, 7, 12, 0.0),
             lambda: zt.fft_forward(np.zeros(64, np.float32), 0),
             lambda: zt.decimate_by_two(y)]
    for call in calls:
        with pytest.raises(ValueError, match="ZENTROVA_SIMD") as refused:
            call()
        message = str(refused.value)
        assert setting in message and all(path in message for path in AVAILABLE)


@pytest.mark.parametrize("path", OTHER_ARCHITECTURES + [p for p in BUILT if p not in AVAILABLE])
def test_a_path_this_machine_lacks_is_refused(monkeypatch, path):
    monkeypatch.setenv("ZENTROVA_SIMD", path)
    with pytest.raises(ValueError, match=f"ZENTROVA_SIMD={path} asks for a vector path this processor or build"):
        _zentrova.cqt_magnitude(np.zeros(100, np.float32), 22050, 512, 0.0, 84, 12)
