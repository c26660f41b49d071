#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through ctest, in three
# trees:
#   build       the plain build: every test, the fuzz smoke run among them;
#   build-asan  the unit tests and selfcheck with AddressSanitizer,
#               UndefinedBehaviorSanitizer and LeakSanitizer;
#   build-tsan  the tests labelled tsan (programs that run threads) with
#               ThreadSanitizer.
# Any sanitizer report fails its test. Tests run in a private network namespace:
# nothing they send leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

run_ctest() { # tree, ctest arguments...
  local tree=$1
  shift
  (cd "$tree" && ../scripts/netns-run.sh ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@")
}

echo "== plain build"
bash scripts/build.sh
run_ctest build

echo "== AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer (build-asan)"
BUILD_DIR=build-asan bash scripts/build.sh -DLORVANE_SANITIZE=address -DLORVANE_BUILD_BENCH=OFF
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  run_ctest build-asan

echo "== ThreadSanitizer (build-tsan, tests labelled tsan)"
BUILD_DIR=build-tsan BUILD_TARGET=tsan_tests bash scripts/build.sh -DLORVANE_SANITIZE=thread -DLORVANE_BUILD_BENCH=OFF
# An empty run passes only when no test carries the label.
if (cd build-tsan && ctest -N -L tsan | grep -q "^Total Tests: 0$"); then
  echo "no test is labelled tsan"
else
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" run_ctest build-tsan -L tsan --no-tests=error
fi
