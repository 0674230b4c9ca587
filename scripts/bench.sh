#!/usr/bin/env bash
# Builds the release configuration and runs the benchmarks, pinned to a few processors, then prints
# one table of the ratios that matter (with their goals) and keeps the raw results.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: scripts/bench.sh [--quick] [--repetitions N] [--seconds S] [--cpus LIST] [--help]

Builds build/bench (CMAKE_BUILD_TYPE=Release) and runs, each pinned with taskset to LIST:
  platform_bench     dispatcher events, contended event pairs and spin locks beside the standard
                     library (std::condition_variable, std::mutex); how late a 1 ms periodic timer's
                     DPC runs with and without the punctual clock (real-time runs use it)
  sim_bench          the stand-in's USB host controller and simulated device streaming bulk render
                     on a real-clock machine, beside the same machine idle; transfer-size sweep
  bulk_engine_bench, iso_engine_bench   the kernel drivers' streaming engines beside the idle machine,
                     then each streaming case again under perf, its CPU split by module
                     (scripts/cpu-by-module.py): the goal holds for the driver module's own share
  bulk_tables_bench  the bulk driver's sample tables beside memcpy
  blk_asio_bench     the bulk mode ASIO driver streaming 32 in + 32 out at 768 kHz (real clock)
and prints one table: median, min and max over the repetitions, the goal and whether it is met.
Raw results (Google Benchmark JSON and text) go to build/bench/results/.

  --quick          one repetition, 1 s phases (a smoke run; the numbers are rough)
  --repetitions N  repetitions of each benchmark (default 5)
  --seconds S      wall seconds of each measured streaming phase (default 2)
  --cpus LIST      processors to pin to (taskset -c LIST; default the first four)
BENCH_JOBS=N limits the build's parallel jobs (default: every processor).

The machine should be otherwise idle: the figures are CPU time and wall time on a shared host.
Without a working perf (not installed, or perf_event_paranoid forbids it) the split by module is
left out and the table says so.
USAGE
}

reps=5
seconds=2
cpus=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) usage; exit 0 ;;
    --quick) reps=1; seconds=1 ;;
    --repetitions) reps="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    *) echo "unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh
command -v python3 >/dev/null || { echo "scripts/bench.sh needs python3 for its table" >&2; exit 1; }
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(platform_bench sim_bench bulk_engine_bench iso_engine_bench bulk_tables_bench blk_asio_bench)
cmake --build "$build" --parallel "${BENCH_JOBS:-$(nproc)}" --target "${targets[@]}"

pin=()
if command -v taskset >/dev/null; then
  if [ -z "$cpus" ]; then
    n=$(nproc)
    [ "$n" -gt 4 ] && n=4
    cpus="0-$((n - 1))"
  fi
  pin=(taskset -c "$cpus")
fi
out="$build/results"
mkdir -p "$out"
gb=(--benchmark_repetitions="$reps" --benchmark_out_format=json)

run() {  # name, command...
  local name="$1"
  shift
  echo "== $name" >&2
  "${pin[@]}" "$@" >"$out/$name.txt" 2>&1 || echo "   ($name failed: see $out/$name.txt)" >&2
}

run platform "$build/platform/bench/platform_bench" "${gb[@]}" --benchmark_out="$out/platform.json" \
  --benchmark_filter='EventRoundTrip|NativeConditionRoundTrip|ContendedEventPairs/4|NativeContendedConditionPairs/4|SpinLock|NativeMutex|PeriodicTimerLateness'
run usb "$build/sim/sim_bench" --duration="$seconds" "${gb[@]}" --benchmark_out="$out/usb.json"
run bulk_engine "$build/drivers/bulk/bulk_engine_bench" --benchmark_out_format=json --benchmark_out="$out/bulk_engine.json"
run iso_engine "$build/drivers/iso/iso_engine_bench" --benchmark_out_format=json --benchmark_out="$out/iso_engine.json"
run tables "$build/drivers/bulk/bulk_tables_bench" --benchmark_out_format=json --benchmark_out="$out/tables.json"
run blk_asio "$build/asio/bulk/blk_asio_bench" "$((seconds * 3))"

