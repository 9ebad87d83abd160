#!/usr/bin/env bash
# Proves the release wheel that scripts/build-wheel.sh made, on clean machines and byte for byte
# against the everyday, Debian-linked build:
#  1. The reference: the Debian-linked modules, built into build-debian/, do the seeded work of
#     tests/wheel/cases.py (frames drawn at several terminal sizes through pseudo-terminals and
#     recorded, every recording played back at other sizes with and without sharpening, failures
#     with their texts, `marlune info`, `play` and `export`); every byte is kept.
#  2. For each suite (default: Debian 13 trixie, then Debian 12 bookworm), a fresh minimal root
#     (debootstrap --variant=minbase with python3 and python3-pip only: no compiler, no OpenCV,
#     no numpy), unpacked from a cached tarball; there, in namespaces of its own (its own /proc
#     and pseudo-terminals, as on a fresh machine): pip installs the wheel
#     (--break-system-packages), does the same work with the `marlune` command it installed, and
#     every result is compared with the reference; on Debian 12 once more with OpenCV's dispatch
#     forced down to its baseline (OPENCV_CPU_DISABLE). Then python3-numpy comes from the root's
#     own archive for `marlune demo`, and `marlune view` must name the package it lacks.
#  3. The differential tests of the area scaler and the exact transform, built against the
#     wheel's static OpenCV into build-static-tests/: every kernel this processor runs, and again
#     with OpenCV's dispatch forced down to its baseline; the area scaler's whole sweep, the
#     transform's CI share (bash bench/exact_dft_sweep.sh build-static-tests runs its whole
#     sweep, about an hour).
#
#   bash scripts/test-wheel.sh [--wheel FILE] [--suites "trixie bookworm"] [--no-differential]
#
# As root (debootstrap, chroot, mounts). The wheel defaults to the newest
# dist/marlune-*-manylinux_*.whl. Cache: build-wheel.sh's, $MARLUNE_WHEEL_CACHE (default
# ${XDG_CACHE_HOME:-~/.cache}/marlune-wheel): the base roots in roots/ (delete one to make it
# anew), logs in logs/. Roots and results go under ${TMPDIR:-/var/tmp}; they are removed at the
# end, or kept when a step fails.
# MARLUNE_DEBIAN_MIRROR overrides the archive (default http://deb.debian.org/debian).
set -euo pipefail

# Inside a root's namespaces (started below): PID 1 of a new PID namespace in a private mount
# namespace; what it mounts vanishes with it.
if [ "${1:-}" = --inside ]; then
  root=$2 script=$3
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t devpts -o newinstance,gid=5,mode=620,ptmxmode=666 devpts "$root/dev/pts"
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$root/dev/shm"
  mount -t tmpfs -o nosuid,nodev,mode=755 run "$root/run"
  exec env -i TERM=xterm-256color LANG=C.UTF-8 HOME=/root \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" /bin/bash -c "$script" </dev/null
fi

cd "$(dirname "$0")/.."
usage() { echo "usage: bash scripts/test-wheel.sh [--wheel FILE] [--suites \"trixie bookworm\"] [--no-differential]" >&2; exit 2; }
wheel="" suites="trixie bookworm" differential=1
while [ $# -gt 0 ]; do
  case $1 in
    --wheel) [ $# -ge 2 ] || usage; wheel=$2; shift 2 ;;
    --suites) [ $# -ge 2 ] || usage; suites=$2; shift 2 ;;
    --no-differential) differential=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done

cache=${MARLUNE_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/marlune-wheel}
mirror=${MARLUNE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
started=$SECONDS
say() { printf 'test-wheel: %s\n' "$*"; }
die() { say "error: $*" >&2; exit 1; }
logged() {   # a command's output added to a log; on failure the log's end
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "failed: $* (whole log: $log)"
  fi
}
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot and mounts)"
mkdir -p "$cache/logs" "$cache/roots"
rm -f "$cache"/logs/{build-debian,reference,debootstrap-*,root-*,compare-*,differential*}.log

if [ -z "$wheel" ]; then
  wheel=$(ls -t dist/marlune-*-manylinux_*.whl 2>/dev/null | head -n 1 || true)
  [ -n "$wheel" ] || die "no dist/marlune-*-manylinux_*.whl: make it with bash scripts/build-wheel.sh"
