#!/usr/bin/env bash
# Builds the tree and runs the runner's default scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/run.sh [--bulk | --both | --uac1 | --midi] [--seconds N] [--wav FILE] [--snapshot FILE]
                      [--real-time] [--help]

Builds the tree (build/release) and runs the runner: it boots a simulated Windows machine, installs
the package (kernel drivers, ASIO mode drivers, co-installer, Control Panel applet), plugs simulated
KESTRAVO N-2 functions and lets a 32-bit ASIO host play a test signal through the front ASIO driver
(and the mode driver it loads) into the device for a few machine seconds. The device checks every sample; where it has inputs it loops
them back and the host checks the capture and measures the round trip. It prints a summary (devices,
driver chosen, format, frames sent and verified, glitches, latencies reported and measured, CPU per
second of audio), writes a WAV of what the device received and exits non-zero when anything failed.
Beside the host the Windows audio engine plays through a WaveRT endpoint: the other device's with
--both (checked sample by sample there), else the host's device's, which refuses it while the ASIO
session holds the device.

  (none)       the isochronous UAC2 function (duplex)
  --bulk       the bulk-mode function (SuperSpeed)
  --both       the isochronous and the bulk-mode function together (the front plays to the first)
  --uac1       a USB Audio Class 1.0 function
  --midi       the bulk-mode function with a USB MIDI interface: its MIDI personality (no audio for
               ASIO, which must say so cleanly); a MIDI client plays a scale through its port and
               reads back what the device sends
  --seconds N  machine seconds of streaming (default 3)
  --wav FILE   the WAV of what the device received (default kestravo_n2_received.wav)
  --snapshot FILE  before streaming, start the installed control panel and write a PNG picture of
               its dialog with the devices plugged
  --real-time  run the machine on the wall clock instead of virtual time
USAGE
    exit 0
  fi
done
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target kestravo_runner
./build/release/tools/runner/kestravo_runner "$@"
