"""The packages of make dist: the wheel installed by pip into a fresh virtual
environment, far from this source tree, works (its command, the example, a
transform with the same bits as this build's, the files a type checker
reads); the sdist holds every file a build needs.

The test runs make dist, which does nothing when dist/ is up to date with
the sources (as it is after CI's own make dist); it never passes without a
wheel built from the sources as they are.
"""

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import numpy as np
import pytest

import zentrova
from conftest import NOT_INSTALLED, SR, chord

ROOT = Path(__file__).resolve().parents[1]
# One worker builds the packages, the other tests run beside it.
pytestmark = [NOT_INSTALLED, pytest.mark.xdist_group("wheel")]


def git_files(*paths):
    done = subprocess.run(["git", "ls-files", "--", *paths], cwd=ROOT, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        pytest.skip("needs the git checkout of the sources, to know what the packages must hold")
    return done.stdout.split()


@pytest.fixture(scope="module")
def dist():
    if shutil.which("make") is None:
        pytest.skip("needs make, which builds the packages")
    done = subprocess.run(["make", "-s", "dist"], cwd=ROOT, capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    wheels = sorted((ROOT / "dist").glob("zentrova-*.whl"))
    sdists = sorted((ROOT / "dist").glob("zentrova-*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, os.listdir(ROOT / "dist")
    return wheels[0], sdists[0]


@pytest.fixture(scope="module")
def installed(dist, tmp_path_factory):
    """A fresh venv with the wheel installed by pip (its dependencies too), and a folder to run it in."""
    wheel, _ = dist
    home = tmp_path_factory.mktemp("wheel")
    venv = home / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    done = subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", wheel],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    work = home / "work"
    work.mkdir()
    return venv, work


def run_installed(installed, *command):
    venv, work = installed
    # Nothing of this tree or of the development venv on the path: only what pip installed.
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env.update(PATH=f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}", PYTHONWARNINGS="error",
               PYTHONIOENCODING="utf-8")
    return subprocess.run(list(map(str, command)), cwd=work, env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=300, check=False)


def test_the_installed_wheel_runs_its_command_the_example_and_a_transform(installed):
    venv, work = installed
    done = run_installed(installed, venv / "bin" / "zentrova", "--help")
    assert done.returncode == 0 and "zentrova" in done.stdout and "chroma" in done.stdout, done.stderr

    # The example without matplotlib: drawn on the terminal, the picture's extra named.
    done = run_installed(installed, venv / "bin" / "zentrova")
    assert done.returncode == 0, done.stderr
    rows = [line.split("│")[0].strip() for line in done.stdout.splitlines() if "│" in line]
    assert rows[:3] == ["B", "A♯", "A"]
    assert done.stdout.splitlines()[-1].endswith("pip install 'zentrova[plot]'")

    y = chord([57, 60, 64], 1.0)
    np.save(work / "y.npy", y)
    script = ("import sys, numpy as np, zentrova, _zentrova\n"
              "print(zentrova.__file__, _zentrova.__file__, sep='\\n')\n"
              f"np.save('C.npy', zentrova.cqt(np.load('y.npy'), {SR}, n_bins=72, hop_length=256))\n")
    done = run_installed(installed, venv / "bin" / "python", "-c", script)
    assert done.returncode == 0, done.stderr
    for path in done.stdout.split():
        assert Path(path).is_relative_to(venv), f"{path} is not the installed copy"
    # Any build of the engine gives the same bits.
    expected = zentrova.cqt(y, SR, n_bins=72, hop_length=256)
    got = np.load(work / "C.npy")
    assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes()


def test_the_wheel_holds_the_types_and_no_test_module(dist):
    wheel, _ = dist
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"zentrova/py.typed", "_zentrova-stubs/__init__.pyi", "zentrova/display.py"} <= names
    modules = {name for name in names if name.endswith(".so")}
    assert len(modules) == 1 and next(iter(modules)).startswith("_zentrova.cpython-313")
    # Every module of the package's source is in the wheel.
    package = {name.removeprefix("python/") for name in git_files("python") if name.endswith((".py", ".pyi"))}
    assert package <= names, sorted(package - names)


def test_the_sdist_holds_every_file_a_build_needs(dist):
    _, sdist = dist
    with tarfile.open(sdist) as archive:
        top = archive.getnames()[0].split("/")[0]
        names = {name.removeprefix(top + "/") for name in archive.getnames()}
    needed = set(git_files("src", "python", "tools", "CMakeLists.txt", "pyproject.toml", "README.md"))
    assert needed <= names, sorted(needed - names)
