#!/usr/bin/env bash
# Installs what is needed, checks the C++ formatting, builds, and runs every test: C++ unit tests,
# then the Python suite against the freshly built module; then the same suite against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzzer for a bounded time. Each step
# says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
  local TIMEFORMAT="test.sh: $* took %0R s (processor time: %0U s user, %0S s system)"
  time "$@"
}

step bash scripts/install-test-deps.sh
step bash scripts/check-format.sh
step bash scripts/build.sh build
step ctest --test-dir build --output-on-failure -j "$(nproc)"
MARLUNE_BUILD_DIR="$PWD/build" step /usr/bin/python3 -m pytest -q -rs tests/python
step bash scripts/sanitize.sh build-asan
step bash scripts/fuzz.sh build-fuzz
