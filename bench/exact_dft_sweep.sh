#!/usr/bin/env bash
# The exact transform against cv::dft over every even row count 2..300 and a spread of widths
# 20..500 (odd and even, prime and composite), eight kinds of content, every kernel this
# processor runs: the full sweep of the differential test, whose CI share is a bounded subset.
# Usage: bench/exact_dft_sweep.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
MARLUNE_DFT_SWEEP=full "$build_dir/tests/codec_exact_dft_test" --gtest_filter='ExactDft.MatchesOpenCvBitForBit'
