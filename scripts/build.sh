#!/usr/bin/env bash
# Configures and builds the library, the programs, the tests and the benchmarks.
# BUILD_DIR (build), BUILD_TYPE (RelWithDebInfo) and BUILD_TARGET (all) choose
# the tree, the build type and what is built; arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${BUILD_TARGET:-all}"
