#!/usr/bin/env bash
# Installs everything the tests, the benchmarks, the sanitizer run and the fuzzers need on top of
# what scripts/install-deps.sh installs: GoogleTest and GoogleMock, Google Benchmark, clang for the fuzzers,
# clang-format 14 for the format check, valgrind, pytest, mypy, OpenCV's Python bindings, Pillow
# and tqdm (for `marlune export`), Node.js and Chromium for the web page's tests, Jupyter's kernel,
# notebook runner and converter for the notebook tests, ffmpeg for the clips the recording tests
# make and, with opencv-doc's sample videos, for the GIF benchmark (bench/gif_compare.py), and
# xterm on a virtual X display (with its fixed bitmap font and xwd for screenshots) for the
# real-terminal test; black and flake8 for the Python lint, and eslint for the web page's scripts
# (scripts/check-lint.sh).
set -euo pipefail
scripts=$(dirname "$0")
bash "$scripts/install-deps.sh"
bash "$scripts/install-packages.sh" \
  clang-14 libclang-rt-14-dev clang-format-14 libgtest-dev libgmock-dev libbenchmark-dev valgrind \
  python3-pytest python3-mypy python3-opencv python3-pil python3-tqdm nodejs chromium ffmpeg \
  python3-ipykernel python3-nbclient python3-nbconvert opencv-doc xterm xvfb x11-apps xfonts-base \
  black flake8 eslint
