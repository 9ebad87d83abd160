#!/usr/bin/env bash
# Installs what is needed, builds, and runs the built-in demo in this terminal.
# Extra arguments go to the demo, e.g. `bash scripts/demo.sh --seconds 15`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh && bash scripts/build.sh build && PYTHONPATH=build:python /usr/bin/python3 -m marlune demo "$@"
