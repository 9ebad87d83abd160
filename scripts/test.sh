#!/usr/bin/env bash
# Installs what is needed, checks the C++ formatting, builds, and runs every test: C++ unit tests,
# then the Python suite against the freshly built module; then the same suite against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-test-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
MARLUNE_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q tests/python
bash scripts/sanitize.sh build-asan
bash scripts/fuzz.sh build-fuzz
