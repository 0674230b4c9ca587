#!/usr/bin/env bash
# Builds the tree and runs the runner's default scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/run.sh [--real-time] [--bulk | --both | --uac1 | --midi] [--help]

Builds the tree (build/release) and runs the runner: it boots a simulated Windows machine, installs
the package (so far: both kernel drivers, the co-installer and the Control Panel applet), plugs
simulated KESTRAVO N-2 functions and shows the device nodes and the driver chosen for each. It
exits non-zero when the installation failed, a device's driver did not start or pool was left.

  (none)       the isochronous UAC2 function (duplex)
  --bulk       the bulk-mode function (SuperSpeed)
  --both       the isochronous and the bulk-mode function together
  --uac1       a USB Audio Class 1.0 function
  --midi       the bulk-mode function with a USB MIDI interface
  --real-time  run the machine on the wall clock instead of virtual time

Not yet run: streaming (an ASIO host playing a test signal through the front ASIO driver, checked
sample by sample at the device) needs the ASIO drivers and the ASIO host, not built yet.
USAGE
    exit 0
  fi
done
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target kestravo_runner
./build/release/tools/runner/kestravo_runner "$@"
