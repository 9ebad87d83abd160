#!/usr/bin/env bash
# Installs the Debian packages the module, the marlune command and its demo need: the compiler,
# CMake, OpenCV's core and imgproc, zlib, libdeflate, the Python headers and numpy, and what pip
# needs to build and install the wheel offline. `marlune view` needs OpenCV's Python bindings
# too (python3-opencv); the tests need more (scripts/install-test-deps.sh).
set -euo pipefail
bash "$(dirname "$0")/install-packages.sh" \
  build-essential cmake pkg-config \
  libopencv-core-dev libopencv-imgproc-dev zlib1g-dev libdeflate-dev \
  python3 python3-dev python3-numpy \
  python3-setuptools python3-wheel python3-pip python3-venv
