#!/usr/bin/env bash
# Fails, naming the places, when clang-format 14 (with the repository's .clang-format) would change
# any tracked C++ file. To fix: clang-format-14 -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-14 --dry-run --Werror
