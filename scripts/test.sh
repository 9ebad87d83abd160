#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: C++ unit tests, then the Python suite
# against the freshly built module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
MARLUNE_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q tests/python
