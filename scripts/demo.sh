#!/usr/bin/env bash
# Installs what the module and the demo need, builds the module alone into build/ and runs the
# built-in demo in this terminal. Extra arguments go to the demo, e.g.
# `bash scripts/demo.sh --seconds 15`; `--help` answers at once, without installing or building.
set -euo pipefail
cd "$(dirname "$0")/.."
for argument in "$@"; do
  if [ "$argument" = "-h" ] || [ "$argument" = "--help" ]; then
    echo "usage: bash scripts/demo.sh [--seconds N] [--sharpen AMOUNT]"
    echo "Installs the Debian packages the module needs, builds it into build/ and runs"
    echo "\`marlune demo\` here. The demo's options:"
    PYTHONPATH=python exec /usr/bin/python3 -m marlune demo --help
  fi
done

bash scripts/install-deps.sh
log=build/module-build.log
echo "building the modules marlune_py and marlune._native into build/ (about a minute the first time; log: $log)"
mkdir -p build
# A build folder configured before (by scripts/build.sh, with the tests) is only brought up to
# date; a new one is configured for the module alone, which needs none of the test libraries.
if [ ! -f build/CMakeCache.txt ]; then
  options=(-DCMAKE_BUILD_TYPE=Release -DMARLUNE_TESTS=OFF -DMARLUNE_BENCH=OFF)
else
  options=()
fi
if ! { cmake -S . -B build "${options[@]}" && cmake --build build -j "$(nproc)" --target marlune_py marlune_native; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "the build failed; the whole log is in $log" >&2
  exit 1
fi
PYTHONPATH=build:python exec /usr/bin/python3 -m marlune demo "$@"
