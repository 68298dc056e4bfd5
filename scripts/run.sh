#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BUILD_DIR:-build-run}
# The compiler the project is tested with (setup.sh installs it; CMakeLists.txt links with lld
# beside it), whatever the system's default is; CC/CXX choose another. Naming it on the command
# line also moves a build folder made earlier with another compiler over to this one.
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWVANE_SANITIZE=OFF -DMARROWVANE_TESTS=OFF -DMARROWVANE_BENCH=OFF >/dev/null
cmake --build "$build" --target marrowvane
exec "$build/app/marrowvane" "$@"
