#!/usr/bin/env bash
# Fails when any of the given object files holds a fused multiply-add instruction (vfmadd...,
# vfmsub..., vfnmadd..., vfnmsub..., in any form). Used on the renderer's and the codec's objects, whose area
# scaler and exact transform must round every product and sum on their own.
set -euo pipefail
# (ctest hands a CMake list as one argument: its items are separated by ';'.)
[ $# -gt 0 ] || { echo "usage: $0 OBJECT..." >&2; exit 2; }
objects=()
for argument in "$@"; do
  IFS=';' read -r -a items <<<"$argument"
  objects+=("${items[@]}")
done
status=0
for object in "${objects[@]}"; do
  listing=$(objdump -d --no-show-raw-insn "$object")
  if found=$(grep -E '\bv?f(n)?m(add|sub|addsub|subadd)[0-9]*[ps][sd]\b' <<<"$listing"); then
    echo "$object holds fused multiply-add instructions:"
    echo "$found" | head -5
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no fused multiply-add in ${#objects[@]} objects"
exit "$status"
