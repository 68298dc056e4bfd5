#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BUILD_DIR:-build-test}
# -O1 with light debug information halves the build time of -O2 -g and keeps sanitizer traces
# readable; the test programs themselves build at -O0 (see CMakeLists.txt). Benchmarks are built
# by scripts/bench.sh (MARROWVANE_BENCH=ON builds them here too).
TIMEFORMAT="build took %0R s (%0U s user and %0S s system CPU time on $(nproc) cores)"
time {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DMARROWVANE_SANITIZE=ON \
    -DMARROWVANE_BENCH=${MARROWVANE_BENCH:-OFF} >/dev/null
  cmake --build "$build"
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# CTest's summary is the last thing printed, with its total test time.
exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "$@"
