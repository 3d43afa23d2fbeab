# Everything from nothing: find CPython 3.13, make .venv, install what is
# needed, build the extension (with the test-only module) and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTHON ?= $(shell sh tools/find-python3.13)
BUILD_DIR := build/dev
# What a build is made from: the files git knows (tracked, or new and not
# ignored), so that __pycache__ and editor files never force a rebuild; a
# copy outside git lists them with find.  $(wildcard) drops deleted files.
SOURCES := $(wildcard $(shell git ls-files --cached --others --exclude-standard src python 2>/dev/null \
  || find src python -type f ! -path '*/__pycache__/*') CMakeLists.txt pyproject.toml)
PYTEST_ARGS ?=
, := ,

# Every build uses all cores, and a compiler cache where there is one: the
# venv's (the requirements install it where the platform has a wheel) or
# one on PATH; CCACHE= builds without.  Read when a recipe runs, once the
# venv exists.  Paths below this folder are cached as relative ones, so that
# a clone in another folder (CI's) finds what this one compiled.
NPROC := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(NPROC)
CCACHE ?= $(firstword $(abspath $(wildcard $(VENV)/bin/ccache)) $(shell command -v ccache 2>/dev/null))
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
LAUNCHER = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

# The suite runs on WORKERS pytest processes (pytest-xdist; WORKERS=0 runs it
# in this process; tests of one xdist_group share a worker, and so a
# module-scoped fixture), all but the tests marked serial, which measure
# time, memory or the latency of Ctrl-C and so run afterwards with nothing
# beside them.  Exit status 5 is pytest's "no test selected" (PYTEST_ARGS may leave
# one of the two passes empty).
WORKERS ?= auto
pytest = { $(1) -m pytest $(2) -n $(WORKERS) --dist loadgroup -m "not serial$(if $(3), and $(3))" $(PYTEST_ARGS) || [ $$? = 5 ]; } \
  && { $(1) -m pytest $(2) -m "serial$(if $(3), and $(3))" $(PYTEST_ARGS) || [ $$? = 5 ]; }

# The store benchmark's corpus is 10 000 inputs of 1 000 frames by default;
# STORE_BENCH_ARGS="--inputs 300" runs a size that fits a small machine.
STORE_BENCH_ARGS ?=

.PHONY: all build test demo bench docs dist clean sanitize sanitize-address sanitize-thread
all: build

$(VENV)/.ready: requirements-dev.txt
	@if [ -z "$(PYTHON)" ]; then \
	  echo "CPython 3.13 is required: install it (e.g. 'pyenv install 3.13') or run 'make PYTHON=/path/to/python3.13'" >&2; \
	  exit 1; \
	fi
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	@touch $@

# Editable install with a persistent build directory: a second run rebuilds
# only what changed.
$(BUILD_DIR)/.installed: $(VENV)/.ready $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.ZENTROVA_TESTING=ON \
	  $(if $(CCACHE),-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)) -e .
	@touch $@

build: $(BUILD_DIR)/.installed

test: build
	$(call pytest,$(PY))

demo: build
	$(PY) -m zentrova

# The documentation site, every warning an error; the gallery's examples
# run as it is built.  Its two generated pages are written by docs/conf.py.
DOCS_OUT := build/docs
docs: build
	$(PY) -m sphinx -W --keep-going -q -b html -d $(DOCS_OUT)/doctrees docs $(DOCS_OUT)/html
	@echo "the site is in $(DOCS_OUT)/html/index.html"

# An sdist and a wheel in dist/, by the standard front end: what pip would
# build for `pip install .`, without the test-only module.  Built from this
# tree with the venv's build requirements (no isolated copy to fetch) in a
# persistent build directory of its own, through the compiler cache, so that
# a second make dist, or one in a clone that shares the cache, compiles only
# what changed.  The wheel's test (tests/test_wheel.py) runs make dist, which
# does nothing when dist/ is up to date, as it is after CI's own step.
DIST_STAMP := dist/.built
dist: $(DIST_STAMP)

