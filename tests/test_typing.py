"""Types: mypy --strict on a user's script calling the package and the
compiled module as installed, and on the package's own source."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import NOT_INSTALLED

# Both runs on one pytest worker, so that the second finds the cache of the first.
pytestmark = [NOT_INSTALLED, pytest.mark.xdist_group("mypy")]

ROOT = Path(__file__).resolve().parents[1]

# Every result's type is checked exactly (an Any would fail assert_type), and
# every mistake must be reported with the code its ignore names: under
# --strict an ignore that silences nothing is an error itself.
USER_SCRIPT = """
    from typing import assert_type

    import numpy as np
    from numpy.typing import NDArray

    import _zentrova
    import zentrova

    y, sr = zentrova.load_audio("song.flac")
    assert_type(y, NDArray[np.float32])
    assert_type(sr, int)
    assert_type(zentrova.cqt(y, sr, hop_length=256, fmin=55.0, n_bins=48, bins_per_octave=12), NDArray[np.complex64])
    assert_type(zentrova.cqt_magnitude([0.0, 0.5], 22050.0), NDArray[np.float32])
    assert_type(zentrova.chroma(y, sr, hop_length=512, bins_per_octave=36, n_octaves=7, n_chroma=12, fmin=None),
                NDArray[np.float32])
    assert_type(zentrova.cqt_frequencies(84, 12), NDArray[np.float64])
    assert_type(zentrova.frame_times(10, sr, hop_length=512), NDArray[np.float64])
    assert_type(_zentrova.cqt_complex(y, sr, 512, 0.0, 84, 12), NDArray[np.complex64])
    assert_type(_zentrova.cqt_magnitude(y.tolist(), 22050.0, 512, 0.0, 84, 12), NDArray[np.float32])
    assert_type(_zentrova.chroma_cqt(y=y, sr=sr, hop=512, bins_per_octave=36, n_octaves=7, n_chroma=12, fmin=0.0),
                NDArray[np.float32])

    assert_type(zentrova.CqtStream(sr).push(y), NDArray[np.float32])
    assert_type(zentrova.CqtStream(sr, hop_length=256, output="complex").finish(), NDArray[np.complex64])
    assert_type(zentrova.ChromaStream(sr, n_chroma=24).push([0.0, 1.0]), NDArray[np.float32])
    assert_type(zentrova.ChromaStream(sr).latency, int)
    assert_type(_zentrova.ChromaStream(sr, 512, 36, 7, 12, 0.0).push(y), NDArray[np.float32])
    assert_type(_zentrova.CqtStream(sr, 512, 0.0, 84, 12, "complex").frames_returned, int)
    assert_type(_zentrova.cqt_complex(y, sr, 512, 0.0, 1, 12, tuning=0.3, filter_scale=2.0, gamma=None),
                NDArray[np.complex64])
    assert_type(_zentrova.ChromaStream(sr, 512, 36, 7, 12, 0.0, tuning=-0.2, gamma=5.0).push(y), NDArray[np.float32])
    assert_type(_zentrova.chroma_cqt(y, sr, 512, 36, 7, 12, 0.0, normalize=False, gamma=None), NDArray[np.float32])

    zentrova.cqt(y, sr, hop=512)  # type: ignore[call-arg]
    zentrova.CqtStream(sr, output="phase")  # type: ignore[call-overload]
    zentrova.ChromaStream(sr, 512)  # type: ignore[call-arg]
    zentrova.chroma(y, sr, 512)  # type: ignore[call-arg]
    _zentrova.cqt_complex(y, sr, 512.0, 0.0, 84, 12)  # type: ignore[arg-type]
    assert_type(_zentrova.hcqt(y, sr, 512, 0.0, 72, 12, (0.5, 1, 2), "magnitude", tuning=0.1),
                NDArray[np.complex64] | NDArray[np.float32])
    assert_type(_zentrova.HcqtStream(sr, 512, 0.0, 72, 12, [1.0, 1.5], "complex", threads=1).push(y),
                NDArray[np.complex64] | NDArray[np.float32])
    _zentrova.hcqt(y, sr, 512, 0.0, 72, 12, 2.0, "magnitude")  # type: ignore[arg-type]
    _zentrova.chroma_cqt(y, sr, 512, 36, 7, 12)  # type: ignore[call-arg]
    _zentrova.cqt_magnitude(y, sr, 512, None, 84, 12)  # type: ignore[arg-type]
    _zentrova.cqt_magnitude(y, sr, 512, 0.0, 84, 12, 0.3)  # type: ignore[call-arg]
    _zentrova.CqtStream(sr, 512, 0.0, 84, 12, "complex", gamma="wide")  # type: ignore[arg-type]
    """


def mypy(*arguments, cwd, cache):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *map(str, arguments)],
                          cwd=cwd, capture_output=True, text=True, timeout=600, check=False)


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    # One cache for both runs: NumPy's stubs are read once.
    return tmp_path_factory.mktemp("mypy_cache")


def test_a_user_script_passes_strict_checking_against_the_installed_types(tmp_path, cache):
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent(USER_SCRIPT))
    done = mypy(script, cwd=tmp_path, cache=cache)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_package_passes_strict_checking(cache):
    done = mypy(ROOT / "python" / "zentrova", cwd=ROOT, cache=cache)
    assert done.returncode == 0, done.stdout + done.stderr