fi
[ -f "$wheel" ] || die "no wheel $wheel"
wheel=$(realpath "$wheel")
say "wheel: $wheel ($(stat -c %s "$wheel") bytes)"
bash scripts/install-packages.sh debootstrap util-linux

work=$(mktemp -d "${TMPDIR:-/var/tmp}/test-wheel.XXXXXX")
roots=()
cleanup() {
  local status=$? root
  if [ $status != 0 ]; then
    say "kept for a look: the results in $work, the roots ${roots[*]:-(none)}"
    return
  fi
  for root in "${roots[@]}"; do
    # The namespaces are gone once their PID 1 has ended; nothing may be mounted below the root.
    if grep -q " $root/" /proc/self/mountinfo; then
      say "something is still mounted below $root: left in place"
    else
      rm -rf --one-file-system "$root"
    fi
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# OpenCV's names of the features above its SSE2 baseline that this processor has, for
# OPENCV_CPU_DISABLE (naming a feature the processor lacks makes OpenCV print a warning).
flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
baseline_only=""
for pair in pni:SSE3 ssse3:SSSE3 sse4_1:SSE4.1 sse4_2:SSE4.2 popcnt:POPCNT f16c:FP16 avx:AVX avx2:AVX2 \
            fma:FMA3 avx512f:AVX512F avx512cd:AVX512CD avx512bw:AVX512BW avx512dq:AVX512DQ avx512vl:AVX512VL; do
  [[ $flags == *" ${pair%%:*} "* ]] && baseline_only+="${baseline_only:+,}${pair#*:}"
done
[[ ,$baseline_only, == *,AVX512F,AVX512CD,* ]] && baseline_only+=",AVX512-COMMON"
[[ ,$baseline_only, == *,AVX512BW,AVX512DQ,AVX512VL,* ]] && baseline_only+=",AVX512-SKX"

# 1. The reference.
t=$SECONDS
say "building the Debian-linked modules into build-debian/ (log: $cache/logs/build-debian.log)"
bash scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
logged "$cache/logs/build-debian.log" cmake -S . -B build-debian -DCMAKE_BUILD_TYPE=Release \
  -DMARLUNE_TESTS=OFF -DMARLUNE_BENCH=OFF "${launcher[@]}"
logged "$cache/logs/build-debian.log" cmake --build build-debian -j "$(nproc)" --target marlune_py marlune_native
say "the reference work with it (tests/wheel/cases.py)"
PYTHONPATH=$PWD/build-debian:$PWD/python logged "$cache/logs/reference.log" \
  /usr/bin/python3 tests/wheel/cases.py run "$work/reference"
say "reference: $(tail -n 1 "$cache/logs/reference.log" | cut -d' ' -f1-2) in $((SECONDS - t)) s"

# 2. The clean roots.
for suite in $suites; do
  t=$SECONDS
  tarball=$cache/roots/$suite-minbase-python3-pip.tar.gz
  if [ ! -s "$tarball" ]; then
    say "making the base root of $suite: debootstrap --variant=minbase --include=python3,python3-pip"
    base=$(mktemp -d "${TMPDIR:-/var/tmp}/test-wheel-base.XXXXXX")
    roots+=("$base")
    # In a mount namespace of its own: what debootstrap mounts in the root never shows outside.
    logged "$cache/logs/debootstrap-$suite.log" unshare --mount --propagation private \
      debootstrap --variant=minbase --include=python3,python3-pip "$suite" "$base" "$mirror"
    tar -C "$base" --numeric-owner -czf "$tarball.partial" . && mv "$tarball.partial" "$tarball"
    rm -rf --one-file-system "$base"
  fi
  root=$(mktemp -d "${TMPDIR:-/var/tmp}/test-wheel-$suite.XXXXXX")
  roots+=("$root")
  chmod 755 "$root"
  tar -C "$root" --numeric-owner -xzf "$tarball"
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$suite" "$mirror" "$suite" \
    >"$root/etc/apt/sources.list"
  # How this machine reaches the archive (a proxy; the date checks of a frozen archive).
  apt-config dump | grep -E '^Acquire::((http|https|ftp)::Proxy[^ ]*|Check-Valid-Until|Check-Date) ' \
    >"$root/etc/apt/apt.conf.d/00archive-access" || true
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/wheel-test"
  cp "$wheel" tests/wheel/cases.py "$root/wheel-test/"
  passes="python3 cases.py run out --marlune marlune"
  if [ "$suite" = bookworm ] && [ -n "$baseline_only" ]; then
    passes+=$'\n'"OPENCV_CPU_DISABLE=$baseline_only python3 cases.py run out-baseline --marlune marlune"
  fi
  say "$suite: a fresh root from $tarball; installing the wheel and doing the work there (log: $cache/logs/root-$suite.log)"
  script=$(cat <<EOF
set -euo pipefail
cd /wheel-test
. /etc/os-release
echo "root: \$PRETTY_NAME, glibc \$(getconf GNU_LIBC_VERSION | cut -d' ' -f2), \$(python3 --version)"
for tool in cc c++ gcc; do ! command -v \$tool >/dev/null || { echo "a compiler is installed: \$tool"; exit 1; }; done
! ls /usr/lib/*/libopencv* >/dev/null 2>&1 || { echo "OpenCV is installed"; exit 1; }
! python3 -c "import numpy" 2>/dev/null || { echo "numpy is installed"; exit 1; }
python3 -m pip install --break-system-packages --root-user-action=ignore --no-index ./$(basename "$wheel")
echo "installed: \$(command -v marlune), \$(python3 -c 'import marlune_py, marlune._native as n; print(marlune_py.__file__, n.__file__)')"
$passes
apt-get update -q >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3-numpy >/dev/null
python3 cases.py demo --marlune marlune
EOF
)
  logged "$cache/logs/root-$suite.log" unshare --mount --propagation private --pid --ipc --fork --kill-child \
    /bin/bash "$0" --inside "$root" "$script"
  sed -n 's/^\(root\|installed\|demo\|view without cv2\): /  &/p' "$cache/logs/root-$suite.log"
  for out in "$root"/wheel-test/out*; do
    if ! python3 tests/wheel/cases.py compare "$work/reference" "$out" >"$cache/logs/compare-$suite-${out##*/}.log"; then
      tail -n 20 "$cache/logs/compare-$suite-${out##*/}.log" >&2
      die "$suite (${out##*/}): the wheel's results differ from the reference (log: $cache/logs/compare-$suite-${out##*/}.log)"
    fi
    say "$suite ${out##*/}: $(tail -n 1 "$cache/logs/compare-$suite-${out##*/}.log")"
  done
  say "$suite done in $((SECONDS - t)) s"
done

# 3. The differential tests against the static OpenCV the wheel links.
if [ $differential = 1 ]; then
  t=$SECONDS
  [ -s "$cache/wheel-opencv" ] || die "no $cache/wheel-opencv: run bash scripts/build-wheel.sh first"
  opencv=$(cat "$cache/wheel-opencv")
  say "differential tests against $opencv (build-static-tests/; log: $cache/logs/differential.log)"
  bash scripts/install-packages.sh libgtest-dev
  logged "$cache/logs/differential.log" cmake -S . -B build-static-tests -DCMAKE_BUILD_TYPE=Release \
    -DMARLUNE_STATIC_OPENCV="$opencv" -DMARLUNE_TESTS=ON -DMARLUNE_BENCH=OFF "${launcher[@]}"
  logged "$cache/logs/differential.log" cmake --build build-static-tests -j "$(nproc)" \
    --target renderer_area_scaler_test codec_exact_dft_test
  run_differential() {   # name, label, then the environment of the tests
    local name=$1 label=$2 test log; shift 2
    for test in renderer_area_scaler_test codec_exact_dft_test; do
      log=$cache/logs/differential-$test-$name.log
      env "$@" MARLUNE_AREA_SWEEP=full "build-static-tests/tests/$test" >"$log" 2>&1 ||
        { tail -n 30 "$log" >&2; die "$test failed with $label (log: $log)"; }
      say "  $test with $label: $(grep -E '^\[  PASSED  \]' "$log")"
    done
  }
  run_differential dispatch "OpenCV's own dispatch"
  [ -z "$baseline_only" ] ||
    run_differential baseline "OPENCV_CPU_DISABLE=$baseline_only" OPENCV_CPU_DISABLE="$baseline_only"
  say "differential tests done in $((SECONDS - t)) s"
fi
say "all done in $((SECONDS - started)) s"
