#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the self-check program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# In a private network namespace: the peer-discovery suite sends multicast,
# which must not reach the machine's real network.
scripts/netns-run.sh ./build/selfcheck
