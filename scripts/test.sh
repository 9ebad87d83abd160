#!/usr/bin/env bash
# Installs what is needed, checks the C++ formatting, lints the Python code and the web page's
# scripts, builds, and runs every test: C++ unit tests, then the Python suite against the freshly
# built module, which runs the fastest kernels this processor has, and again against a build
# capped at the baseline kernels (SSE2); then the suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzzer for a bounded time. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
  local TIMEFORMAT="test.sh: $* took %0R s (processor time: %0U s user, %0S s system)"
  time "$@"
}

step bash scripts/install-test-deps.sh
step bash scripts/check-format.sh
step bash scripts/check-lint.sh
step bash scripts/build.sh build
step ctest --test-dir build --output-on-failure -j "$(nproc)"
MARLUNE_BUILD_DIR="$PWD/build" step /usr/bin/python3 -m pytest -q -rs tests/python
# The baseline kernels: only the two modules, and only the tests that need nothing but them; those
# marked plain (other programs: Node.js, Chromium, xterm, shells, ffmpeg) scale and sharpen
# through the same calls, and those marked packaging build a module of their own.
step bash scripts/build.sh build-sse2 -DMARLUNE_ISA_CAP=sse2 --target marlune_py --target marlune_native
MARLUNE_BUILD_DIR="$PWD/build-sse2" step /usr/bin/python3 -m pytest -q -rs -m "not plain and not packaging" tests/python
step bash scripts/sanitize.sh build-asan
step bash scripts/fuzz.sh build-fuzz
