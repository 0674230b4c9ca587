#!/usr/bin/env bash
# Runs the runner on the wall clock several times, isochronous and bulk, and prints one table of what
# each run lost beside the worst host wake lateness it saw. A benchmark, not a test: its figures
# depend on how busy the host is.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/realtime-check.sh [--runs N] [--seconds S] [--cpus LIST] [--only iso|bulk] [--help]

Builds the runner (build/release, as scripts/run.sh does) and runs `kestravo_runner --real-time
--seconds S` N times for the isochronous function and N times for the bulk-mode function (--bulk),
then prints one row per run: the result, the dropouts and frames lost at the device, the capture
frames lost, the frames the device ran dry, the late buffer switches, the worst host wake
lateness (how long a machine thread waited for the host to run it after its wake, time-out or
timer fell due) and how many of the run's glitches (dropouts and late switches) came while the host
ran a machine thread or timer 2 ms or more late or one DPC took as long (the runner's summary
names each). The goal is 0 frames lost in every run of an idle machine; a glitch with neither
beside it came from inside the machine, not from the host.

  --runs N     runs of each function (default 5)
  --seconds S  machine seconds of streaming per run (default 60)
  --cpus LIST  pin each run to these processors (taskset -c LIST)
  --only KIND  run only the isochronous (iso) or only the bulk-mode (bulk) function
The host's load (uptime) is printed before and after. Each run's full output stays in
build/release/realtime-check/.
USAGE
}

runs=5
seconds=60
cpus=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --runs) runs="${2:?--runs takes a number}"; shift ;;
    --seconds) seconds="${2:?--seconds takes a number}"; shift ;;
    --cpus) cpus="${2:?--cpus takes a list}"; shift ;;
    --only) only="${2:?--only takes iso or bulk}"; shift ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$runs" in ''|*[!0-9]*) echo "--runs takes a whole number" >&2; exit 2 ;; esac
case "$only" in ''|iso|bulk) ;; *) echo "--only takes iso or bulk" >&2; exit 2 ;; esac

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target kestravo_runner
runner=./build/release/tools/runner/kestravo_runner
out=build/release/realtime-check
mkdir -p "$out"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

kinds=(iso bulk)
[ -n "$only" ] && kinds=("$only")
echo "load before: $(uptime)"
rows=()
for kind in "${kinds[@]}"; do
  args=(--real-time --seconds "$seconds")
  [ "$kind" = bulk ] && args+=(--bulk)
  for i in $(seq 1 "$runs"); do
    log="$out/$kind-$i.txt"
    set +e
    "${pin[@]}" "$runner" "${args[@]}" --wav "$out/$kind-$i.wav" >"$log" 2>&1
    rc=$?
    set -e
    row=$(python3 - "$log" "$kind" "$i" "$rc" <<'PY'
import re, sys
path, kind, run, rc = sys.argv[1:5]
text = open(path, errors="replace").read()
def find(pattern, default="?"):
    m = re.search(pattern, text)
    return m.group(1) if m else default
dropouts = find(r"frames:.* lost in (\d+) dropouts")
lost = find(r"frames:.* (\d+) lost in \d+ dropouts")
capture = find(r"capture:.* (\d+) frames silent in dropouts", "-")
dry = find(r"ran dry for (\d+) frames while streaming")
late = find(r"late switches (\d+)")
wake = find(r"worst host wake lateness ([0-9.]+) ms")
m = re.search(r"(\d+) of (\d+) glitches", text)
hostlate = f"{m.group(1)}/{m.group(2)}" if m else "0/0"
result = find(r"result:\s+(\S+)", "crashed (exit %s)" % rc)
print(f"{kind:5} {run:>3}  {result:8} {dropouts:>8} {lost:>11} {capture:>13} {dry:>9} {late:>13} {wake:>18} {hostlate:>11}")
PY
)
    echo "$row"
    rows+=("$row")
  done
done
echo "load after:  $(uptime)"
echo
printf '%-5s %3s  %-8s %8s %11s %13s %9s %13s %18s %11s\n' kind run result dropouts "frames lost" "capture lost" "dry" "late switches" "worst wake (ms)" "host late"
for r in "${rows[@]}"; do echo "$r"; done
