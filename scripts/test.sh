#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd build
# Tests run in a private network namespace: nothing they send leaves it.
../scripts/netns-run.sh ctest --output-on-failure -j"$(nproc)" --timeout 900
