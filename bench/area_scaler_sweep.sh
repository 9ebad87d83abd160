#!/usr/bin/env bash
# The whole differential sweep of the area scaler against cv::resize (listed size pairs and 3000
# seeded random ones, every content, every kernel this processor runs); CI runs a share of it.
# Usage: bench/area_scaler_sweep.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
MARLUNE_AREA_SWEEP=full "$build_dir/tests/renderer_area_scaler_test" --gtest_filter='AreaScaler.EveryKernel*'
