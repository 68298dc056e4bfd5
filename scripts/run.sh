#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BUILD_DIR:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWVANE_SANITIZE=OFF -DMARROWVANE_TESTS=OFF -DMARROWVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target marrowvane
exec "$build/app/marrowvane" "$@"
