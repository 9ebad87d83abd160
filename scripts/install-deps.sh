#!/usr/bin/env bash
# Installs every Debian package the build, the demo, the tests and the benchmarks need.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang-14 libclang-rt-14-dev
  libopencv-core-dev libopencv-imgproc-dev zlib1g-dev libdeflate-dev
  python3 python3-dev python3-pytest python3-numpy python3-opencv
  python3-setuptools python3-wheel python3-pip python3-venv python3-mypy
  libgtest-dev libbenchmark-dev valgrind
  python3-pil python3-tqdm nodejs chromium
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
