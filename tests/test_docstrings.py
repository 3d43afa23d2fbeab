"""The examples in the package's docstrings run and print what they show.

The documentation site shows these docstrings; its gallery runs scripts of
its own (docs/examples), so each example line is run in one place: here."""

import doctest
import importlib
import pkgutil

import numpy as np
import pytest

import zentrova
from conftest import NOT_INSTALLED

pytestmark = NOT_INSTALLED

MODULES = sorted(info.name for info in pkgutil.walk_packages(zentrova.__path__, "zentrova."))


@pytest.mark.parametrize("name", MODULES)
def test_examples_run_as_written(name):
    if name == "zentrova.display":
        pytest.importorskip("matplotlib")
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    # Printed as NumPy 2 prints, whatever an earlier test set.
    with np.printoptions(legacy=False):
        for test in finder.find(module, name, globs={}):
            runner.run(test)
    if name == "zentrova.display":
        import matplotlib.pyplot as plt

        plt.close("all")
    assert runner.failures == 0, f"{runner.failures} of {runner.tries} examples in {name} differ (output above)"
