#!/usr/bin/env bash
# Builds an optimised copy and runs the benchmarks (all, or those named as arguments, e.g. json).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARROWVANE_TESTS=OFF >/dev/null
cmake --build "$build"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for b in "$build"/bench/bench_*; do names+=("$(basename "$b" | sed 's/^bench_//')"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "$build/bench/bench_$n"
done
