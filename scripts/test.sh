#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${MARROWVANE_BUILD_DIR:-build-test}
# No debug information: a sanitizer's report still names every function from the symbol table,
# and the line tables cost a tenth of each library's compile time (MARROWVANE_DEBUG_INFO, say
# -gline-tables-only, puts them back to read a report line by line). Everything builds at -O0
# (see CMakeLists.txt). Benchmarks are built by scripts/bench.sh (MARROWVANE_BENCH=ON builds them
# here too).
TIMEFORMAT="build took %0R s (%0U s user and %0S s system CPU time on $(nproc) cores)"
# clang at -O0 compiled our heaviest files in about half the time of g++ at -O1, and lld (chosen
# by CMakeLists.txt beside clang) links the sanitized test programs in a fraction of ld's memory.
# g++ is refused: it miscompiles the coroutines.
export CC=${CC:-clang} CXX=${CXX:-clang++}
flags="-O0 ${MARROWVANE_DEBUG_INFO:--g0}"
# The fuzz targets build here too and run as tests labelled "fuzz", for a time per
# target (MARROWVANE_FUZZ_SECONDS) that keeps all of them near 90 s of wall time: 5 to 20 s each.
cores=$(nproc)
targets=$(find fuzz -maxdepth 1 -name '*.cpp' | wc -l)
seconds=$(( 90 * cores / (targets > 0 ? targets : 1) ))
seconds=${MARROWVANE_FUZZ_SECONDS:-$(( seconds > 20 ? 20 : (seconds < 5 ? 5 : seconds) ))}
source scripts/build_jobs.sh
time {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$flags" -DCMAKE_C_FLAGS_DEBUG="$flags" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DMARROWVANE_SANITIZE=ON -DMARROWVANE_BENCH=${MARROWVANE_BENCH:-OFF} \
    -DMARROWVANE_FUZZ_SECONDS="$seconds" >/dev/null
  cmake --build "$build" -j "$build_jobs"
}
# LeakSanitizer of clang 14 guesses the bounds of a library's thread-local block from the bytes
# before it, a layout today's glibc no longer has: where such a block lands at 16 bytes past a
# page, the exit's leak check reads a made-up range and crashes after every test has passed. Not
# following those blocks avoids it; the program's own thread-locals are in the static block, which
# is still scanned.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on the programs, X servers and timers they drive far more than they compute,
# so half as many again run at once as there are cores (twice as many starved the window and
# two-program tests of CPU until their waits ran out); the long window and two-program tests run
# up to one per core at once (cmake/suite_tests_list.cmake), and the fuzz targets beside them
# (fuzz/CMakeLists.txt). MARROWVANE_TEST_JOBS sets the number.
jobs=${MARROWVANE_TEST_JOBS:-$(( cores + (cores + 1) / 2 ))}
export MARROWVANE_TEST_LONG_AT_ONCE=${MARROWVANE_TEST_LONG_AT_ONCE:-$cores}
# CTest's summary is the last thing printed, with its total test time.
exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"
