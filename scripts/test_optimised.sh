#!/usr/bin/env bash
# Builds the program as scripts/run.sh does (clang, RelWithDebInfo, no sanitizers) with the tests,
# and runs them against it: what only the optimised program shows (a value written past a local's
# end, an order the optimiser is free to change) the -O0 sanitizer build of CI cannot see. Run it
# before landing a change to processes, threads, D-Bus or the platform layer; CI has no room for a
# second build. Arguments go to CTest, e.g. `-L platform_tests` or `-R 'Process|Xvfb'`; without
# them every test runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BUILD_DIR:-build-opt}
export CC=${CC:-clang} CXX=${CXX:-clang++}
cores=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWVANE_SANITIZE=OFF -DMARROWVANE_TESTS=ON -DMARROWVANE_BENCH=OFF >/dev/null
source scripts/build_jobs.sh
cmake --build "$build" -j "$build_jobs"
exec ctest --test-dir "$build" --output-on-failure -j "${MARROWVANE_TEST_JOBS:-$(( cores + (cores + 1) / 2 ))}" --timeout 600 "$@"
