"""The documentation site: Sphinx, numpydoc docstrings, a gallery of examples
run at every build (sphinx-gallery). ``make docs`` builds it into
build/docs/html with every warning an error.

Two pages are written here from the package itself, so that they never
fall behind it: the API reference (every name of ``zentrova.__all__`` and of
``zentrova.display.__all__``, grouped by the module that defines it) and the
table of the transforms' parameters (from the one table in
zentrova._parameters). The build fails if a public name of the package is
left out of its ``__all__``, and so out of the reference.
"""

import inspect
import os
import sys
import types
from pathlib import Path

from sphinx.errors import ConfigError

import zentrova
import zentrova.display
from zentrova import _parameters

HERE = Path(__file__).resolve().parent
GENERATED = HERE / "_generated"

project = "zentrova"
author = "the zentrova developers"
copyright = "the zentrova developers"
release = version = zentrova.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]
templates_path = ["_templates"]
exclude_patterns = ["_build", "examples", "_generated", "auto_examples/*.ipynb", "auto_examples/*.py", "auto_examples/*.zip",
                    "auto_examples/*.md5", "auto_examples/*.codeobj.json"]
default_role = "code"
html_theme = "pydata_sphinx_theme"
html_title = f"zentrova {release}"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2}
html_static_path: list[str] = []

autosummary_generate = True
autodoc_typehints = "none"  # the numpydoc sections give the types, in words
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Every documented object has a docstring.  (Parameters shared with another
# function are described once, "as for cqt": no check that each is listed.)
numpydoc_validation_checks = {"GL08"}
# A Mapping's mixin methods (get, items, keys, values) come from the standard library's frozen
# collections.abc, whose source the validation cannot read.
numpydoc_validation_exclude = {r"\.__init__$", r"\.__new__$", r"\.Features\.(get|items|keys|values)$"}
numpydoc_xref_param_type = False

# The examples draw with matplotlib; each one is run at every build and
# must finish without an error or a warning.
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "remove_config_comments": True,
    "download_all_examples": False,
    "min_reported_time": 60,
    "show_memory": False,
    "reference_url": {},
    "matplotlib_animations": False,
}

# The reference's sections: the module a name is defined in, and its title.
# A name from any other module is listed under "More", so that a new public
# name is documented before anyone files it here.
SECTIONS = {
    "zentrova._transform": "Transforms",
    "zentrova._tuning": "Transforms",
    "zentrova._inverse": "Back to audio",
    "zentrova._stream": "Streams",
    "zentrova._decibels": "Pictures",
    "zentrova.display": "Pictures",
    "zentrova._audio": "Audio files",
    "zentrova._example": "Audio files",
    "zentrova._corpus.extract": "Corpora",
    "zentrova._corpus.output_folder": "Corpora",
    "zentrova._corpus.runners": "Corpora",
    "zentrova._corpus.reading": "Stored features",
    "zentrova._corpus.shards": "Stored features",
    "zentrova._cache": "The cache of filter banks",
    "zentrova._extras": "Optional packages",
}
ORDER = ["Transforms", "Back to audio", "Pictures", "Streams", "Audio files", "Corpora", "Stored features", "More",
         "The cache of filter banks", "Optional packages", "Constants"]


def public_names(module: types.ModuleType, defined_here_only: bool) -> set[str]:
    """Names a user of the module sees as its own: not private, not modules (and, where asked, defined in it)."""
    names = set()
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType):
            continue
        if defined_here_only and getattr(value, "__module__", None) != module.__name__:
            continue
        names.add(name)
    return names


def documented_names() -> list[tuple[str, str]]:
    """(qualified name, section) of every public name, refusing names left out of an ``__all__``."""
    missing = []
    listed = []
    for module, defined_here_only in ((zentrova, False), (zentrova.display, True)):
        exported = set(module.__all__)
        missing += [f"{module.__name__}.{name}" for name in sorted(public_names(module, defined_here_only) - exported)]
        for name in module.__all__:
            value = getattr(module, name)
            home = getattr(value, "__module__", None) if inspect.isclass(value) or callable(value) else None
            section = "Constants" if home is None else SECTIONS.get(home, "More")
            listed.append((f"{module.__name__}.{name}", section))
    if missing:
        raise ConfigError(f"public names missing from __all__, and so from the API reference: {', '.join(missing)}")
    return listed


def write_if_changed(path: Path, text: str) -> None:
    """Write a generated page, keeping its time when unchanged so that Sphinx does not read it again."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def api_page() -> str:
    by_section: dict[str, list[str]] = {}
    for name, section in documented_names():
        by_section.setdefault(section, []).append(name)
    lines = [".. This page is written by conf.py from the package's __all__: edit there, not here.", "",
             "API reference", "=============", "",
             "Every public name of :mod:`zentrova` and of :mod:`zentrova.display`, from its docstring.", "",
             ".. module:: zentrova", "", ".. module:: zentrova.display", "",
             ".. currentmodule:: zentrova", ""]
    for section in sorted(by_section, key=lambda s: ORDER.index(s) if s in ORDER else len(ORDER)):
        names = by_section[section]
        lines += [section, "-" * len(section), "", ".. autosummary::", "   :toctree: generated", ""]
        lines += [f"   ~{name.removeprefix('zentrova.')}" for name in names]
        lines.append("")
    return "\n".join(lines)


def parameter_page() -> str:
    """One row per parameter of the transforms: meaning, range, command-line option and each transform's default."""
    transforms = list(_parameters.TRANSFORMS.values())
    parameters: dict[str, _parameters.Parameter] = {}
    for transform in transforms:
        for parameter in transform.parameters:
            parameters.setdefault(parameter.name, parameter)

    def default(transform: _parameters.Transform, name: str) -> str:
        value = transform.defaults().get(name, "")
        if name not in transform.defaults():
            return ""
        return "None" if value is None else ", ".join(f"{v:g}" for v in value) if isinstance(value, tuple) else f"{value}"

    def allowed(parameter: _parameters.Parameter) -> str:
        text = parameter.allowed or f"an integer of at least {parameter.lowest}"
        return f"{text}; None: {parameter.none_means}" if parameter.none_means else text

    header = ["parameter", "meaning", "values", "option", *[f"``{t.function}``" for t in transforms]]
    rows = [[f"``{p.name}``", p.help, allowed(p), f"``--{p.name.replace('_', '-')}``",
             *[default(t, p.name) for t in transforms]] for p in parameters.values()]
    lines = [".. This table is written by conf.py from zentrova._parameters.", "", ".. list-table::",
             "   :header-rows: 1", "   :stub-columns: 1", ""]
    for row in [header, *rows]:
        lines.append(f"   * - {row[0]}")
        lines += [f"     - {cell}" for cell in row[1:]]
    return "\n".join(lines) + "\n"


write_if_changed(HERE / "api.rst", api_page())
write_if_changed(GENERATED / "parameters.rst", parameter_page())

# The examples find the package as installed; nothing else is put on the path.
os.environ.setdefault("MPLBACKEND", "Agg")
sys.dont_write_bytecode = True
