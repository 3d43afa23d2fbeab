#!/usr/bin/env bash
# Builds bench/fft_bench.cpp against the engine as a wheel builds it and runs
# it against FFTW's single-precision library, installing Debian's
# libfftw3-dev when it is missing and we may.
set -euo pipefail
cd "$(dirname "$0")/.."

have_fftw() {
    echo '#include <fftw3.h>
int main() { return fftwf_alignment_of(nullptr); }' | ${CXX:-g++} -x c++ - -lfftw3f -o /dev/null 2>/dev/null
}

install_fftw() {
    command -v apt-get >/dev/null || return 1
    local run=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null && sudo -n true 2>/dev/null || return 1
        run=(sudo -n)
    fi
    echo "fft bench: installing libfftw3-dev"
    "${run[@]}" apt-get update -qq && "${run[@]}" apt-get install -y -qq libfftw3-dev >/dev/null
}

if ! have_fftw && ! { install_fftw && have_fftw; }; then
    echo "fft bench skipped: FFTW (single precision, libfftw3-dev) is not installed and cannot be installed here"
    exit 0
fi

# The engine as the module builds it (the same CMake targets: baseline
# code, the kernels once per vector flavour), with the benchmark beside it.
python=${PYTHON:-.venv/bin/python}
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DZENTROVA_FFT_BENCH=ON \
    -DPython_EXECUTABLE="$(realpath "$python")" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" > /dev/null
cmake --build build/bench --target fft_bench -j2 > /dev/null
build/bench/fft_bench "$@"
