#!/usr/bin/env bash
# What CI runs in its clean Debian root (.ci/run), in the order a newcomer follows the README:
#
#   bash scripts/demo.sh            installs what the module needs, builds it, runs the demo
#   bash scripts/install.sh         installs the `marlune` command onto PATH
#   bash .ci/readme-commands.sh     every `marlune` line of the README, with that command
#   bash scripts/test.sh            installs the test tools, builds everything, runs every test
#
# Each step says how long it took; the first that fails ends the run with its status.
set -euo pipefail
cd "$(dirname "$0")/.."

step() {
  local TIMEFORMAT="==> $* took %0R s (processor time: %0U s user, %0S s system)"
  echo "==> $*"
  time "$@"
}

# The demo's output is mostly its pictures: it goes to a log, whose last lines show on failure.
demo() {
  mkdir -p build
  if ! bash scripts/demo.sh >build/demo.log 2>&1; then
    sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' build/demo.log | grep -v '^[▀ ]*$' | tail -n 30
    echo "the demo failed; its output is in build/demo.log"
    return 1
  fi
  grep -v $'\x1b' build/demo.log || true   # what it said besides the pictures
}

step demo
step bash scripts/install.sh
step bash .ci/readme-commands.sh
# Every tool a test uses is installed now: a test skipped for a missing one fails (tests/python/conftest.py).
MARLUNE_REQUIRE_EVERY_TOOL=1 step bash scripts/test.sh
