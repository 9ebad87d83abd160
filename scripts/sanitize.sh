#!/usr/bin/env bash
# Builds the module and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $1) and runs the whole test suite against that build: ctest, then pytest with
# the sanitizer runtime preloaded into the interpreter. Any sanitizer report or fatal error of a
# sanitizer runtime fails the run; the report files of the Python suite are then kept in
# <build>/sanitizer-reports/ and shown.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${1:-build-asan}
shift || true  # further arguments go to CMake's configure step, e.g. -DMARLUNE_ISA_CAP=sse2

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLUNE_SANITIZE=ON -DMARLUNE_BENCH=OFF "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
build_path=$(cd "$build_dir" && pwd)

. "$root/scripts/sanitizers/options.sh"   # asan_common, ubsan_common
export UBSAN_OPTIONS=$ubsan_common
export ASAN_OPTIONS=$asan_common:strict_init_order=1:check_initialization_order=1
export LSAN_OPTIONS=""
# The exact transform's differential test checks a few plane sizes here; the plain run checks more.
MARLUNE_DFT_SWEEP=small ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"

# The interpreter is not instrumented: the runtime is preloaded, libstdc++ with it so that the
# sanitizer can intercept C++ exceptions thrown in the module. PYTHONMALLOC=malloc makes every
# Python object a heap block that ASan guards and LeakSanitizer scans.
#
# Leak checking under Python: allocation stacks are kept two frames deep (the allocator and its
# direct caller), so the suppressions, which name the interpreter's binaries, only catch blocks
# that the interpreter allocated itself (its objects left at exit). Everything marlune_py
# allocates is still reported. To see the full stack of a reported leak, rerun the failing test
# with ASAN_OPTIONS=...:malloc_context_size=30 and without the suppressions.
#
# Reports go to files, one per process, so that a report in a child process whose exit status a
# test does not look at still fails the run. They stay where they are when the run fails.
reports=$build_path/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=$asan_common:malloc_context_size=2:log_path=$reports/asan
export LSAN_OPTIONS=suppressions=$root/scripts/sanitizers/lsan_python.supp:print_suppressions=0
export UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$reports/ubsan
# Deselected here, run in the plain build: the wheel tests build their own unsanitized module,
# the export tests start Node.js and Chromium and the real-terminal test starts xterm, which do
# not run with the runtime preloaded, and the address-space limits of the bounded-memory tests
# cannot hold the sanitizer's shadow map.
status=0
MARLUNE_BUILD_DIR="$build_path" PYTHONPATH="$root/tests/python" /usr/bin/python3 -m pytest -q \
  -p sanitized_children -m "not packaging and not plain" \
  --deselect tests/python/test_cli_info.py::test_info_inflates_a_bomb_within_bounded_memory \
  --deselect tests/python/test_cli_hostile_input.py::test_picture_size_bombs_are_refused_before_allocating \
  --deselect tests/python/test_fit.py::test_view_ignores_a_window_pixel_size_no_terminal_has \
  tests/python || status=$?
unset LD_PRELOAD

# Every report file is shown and fails the run, except those holding only refused allocations.
if bash "$root/scripts/sanitizers/find-reports.sh" "$reports"; then
  rm -rf "$reports"
else
  status=1
fi
exit "$status"
