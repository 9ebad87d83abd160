#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang 14, ASan and UBSan into build-fuzz/
# (or $1) and runs each for a bounded time (FUZZ_SECONDS, 60 by default) from the committed seeds
# in fuzz/corpus/<name>/ (the target's name without "_fuzz"). New inputs go to
# <build>/corpus/<name>/, crash inputs to <build>/artifacts/<name>/. Any crash, leak, timeout or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-fuzz}
shift || true  # further arguments go to CMake's configure step, e.g. -DMARLUNE_ISA_CAP=sse2
seconds=${FUZZ_SECONDS:-60}

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLUNE_FUZZ=ON -DMARLUNE_TESTS=OFF -DMARLUNE_BENCH=OFF "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One fuzzer runs on each processor at once: on two cores both run side by side, each for its time.
fuzz() {
  local target=$1 name=${1%_fuzz}
  local corpus="$build_dir/corpus/$name" artifacts="$build_dir/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  # The first folder receives new inputs; the committed seeds are only read.
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$name" \
    >"$build_dir/logs/$name.log" 2>&1
}
mkdir -p "$build_dir/logs"
declare -A job
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzzing $target for $seconds s"
  fuzz "$target" &
  job[$target]=$!
done
failed=0
for target in "${targets[@]}"; do
  log="$build_dir/logs/${target%_fuzz}.log"
  if wait "${job[$target]}"; then
    echo "$target:"
    grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)" "$log" | sed "s/^/  /"
  else
    echo "$target FAILED (log: $log):"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
