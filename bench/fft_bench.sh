#!/usr/bin/env bash
# Builds bench/fft_bench.cpp the way a wheel builds the engine (baseline
# vectors, -O3, no contraction) and runs it against FFTW's single-precision
# library, installing Debian's libfftw3-dev when it is missing and we may.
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

arch_flags=()
case "$(uname -m)" in
    x86_64) arch_flags=(-march=x86-64 -mtune=generic) ;;
esac

mkdir -p build/bench
${CXX:-g++} -std=c++20 -O3 -DNDEBUG "${arch_flags[@]}" -ffp-contract=off -fno-fast-math -Isrc \
    bench/fft_bench.cpp src/fft/*.cpp src/common/*.cpp -lfftw3f -pthread -o build/bench/fft_bench
build/bench/fft_bench "$@"
