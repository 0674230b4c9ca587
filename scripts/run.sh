#!/usr/bin/env bash
# Builds the tree and runs the runner's default scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target kestravo_runner
./build/release/tools/runner/kestravo_runner "$@"
