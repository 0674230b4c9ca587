#!/usr/bin/env bash
# Builds the sanitized configuration and runs every test (virtual time unless a test says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/asan -G Ninja -DKESTRAVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@"
