#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan in build-fuzz and
# runs each one on its seed corpus for a short while (FUZZ_SECONDS, 30 by
# default). Exits non-zero when a build fails or a fuzzer finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${FUZZ_SECONDS:-30}"
BUILD=build-fuzz
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORVANE_BUILD_FUZZ=ON -DLORVANE_BUILD_TESTS=OFF -DLORVANE_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target datagram_fuzz value_fuzz fuzz_seeds

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for target in datagram value; do
  corpus="$BUILD/fuzz/corpus/$target"
  work="$(mktemp -d)"
  cp "$corpus"/* "$work"/
  echo "== ${target}_fuzz for ${SECONDS_EACH}s"
  if ! (cd "$work" && "$OLDPWD/$BUILD/fuzz/${target}_fuzz" -max_total_time="$SECONDS_EACH" \
        -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 15); then
    status=1
  fi
  if ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >/dev/null 2>&1; then
    echo "findings kept in $work"
    status=1
  else
    rm -rf "$work"
  fi
done
exit $status