$(DIST_STAMP): $(VENV)/.ready $(SOURCES) README.md
	rm -rf dist
	$(PY) -m build --no-isolation --sdist --wheel --outdir dist -Cbuild-dir=build/wheel \
	  $(if $(CCACHE),-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
	@touch $@

$(VENV)/.bench-ready: $(VENV)/.ready bench/requirements.txt
	$(PY) -m pip install --quiet -r bench/requirements.txt
	@touch $@

bench: build $(VENV)/.bench-ready
	bash bench/fft_bench.sh
	$(PY) bench/run.py
	$(PY) bench/batch.py
	$(PY) bench/stream_bench.py
	$(PY) bench/hcqt_bench.py
	$(PY) bench/pool_bench.py
	$(PY) bench/store_bench.py $(STORE_BENCH_ARGS)
	$(PY) bench/inverse_bench.py

# Sanitizer builds: plain CMake builds of the two modules (nothing else) into
# build/<name>, run by a venv of their own so that the instrumented modules on
# PYTHONPATH are the ones imported.  That venv sees the main venv's packages
# through a path line in a .pth file: unlike the import lines of the main
# venv's own .pth files, which stay unread, it cannot bring in the editable
# install of zentrova, and nothing is downloaded or installed twice.  The
# sanitizer runtime must be loaded before the interpreter's own libraries.
SAN_VENV := .venv-sanitize
SAN_PY := $(SAN_VENV)/bin/python
# The C++ runtime too: the interpreter does not link it, and the sanitizer
# can only intercept exceptions when it is there from the start.
CXX_RUNTIME = $(shell $(CXX) -print-file-name=libstdc++.so)
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(CXX_RUNTIME)
TSAN_RUNTIME = $(shell $(CXX) -print-file-name=libtsan.so) $(CXX_RUNTIME)
CXX ?= g++
site_packages = $$($(1) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')

$(SAN_VENV)/.ready: $(VENV)/.ready
	@test -x $(SAN_PY) || $(PYTHON) -m venv --without-pip $(SAN_VENV)
	echo "$(call site_packages,$(PY))" > "$(call site_packages,$(SAN_PY))/main-venv.pth"
	@touch $@

# No link-time optimisation there: it would redo the modules' code generation
# at every link, and the sanitizers see the same code without it.
build/%/.built: $(SAN_VENV)/.ready $(SOURCES)
	cmake -S . -B build/$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_TESTING=ON $(LAUNCHER) \
	  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
	  -DZENTROVA_SANITIZE=$(if $(filter thread,$*),thread,address$(,)undefined) \
	  -DPython_EXECUTABLE=$(abspath $(SAN_PY)) -Dpybind11_DIR=$$($(SAN_PY) -m pybind11 --cmakedir) > /dev/null
	cmake --build build/$* -j $(NPROC) --target _zentrova _zentrova_testing
	@touch $@

# The AddressSanitizer pass runs the tests of the engine and of the package's
# functions and streams.  The command line's, the batch's, the store's and the Dask tests
# make the same engine calls (mostly in child processes), around code of
# their own that is all Python: they are left out of it, as are the
# pictures' tests (matplotlib) and the wheel's (a build of its own).
ASAN_LEAVES_OUT := tests/test_cli.py tests/test_batch.py tests/test_dask.py tests/test_store.py \
  tests/test_display.py tests/test_wheel.py
# The stress tests' calls per thread: each call is checked by the sanitizer
# as fully in ten as in the hundred of the plain suite, whose point is many
# threads meeting (ThreadSanitizer's business, with four).
ASAN_STRESS_CALLS := 10

sanitize-address: build/address/.built
	$(call pytest,env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ZENTROVA_STRESS_CALLS=$(ASAN_STRESS_CALLS) \
	  ZENTROVA_SANITIZER=address LD_PRELOAD="$(ASAN_RUNTIME)" \
	  PYTHONPATH=$(abspath build/address):$(abspath python) $(SAN_PY),-p no:cacheprovider $(addprefix --ignore=,$(ASAN_LEAVES_OUT)))

# The ThreadSanitizer pass runs the tests marked threads, in one pass in one
# process: they are one xdist group (tests/conftest.py), which parallel
# workers would only add their start-up and collection to, and none of them
# is serial (conftest.py refuses a test marked both).
sanitize-thread: build/thread/.built
	env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ZENTROVA_STRESS_CALLS=4 \
	  ZENTROVA_SANITIZER=thread LD_PRELOAD="$(TSAN_RUNTIME)" PYTHONPATH=$(abspath build/thread):$(abspath python) \
	  $(SAN_PY) -m pytest -p no:cacheprovider -m threads $(PYTEST_ARGS)

sanitize: sanitize-address sanitize-thread

clean:
	rm -rf build dist $(VENV) $(SAN_VENV) .pytest_cache .hypothesis .mypy_cache demo-chroma.png demo-cqt.png \
	  docs/api.rst docs/_generated docs/auto_examples docs/generated docs/sg_execution_times.rst
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