# The engine benchmarks' streaming CPU holds the stand-in's USB schedule and the simulated device
# beside the driver: each streaming case runs again under perf and its samples are split by module.
rm -f "$out/perf.unavailable" "$out"/*_engine_*.modules.txt
if ! command -v perf >/dev/null; then
  echo "perf is not installed" >"$out/perf.unavailable"
elif ! perf record -q -o "$out/perf.probe" -- true >"$out/perf.probe.txt" 2>&1; then
  { echo "perf record failed:"; head -3 "$out/perf.probe.txt"; } >"$out/perf.unavailable"
fi
rm -f "$out/perf.probe" "$out/perf.probe.txt"
profile() {  # bench name, driver module, case, command...
  local name="$1_$3" module="$2" case="$3"
  shift 3
  echo "== $name under perf" >&2
  "${pin[@]}" perf record -q -F 4000 --call-graph dwarf,8192 -o "$out/$name.perf.data" -- \
    "$@" --benchmark_filter="^Run/engine_$case/" >"$out/$name.perf.bench.txt" 2>&1 &&
    perf script -i "$out/$name.perf.data" -F comm,tid,time,ip,sym,dso >"$out/$name.perf.txt" 2>/dev/null &&
    python3 scripts/cpu-by-module.py "$out/$name.perf.txt" --module "$module" >"$out/$name.modules.txt" ||
    echo "   ($name under perf failed: see $out/$name.perf.bench.txt)" >&2
  rm -f "$out/$name.perf.data" "$out/$name.perf.txt"
}
if [ ! -e "$out/perf.unavailable" ]; then
  for c in 768k_stereo_32 192k_32_slots; do
    profile bulk_engine KESTRAVO_N2_BLK "$c" "$build/drivers/bulk/bulk_engine_bench"
  done
  for c in 192k_8ch dsd256; do
    profile iso_engine kestravo_n2_audio "$c" "$build/drivers/iso/iso_engine_bench"
  done
fi

python3 - "$out" <<'PY'
import json, os, re, statistics, sys

out = sys.argv[1]

def runs(name):
    try:
        with open(os.path.join(out, name + ".json")) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return []
    return [b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]

def values(rs, prefix, key):
    return [float(b[key]) for b in rs if b["name"].split("/repeats:")[0] == prefix and key in b]

rows = []

def row(what, vals, unit, goal=None, lower=True):
    if not vals:
        rows.append((what, "-", "-", "-", unit, goal_text(goal, lower), "not run"))
        return
    med = statistics.median(vals)
    ok = "" if goal is None else ("yes" if (med <= goal if lower else med >= goal) else "NO")
    rows.append((what, f"{med:.3g}", f"{min(vals):.3g}", f"{max(vals):.3g}", unit, goal_text(goal, lower), ok))

def goal_text(goal, lower):
    return "" if goal is None else ("<= " if lower else ">= ") + f"{goal:g}"

def ratio(rs, a, b, key):
    x, y = values(rs, a, key), values(rs, b, key)
    n = min(len(x), len(y))
    return [x[i] / y[i] for i in range(n) if y[i] > 0]

p = runs("platform")
row("event round trip / condition variable round trip", ratio(p, "BM_EventRoundTrip/real_time", "BM_NativeConditionRoundTrip/real_time", "real_time"), "x")
row("contended events / condition variable, 4 pairs", ratio(p, "BM_ContendedEventPairs/4/real_time", "BM_NativeContendedConditionPairs/4/real_time", "real_time"), "x", 2)
row("spin lock / std::mutex", ratio(p, "BM_SpinLockAcquireRelease", "BM_NativeMutexLockUnlock", "cpu_time"), "x", 2)
def tick(punctual):
    return f"BM_PeriodicTimerLateness/punctual:{punctual}/iterations:1/manual_time"
row("1 ms periodic timer, host sleeps: DPC lateness max", values(p, tick(0), "late_max_ms"), "ms")
row("  ticks more than 1 ms late (of 2000)", values(p, tick(0), "over_1ms"), "ticks")
row("  process CPU", values(p, tick(0), "cpu_pct"), "% core")
row("1 ms periodic timer, punctual clock: DPC lateness max", values(p, tick(1), "late_max_ms"), "ms", 1)
row("  ticks more than 1 ms late (of 2000)", values(p, tick(1), "over_1ms"), "ticks", 0)
row("  process CPU", values(p, tick(1), "cpu_pct"), "% core")

u = runs("usb")
def usb(channels, us, thread=0):
    return f"BM_BulkRenderRealTime/channels:{channels}/rate:768000/transfer_us:{us}/thread_client:{thread}/iterations:1/manual_time"
row("USB stand-in share, 768 kHz stereo 32-bit (8 ms transfers)", values(u, usb(2, 8000), "share_pct"), "% core", 1)
row("USB stand-in share, 768 kHz x 32 slots (8 ms transfers)", values(u, usb(32, 8000), "share_pct"), "% core", 3)
row("  of which DPC threads (timers, schedule, device, completions), stereo", values(u, usb(2, 8000), "dpc_ms_per_audio_s"), "ms/s")
row("  of which client thread, stereo", values(u, usb(2, 8000), "client_ms_per_audio_s"), "ms/s")
row("  of which machine clock thread (overdue-timer watch), stereo", values(u, usb(2, 8000), "clock_ms_per_audio_s"), "ms/s")
row("  idle machine (device plugged, alternate selected)", values(u, usb(2, 8000), "idle_ms_per_s"), "ms/s")
row("  underruns while streaming, stereo", values(u, usb(2, 8000), "underruns"), "frames", 0)
row("  completion lateness p50, stereo", values(u, usb(2, 8000), "late_p50_us"), "us")
row("  completion lateness max, stereo", values(u, usb(2, 8000), "late_max_us"), "us")
row("  underruns while streaming, 32 slots", values(u, usb(32, 8000), "underruns"), "frames", 0)
row("  stereo with a client thread waiting for each transfer: share", values(u, usb(2, 8000, 1), "share_pct"), "% core")
row("    of which client thread", values(u, usb(2, 8000, 1), "client_ms_per_audio_s"), "ms/s")

row("host floor: a bare 1 ms sleep tick", values(u, "BM_HostFrameTick/hop:0/iterations:1/manual_time", "ms_per_s"), "ms/s")
row("host floor: a 1 ms tick handed to a second thread", values(u, "BM_HostFrameTick/hop:1/iterations:1/manual_time", "ms_per_s"), "ms/s")

# Fit: CPU above idle per wall second = fixed + per transfer * transfers/s + per byte * bytes/s.
pts = [(1.0, float(b["transfers_per_s"]), float(b["bytes_per_s"]), float(b["above_idle_pct_core"]) / 100)
       for b in u if "bytes_per_s" in b and "thread_client:0" in b.get("run_name", b.get("name", ""))]
if len(pts) >= 3:
    a = [[sum(p_[i] * p_[j] for p_ in pts) for j in range(3)] + [sum(p_[i] * p_[3] for p_ in pts)] for i in range(3)]
    for i in range(3):
        piv = max(range(i, 3), key=lambda r: abs(a[r][i]))
        a[i], a[piv] = a[piv], a[i]
        if abs(a[i][i]) < 1e-30:
            break
        for r in range(3):
            if r != i:
                k = a[r][i] / a[i][i]
                a[r] = [a[r][c] - k * a[i][c] for c in range(4)]
    else:
        fixed, per_t, per_b = (a[i][3] / a[i][i] for i in range(3))
        rows.append(("  fitted: per transfer", f"{per_t * 1e6:.3g}", "", "", "us", "", ""))
        rows.append(("  fitted: per KiB", f"{per_b * 1e6 * 1024:.3g}", "", "", "us", "", ""))
        rows.append(("  fitted: fixed while streaming", f"{fixed * 1e3:.3g}", "", "", "ms/s", "", ""))

# The engines' streaming CPU per audio second, whole, and split by the module that spent it (perf):
# the goal holds for the driver's own share; the stand-in's USB schedule is the USB rows' business.
perf_missing = None
try:
    perf_missing = " ".join(open(os.path.join(out, "perf.unavailable")).read().split())
except OSError:
    pass

def modules(name):
    shares = []
    try:
        for line in open(os.path.join(out, name + ".modules.txt")):
            if line.startswith("hottest"):
                break
            m = re.match(r"\s+([\d.]+) %  (.+)$", line)
            if m:
                shares.append((m.group(2).strip(), float(m.group(1)) / 100))
    except OSError:
        pass
    return shares

WHAT = {"libplatform.so": "the stand-in", "bulk_engine_bench": "the simulated device and the benchmark",
        "iso_engine_bench": "the simulated device and the benchmark"}
for bench, driver, names in (("bulk_engine", "KESTRAVO_N2_BLK.so", ("768k_stereo_32", "192k_32_slots")),
                             ("iso_engine", "kestravo_n2_audio.so", ("192k_8ch", "dsd256"))):
    e = runs(bench)
    for n in names:
        eng = values(e, f"Run/engine_{n}/iterations:5/process_time", "cpu_time")
        idle = values(e, f"Run/idle_{n}/iterations:5/process_time", "cpu_time")
        # cpu_time is ms per iteration, one machine second each
        row(f"{bench.replace('_', ' ')} {n}: share above idle", [(x - y) / 10 for x, y in zip(eng, idle)], "% core")
        whole = statistics.median(eng) / 10 if eng else None
        split = modules(f"{bench}_{n}")
        for module, share in split:
            if module != driver and share >= 0.01 and whole is not None:
                what = f" ({WHAT[module]})" if module in WHAT else ""
                row(f"  streaming in {module}{what}", [whole * share], "% core")
        own = [whole * share for module, share in split if module == driver] if whole is not None and split else []
        if whole is not None and split and not own:
            own = [0.0]  # profiled, and no sample in the driver
        row(f"  streaming in {driver} (the driver's own share)", own, "% core", 5)

t = runs("tables")
# "Table/mix_32_from_16/192000/min_time:0.050/repeats:5": CPU time of each cell against memcpy of its
# destination bytes at the same run length, medians over the repetitions, one row per run length.
def table_times(prefix):
    times = {}
    for b in t:
        parts = b["name"].split("/")
        if parts[0] == prefix and len(parts) >= 3:
            times.setdefault((parts[1], parts[2]), []).append(float(b["cpu_time"]))
    return {k: statistics.median(v) for k, v in times.items()}
cells, mem = table_times("Table"), table_times("Memcpy")
for frames, where in (("2048", "in cache"), ("192000", "past L2"), ("4194304", "past the caches")):
    shares = []
    for (cell, n), own in cells.items():
        m = re.match(r"\w+?_(\d+)_from_\d+", cell)
        base = mem.get((f"bytes_{m.group(1)}", n)) if m else None
        if n == frames and base and own > 0:
            shares.append(base / own)
    row(f"bulk sample tables: share of memcpy, {frames} frames ({where}; over the cells)", shares, "x")

try:
    text = open(os.path.join(out, "blk_asio.txt")).read()
    m = re.search(r"([\d.]+) % of one core per second of audio", text)
    g = re.search(r"glitches[^:]*: (\d+)", text)
    row("bulk ASIO 32+32 at 768 kHz: process CPU", [float(m.group(1))] if m else [], "% core")
    row("  glitches", [float(g.group(1))] if g else [], "frames", 0)
except OSError:
    row("bulk ASIO 32+32 at 768 kHz: process CPU", [], "% core")

w = max(len(r[0]) for r in rows)
print()
print(f"{'':{w}}  {'median':>8} {'min':>8} {'max':>8}  {'unit':<7} {'goal':<8} met")
for r in rows:
    print(f"{r[0]:{w}}  {r[1]:>8} {r[2]:>8} {r[3]:>8}  {r[4]:<7} {r[5]:<8} {r[6]}")
if perf_missing:
    print(f"\nperf unavailable ({perf_missing}): the engines' CPU was not split by module, so their goals were not checked")
print(f"\nraw results: {out}/")
PY
