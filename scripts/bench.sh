#!/usr/bin/env bash
# Builds an optimised copy and runs the benchmarks (all, or those named as arguments, e.g. json),
# then, after a full run or when "goals" is named, the speed goals' table; --no-run only builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BENCH_BUILD_DIR:-build-bench}
# The compiler the project is tested with, as scripts/run.sh chooses it.
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Release \
  -DMARROWVANE_TESTS=OFF >/dev/null
source scripts/build_jobs.sh
cmake --build "$build" -j "$build_jobs"
[ "${1:-}" != "--no-run" ] || exit 0
names=("$@")
# The speed goals' table (scripts/bench_goals.sh) comes after a full run, or alone as "goals".
goals=0
if [ ${#names[@]} -eq 0 ]; then
  for b in "$build"/bench/bench_*; do names+=("$(basename "$b" | sed 's/^bench_//')"); done
  goals=1
fi
for n in "${names[@]}"; do
  if [ "$n" = goals ]; then
    goals=1
    continue
  fi
  echo "== $n"
  "$build/bench/bench_$n"
done
if [ $goals -eq 1 ]; then
  echo "== goals"
  bash scripts/bench_goals.sh "$build"
fi
