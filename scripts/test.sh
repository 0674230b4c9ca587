#!/usr/bin/env bash
# Builds the sanitized configuration and runs every test (virtual time unless a test says otherwise).
# Arguments go to ctest (-R REGEX, ...); a selection that matches no test fails. Parallelism:
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs, CTEST_PARALLEL_LEVEL the tests run at once
# (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --snapshot
cmake -S . -B build/asan -G Ninja -DKESTRAVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan
bash scripts/seed-test-costs.sh build/asan
# The sanitizer's shadow may use huge pages (fewer page faults); options given outside come after, so
# they win.
export ASAN_OPTIONS="no_huge_pages_for_shadow=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# A whole-suite run starts each program once for its light cases (scripts/ctest_cases.py); a run
# that selects tests (-R ...) names every case on its own.
if (($# == 0)); then export KESTRAVO_GROUP_LIGHT_TESTS=1; fi
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" "$@"
