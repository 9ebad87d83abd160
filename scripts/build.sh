#!/usr/bin/env bash
# Configures and builds the module, the unit tests and the benchmarks into build/ (or $1). Further
# arguments go to CMake's configure step, except `--target NAME`, which builds only the targets so
# named (as `cmake --build` takes them), e.g.
#   bash scripts/build.sh build-sse2 -DMARLUNE_ISA_CAP=sse2 --target marlune_py --target marlune_native
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
configure=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DMARLUNE_TESTS=ON -DMARLUNE_BENCH=ON "${configure[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
