#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration (build/tsan) and runs every test under it: any data race,
# lock-order inversion or other ThreadSanitizer report ends its test program with a failure.
# Arguments go to ctest (-R REGEX, -L LABEL, ...); a selection that matches no test fails.
# Parallelism as for scripts/test.sh: CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --snapshot
cmake -S . -B build/tsan -G Ninja -DKESTRAVO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan
bash scripts/seed-test-costs.sh build/tsan
# Suppressions name third-party code only (the C++ library, the test framework): a report in the
# package or the stand-in is always a failure.
# The race checker's shadow may use huge pages: a page fault per 4 KiB of shadow is most of what a
# test's multi-megabyte rings cost on a virtual machine.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 no_huge_pages_for_shadow=0 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# A whole-suite run starts each program once for its light cases (scripts/ctest_cases.py); a run
# that selects tests (-R ...) names every case on its own.
if (($# == 0)); then export KESTRAVO_GROUP_LIGHT_TESTS=1; fi
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
# GCC 12's ThreadSanitizer stops at start ("unexpected memory mapping") on kernels that randomise
# addresses over 32 bits (vm.mmap_rnd_bits): the tests run without that randomisation where the
# machine allows it.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
"${norandom[@]}" ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" "$@"
