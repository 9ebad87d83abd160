#!/usr/bin/env bash
# Configures and builds the module, the unit tests and the benchmarks into build/ (or $1); any
# further arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DMARLUNE_TESTS=ON -DMARLUNE_BENCH=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
