"""What several test files share: the usual sample rate and C1, tone and chord
generators, running the command line in a subprocess, the corpora of the
batch extraction tests, the code blocks of the documentation's pages, the conditions under which tests are skipped
(sanitizer runs, a build without the test-only modules), and the fixture
that runs a test on every vector path.

Test files import the constants and helpers from here (``from conftest import
...``); the ``zt`` fixture hands the test-only module to single tests.
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from types import ModuleType

import numpy as np
import pytest

import reference_cqt as ref
import vector_paths
from child_process import build_preload_library

SR = 22050
C1 = ref.DEFAULT_FMIN

# make sanitize sets ZENTROVA_SANITIZER and imports the package from the source
# tree with the sanitizer runtime preloaded into every process.
UNDER_SANITIZER = bool(os.environ.get("ZENTROVA_SANITIZER"))


def skip_under_sanitizer(reason: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(UNDER_SANITIZER, reason=reason)


# Sanitizer runs have no installed distribution: no metadata, console script or stubs.
NOT_INSTALLED = skip_under_sanitizer("the package is not installed in sanitizer runs")

_NOT_BUILT = "built only with -DZENTROVA_TESTING=ON, as make test and make sanitize build it"


def import_testing_module(name: str = "_zentrova_testing") -> ModuleType:
    """A test-only module, for a test file about the engine's internals; the whole file is skipped without it."""
    return pytest.importorskip(name, reason=f"{name} is {_NOT_BUILT}")


@pytest.fixture(scope="session")
def zt() -> ModuleType:
    """_zentrova_testing, for single tests in a file that mostly needs only _zentrova."""
    return import_testing_module()


def preload_library(source, tmp_path_factory, name):
    """C source built into a library for LD_PRELOAD in a folder of its own; the test is skipped without a C
    compiler or off Linux."""
    library = build_preload_library(source, tmp_path_factory.mktemp(name))
    if library is None:
        pytest.skip("needs a C compiler and glibc to preload a library")
    return library


def assert_same_bits(got, expected):
    """Equal dtypes, shapes and every bit (NaNs and signed zeros included)."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()


DOCS = Path(__file__).resolve().parents[1] / "docs"


def engine_stand_in(monkeypatch, name, stand_in):
    """The package's calls of the compiled function ``name`` go to ``stand_in(y, *arguments, **keywords)``, the
    arguments those the package binds to it; parameter sets the package has seen are checked and bound afresh."""
    import _zentrova
    from zentrova import _transform

    monkeypatch.setattr(_transform, "_PREPARED", {})
    monkeypatch.setattr(_zentrova, f"bind_{name}",
                        lambda *arguments, **keywords: lambda y: stand_in(y, *arguments, **keywords))


def python_blocks(page):
    """The Python code blocks of a page of the documentation's sources (an .rst file below docs/), in order."""
    text = (DOCS / page).read_text(encoding="utf-8")
    return [textwrap.dedent(block) for block in re.findall(r"\.\. code-block:: python\n\n((?:   .*\n|\n)+)", text)]


def note_hz(note):
    """The frequency of a note number in Hz, 69 being A4 = 440 Hz."""
    return 440.0 * 2.0 ** ((note - 69) / 12)


def tone(freq, seconds, sr=SR, harmonics=1):
    """A unit sine of freq Hz with harmonics 2, 3, … at 1/2, 1/3, … of its amplitude (float64)."""
    t = np.arange(int(seconds * sr)) / sr
    return sum(np.sin(2 * np.pi * h * freq * t) / h for h in range(1, harmonics + 1))


def chord(notes, seconds=2.0, sr=SR, harmonics=4):
    """Note numbers sounding together, each with a few harmonics, averaged (float32)."""
    return (sum(tone(note_hz(note), seconds, sr, harmonics) for note in notes) / len(notes)).astype(np.float32)


# The longest tests, after the threads group: collected first, so that
# parallel workers start them at once instead of waiting on them at the end.
LONGEST_FIRST = ("test_typing.py",)


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("threads") and item.get_closest_marker("serial"):
            raise pytest.UsageError(f"{item.nodeid} is marked both threads and serial: make sanitize-thread runs "
                                    "the tests marked threads in one pass, with no serial one after it")
        if item.get_closest_marker("threads"):
            # On parallel workers (make test), one worker runs these one after another, never two
            # at once: each starts a thread per core (or many more) of its own.
            item.add_marker(pytest.mark.xdist_group("threads"))
    # The threads group runs on one worker, a few minutes under the sanitizers: started first, it runs
    # beside all the rest instead of after it.  Stable: the rest keep their order.
    items.sort(key=lambda item: (item.get_closest_marker("threads") is None, item.path.name not in LONGEST_FIRST))


@pytest.fixture(params=vector_paths.path_params())
def vector_path(request, monkeypatch):
    """Runs the test on each vector path in turn, forced through ZENTROVA_SIMD."""
    monkeypatch.setenv("ZENTROVA_SIMD", request.param)
    return request.param


def run_cli(*args, cwd, encoding="utf-8", command=(sys.executable, "-m", "zentrova"), pythonpath=(), timeout=120,
            environment=None):
    """The zentrova command in a subprocess, its output captured as text, with
    `environment`'s variables set beside this process's."""
    # Warnings are errors here too: a missing glyph or a deprecated call in the
    # picture code must not pass unnoticed in a subprocess.
    env = dict(os.environ, PYTHONWARNINGS="error", PYTHONIOENCODING=encoding, **(environment or {}))
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join([*map(str, pythonpath), *filter(None, [env.get("PYTHONPATH")])])
    return subprocess.run(
        [*command, *map(str, args)],
        cwd=cwd, env=env, capture_output=True, text=True, encoding=encoding, timeout=timeout, check=False,
    )


def without_file_access_override():
    """The prefix of a command that runs it bound by files' modes: root reads and writes whatever they say,
    unless setpriv takes that power away (the test is skipped where it cannot)."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root reads and writes every file, and setpriv is not there to take that away")
    capabilities = "-dac_override,-dac_read_search"
    return [setpriv, f"--inh-caps={capabilities}", f"--bounding-set={capabilities}"]


def _corpus(tmp_path_factory, name, write):
    pytest.importorskip("soundfile")
    root = tmp_path_factory.mktemp(name) / "corpus"
    write(root)
    return root


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A small corpus of audio files in nested folders, broken ones among them (batch_corpus.GOOD and BROKEN)."""
    import batch_corpus

    return _corpus(tmp_path_factory, "batch", batch_corpus.write_corpus)


@pytest.fixture(scope="module")
def slow_corpus(tmp_path_factory):
    """Files that take a noticeable time each with batch_corpus.SLOW, so that a run can be stopped mid-way."""
    import batch_corpus

    return _corpus(tmp_path_factory, "slow", batch_corpus.write_slow_corpus)


@contextlib.contextmanager
def environment_watched():
    """Watches os.environ from another thread while the block runs; yields the list of the changes it saw,
    (variable, before, after), complete when the block ends (empty when the block changed nothing)."""
    before = dict(os.environ)
    changes = []
    done = threading.Event()

    def differences():
        try:
            now = dict(os.environ)
        except RuntimeError:  # changed while being copied
            return [("?", None, None)]
        return [(name, before.get(name), now.get(name)) for name in before.keys() | now.keys()
                if before.get(name) != now.get(name)]

    def watch():
        while not done.is_set() and not changes:
            changes.extend(differences())
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch, name="environment-watcher")
    watcher.start()
    try:
        yield changes
    finally:
        done.set()
        watcher.join()
        if not changes:
            changes.extend(differences())
