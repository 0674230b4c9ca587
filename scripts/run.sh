#!/usr/bin/env bash
# Checks the options, builds the runner (build/release) and runs it in the calling directory, so that
# relative --wav and --snapshot paths are the caller's. The options are the runner's own
# (tools/runner/usage.txt, printed by --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    sed 's|@PROGRAM@|scripts/run.sh|' "$root/tools/runner/usage.txt"
    exit 0
  fi
done
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The options first: a mistyped one costs seconds, not the whole build. The checker names what the
# run needs from the host beyond the build tools.
cmake --build "$build" --target kestravo_runner_args >/dev/null
needs="$("$build/tools/runner/kestravo_runner_args" "$@")"
if grep -qx snapshot <<<"$needs"; then
  # Only a picture of the control panel needs cairo: installed when one is asked for.
  bash "$root/scripts/setup.sh" --snapshot
  cmake "$build" >/dev/null
fi
cmake --build "$build" --target kestravo_runner
exec "$build/tools/runner/kestravo_runner" "$@"
