#!/usr/bin/env bash
# Soak of the cancel-safe waits: a select loop gives up a datagram read 1,000 times a second for
# MARROWVANE_SOAK_SECONDS (600 by default, half on each transport) and prints the resident
# memory each second; it fails when the memory grew. Build first (bash scripts/test.sh or
# cmake --build build-test --target transport_tests).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${MARROWVANE_BUILD_DIR:-build-test}
export MARROWVANE_SOAK_SECONDS=${MARROWVANE_SOAK_SECONDS:-600}
# A small quarantine, so freed memory held back by the address checker does not look like growth.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=8:detect_leaks=1}
exec "$build/tests/transport_tests" --gtest_also_run_disabled_tests --gtest_filter='Soak.*'
