# Everything from nothing: find CPython 3.13, make .venv, install what is
# needed, build the extension (with the test-only module) and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PYTHON ?= $(shell sh tools/find-python3.13)
BUILD_DIR := build/dev
SOURCES := $(shell find src python -type f 2>/dev/null) CMakeLists.txt pyproject.toml
PYTEST_ARGS ?=

.PHONY: all build test demo bench clean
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
	@if [ -f bench/run.py ]; then $(PY) bench/run.py; else echo "bench/run.py not present: transform benchmark skipped"; fi

clean:
	rm -rf build $(VENV) .pytest_cache .hypothesis demo-chroma.png
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
