# Everything from nothing: find CPython 3.13, make .venv, install what is
# needed, build the extension (with the test-only module) and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTHON ?= $(shell sh tools/find-python3.13)
BUILD_DIR := build/dev
SOURCES := $(shell find src python -type f 2>/dev/null) CMakeLists.txt pyproject.toml
PYTEST_ARGS ?=
, := ,

.PHONY: all build test demo bench clean sanitize sanitize-address sanitize-thread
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
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.ZENTROVA_TESTING=ON -e .
	@touch $@

build: $(BUILD_DIR)/.installed

test: build
	$(PY) -m pytest $(PYTEST_ARGS)

demo: build
	$(PY) -m zentrova

bench: build
	bash bench/fft_bench.sh
	$(PY) bench/run.py
	$(PY) bench/batch.py
	$(PY) bench/stream_bench.py

# Sanitizer builds: plain CMake builds of both modules into build/<name>, run
# by a venv that holds only the requirements (no installed zentrova), so the
# instrumented modules on PYTHONPATH are the ones imported.  The sanitizer
# runtime must be loaded before the interpreter's own libraries.
SAN_VENV := .venv-sanitize
SAN_PY := $(SAN_VENV)/bin/python
# The C++ runtime too: the interpreter does not link it, and the sanitizer
# can only intercept exceptions when it is there from the start.
CXX_RUNTIME = $(shell $(CXX) -print-file-name=libstdc++.so)
ASAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(CXX_RUNTIME)
TSAN_RUNTIME = $(shell $(CXX) -print-file-name=libtsan.so) $(CXX_RUNTIME)
CXX ?= g++

$(SAN_VENV)/.ready: requirements-dev.txt
	@if [ -z "$(PYTHON)" ]; then echo "CPython 3.13 is required: run 'make PYTHON=/path/to/python3.13'" >&2; exit 1; fi
	@test -x $(SAN_PY) || $(PYTHON) -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet -r requirements-dev.txt
	@touch $@

build/%/.built: $(SAN_VENV)/.ready $(SOURCES)
	cmake -S . -B build/$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTROVA_TESTING=ON \
	  -DZENTROVA_SANITIZE=$(if $(filter thread,$*),thread,address$(,)undefined) \
	  -DPython_EXECUTABLE=$(abspath $(SAN_PY)) -Dpybind11_DIR=$$($(SAN_PY) -m pybind11 --cmakedir) > /dev/null
	cmake --build build/$* -j2
	@touch $@

sanitize-address: build/address/.built
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ZENTROVA_SANITIZER=address LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(abspath build/address):$(abspath python) \
	  $(SAN_PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

sanitize-thread: build/thread/.built
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ZENTROVA_STRESS_CALLS=4 \
	  ZENTROVA_SANITIZER=thread LD_PRELOAD="$(TSAN_RUNTIME)" PYTHONPATH=$(abspath build/thread):$(abspath python) \
	  $(SAN_PY) -m pytest -p no:cacheprovider -m threads $(PYTEST_ARGS)

sanitize: sanitize-address sanitize-thread

clean:
	rm -rf build $(VENV) $(SAN_VENV) .pytest_cache .hypothesis .mypy_cache demo-chroma.png demo-cqt.png
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
