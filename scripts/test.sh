#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   1. the whole suite (unit, integration, browser) on the release build;
#   2. unit, integration and resilience tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. integration tests under ThreadSanitizer;
#   4. each fuzz target for a short while ($FUZZ_SECONDS, default 20) and its regressions.
# Arguments are passed to the first ctest run (e.g. -R Forwarding).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests
jobs=$(nproc)

echo "== release: all tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j 2 "$@"

echo "== asan+ubsan: unit, integration and resilience tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target unit_tests wall_clock_tests integration_tests resilience_tests
ctest --preset asan -j 2 -LE browser

echo "== tsan: integration tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target integration_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j 2 -L integration

echo "== fuzz targets"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash scripts/fuzz.sh
