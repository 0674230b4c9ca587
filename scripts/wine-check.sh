#!/usr/bin/env bash
# Wine check: the user-mode PE images that scripts/windows-check.sh links are loaded by a Windows
# loader (Debian's Wine 8, 64-bit) and driven through their exports by a host program built with
# mingw-w64 (scripts/wine-check/host.cpp): registration, COM creation and the IASIO table of the three
# ASIO drivers, the co-installer's entry point on a SetupAPI device set, the applet's messages and
# resources. Runs in a fresh Wine prefix under xvfb-run (the drivers' hidden windows need a display).
#
#   scripts/windows-check.sh && scripts/wine-check.sh
#   WINECHECK_PE=DIR scripts/wine-check.sh      # images from DIR/x86_64 (default build/windows-check/pe)
#   scripts/wine-check.sh --tools               # only install Wine, Xvfb and the cross compiler when missing
#
# Prints one line per check ("PASS ..." or "FAIL ...: what was seen"), then "N passed, N failed" as
# the last line; exits non-zero when any check failed. Progress goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PE=${WINECHECK_PE:-${WINCHECK_OUT:-$ROOT/build/windows-check}/pe}
OUT=${WINECHECK_OUT:-$ROOT/build/wine-check}
start=$SECONDS
say() { echo "wine-check: $* ($((SECONDS - start)) s)" >&2; }

# ---- tools -----------------------------------------------------------------------------------
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
need=()
[ -x "$WINE" ] || need+=(wine64)
command -v xvfb-run >/dev/null || need+=(xvfb)
command -v xauth >/dev/null || need+=(xauth)
command -v x86_64-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-x86-64)
if ((${#need[@]})); then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    say "installing ${need[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
        "${need[@]}" >/dev/null
    say "installed"
fi
[ "${1:-}" = --tools ] && exit 0

results=$(mktemp)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$results"' EXIT
check() {  # name, status (0 passes), detail
    if [ "$2" -eq 0 ]; then echo "PASS $1"; else echo "FAIL $1: $3"; fi | tee -a "$results"
}

# ---- host program ----------------------------------------------------------------------------
mkdir -p "$OUT"
host=$OUT/host64.exe
if x86_64-w64-mingw32-g++ -std=c++20 -O1 -Wall -municode -DUNICODE -D_UNICODE -I"$ROOT/platform/asio/include" \
    "$ROOT/scripts/wine-check/host.cpp" -o "$host" -static -static-libgcc -static-libstdc++ \
    -lsetupapi -lole32 -luuid -ladvapi32 -luser32 >"$OUT/host-build.log" 2>&1; then
    check "the host program builds with mingw-w64" 0
else
    check "the host program builds with mingw-w64" 1 "$(grep -m5 error "$OUT/host-build.log" | tr '\n' ' ')"
fi
images=(kestravo_n2_asio_iso.dll kestravo_n2_asio_blk.dll kestravo_n2_asio.dll kestravo_n2_blk_coinst.dll zelasio.cpl)
missing=()
for image in "${images[@]}"; do [ -f "$PE/x86_64/$image" ] || missing+=("$image"); done
check "the Windows check linked the 64-bit images into $PE/x86_64" "${#missing[@]}" \
    "missing ${missing[*]} (run scripts/windows-check.sh first)"

# ---- the run ---------------------------------------------------------------------------------
if [ -f "$host" ] && ((${#missing[@]} == 0)); then
    prefix=$tmp/prefix
    mkdir -p "$prefix/drive_c/kestravo/x86_64"
    # The images keep a short Windows path of their own, which registration writes as the server.
    cp "${images[@]/#/$PE/x86_64/}" "$host" "$prefix/drive_c/kestravo/x86_64/"
    cat >"$tmp/run.sh" <<EOF
export WINEPREFIX='$prefix' WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
timeout 300 '$WINE' wineboot --init >'$tmp/wineboot.log' 2>&1 && timeout 120 '$WINESERVER' -w
echo \$? >'$tmp/wineboot.rc'
timeout 600 '$WINE' 'C:\\kestravo\\x86_64\\host64.exe' 'C:\\kestravo\\x86_64' >'$tmp/host.out' 2>'$tmp/host.err'
echo \$? >'$tmp/host.rc'
'$WINESERVER' -k 2>/dev/null || true
EOF
    say "running the host program under Wine"
    xvfb-run -a -e "$tmp/xvfb.log" bash "$tmp/run.sh" >/dev/null 2>&1 || true
    booted=$(cat "$tmp/wineboot.rc" 2>/dev/null || echo none)
    check "Wine makes a fresh 64-bit prefix (wineboot) under xvfb-run" "$([ "$booted" = 0 ] && echo 0 || echo 1)" \
        "exit $booted; $(tail -3 "$tmp/wineboot.log" "$tmp/xvfb.log" 2>/dev/null | tr '\n' ' ')"
    tr -d '\r' <"$tmp/host.out" 2>/dev/null | grep -E '^(PASS|FAIL) ' | tee -a "$results" || true
    rc=$(cat "$tmp/host.rc" 2>/dev/null || echo none)
    # The host answers 1 when a check failed; anything else means it did not run to its end.
    check "the host program runs to its end" "$([[ $rc == 0 || $rc == 1 ]] && echo 0 || echo 1)" \
        "exit $rc; $(tail -3 "$tmp/host.err" 2>/dev/null | tr '\n' ' ')"
    say "done"
fi

passed=$(grep -c '^PASS ' "$results" || true)
failed=$(grep -c '^FAIL ' "$results" || true)
echo "$passed passed, $failed failed"
((failed == 0))
