#!/usr/bin/env bash
# Builds the module of an earlier commit once, for benchmarks that time it
# against this tree's by turns: its sources are taken from git into
# build/baseline-<commit>/src and built there; prints the folder that holds
# the built module (import it with that folder first on sys.path).
#
#     bash bench/baseline.sh COMMIT PYTHON
set -euo pipefail
commit=$(git rev-parse --short "$1")
python=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
root=build/baseline-$commit
if ! ls "$root"/_zentrova*.so > /dev/null 2>&1; then
  rm -rf "$root"
  mkdir -p "$root/src"
  git archive "$commit" | tar -x -C "$root/src"
  cmake -S "$root/src" -B "$root" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" > /dev/null
  cmake --build "$root" -j "$(nproc 2> /dev/null || echo 2)" --target _zentrova > "$root/build.log" 2>&1
fi
echo "$(cd "$root" && pwd)"
