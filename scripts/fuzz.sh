#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, fixed time
# (MARROWVANE_FUZZ_SECONDS, 20 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${MARROWVANE_FUZZ_SECONDS:-20}
start=$(date +%s)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g0" -DMARROWVANE_FUZZ=ON \
  -DMARROWVANE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build"
built=$(date +%s)
echo "fuzz build took $((built - start)) s"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
echo "fuzzing took $(($(date +%s) - built)) s"
