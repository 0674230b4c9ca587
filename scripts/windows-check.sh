#!/usr/bin/env bash
# Windows check: every deliverable source compiles with the mingw-w64 cross compilers against their
# Windows SDK and DDK headers (not against platform/include), and the stand-in's constants,
# structure layouts, GUIDs and IOCTL codes agree with the values those headers give.
#
#   scripts/windows-check.sh            # everything (installs the cross compilers when missing)
#   scripts/windows-check.sh FILE...    # only these sources (the layout comparison is skipped)
#   scripts/windows-check.sh --self-test  # deliberate mistakes must each fail the check
#   scripts/windows-check.sh --tools      # only install the cross compilers when missing
#   WINCHECK_JOBS=8 scripts/windows-check.sh
#
# Kernel code (usbaudio/, drivers/) compiles for x86_64 with -fno-exceptions -fno-rtti and without
# the C++ standard library headers; user-mode code (client/, asio/, panel/, integration/) for
# x86_64, and the 32-bit deliverables (the front ASIO driver, the Control Panel applet) for i686
# as well. Kernel sources are checked for syntax; user-mode sources are compiled to objects and the
# user-mode DLLs are linked as PE images against mingw-w64's import libraries, their export tables
# compared with the Windows entry points each must have. Every resource script (.rc) is compiled
# with windres, for each architecture of its module, and linked into the module's PE image; what
# windres made of it, and what the image carries, must equal the resource table the stand-in
# generates from the same script for that architecture, compiled as the stand-in loads it
# (scripts/windows-check/rc_compare.py); so must every case of platform/rc/tests/script_cases.py, or
# the stand-in's compiler must stop at the case's line. Each failing file is named with its output.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CHECK=$ROOT/scripts/windows-check
OUT=${WINCHECK_OUT:-$ROOT/build/windows-check}
JOBS=${WINCHECK_JOBS:-4}
mkdir -p "$OUT"

# ---- compilers ------------------------------------------------------------------------------
need=()
command -v x86_64-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v i686-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-i686)
command -v python3 >/dev/null || need+=(python3)
command -v g++ >/dev/null || need+=(g++)  # compiles the stand-in's resource tables for rc_compare.py
if ((${#need[@]})); then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "windows-check: installing ${need[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}" >/dev/null
fi
[ "${1:-}" = --tools ] && exit 0
sysroot() { echo "/usr/$1-w64-mingw32/include"; }

# ---- what to compile ------------------------------------------------------------------------
KERNEL_ROOTS=(usbaudio drivers)
USER_ROOTS=(client asio panel integration)
# Sources of the 32-bit deliverables (compiled for both architectures).
I686_PATTERN='^(asio/front/|integration/[^/]*(applet|cpl)[^/]*/)'
# Tests, fuzz targets and benchmarks run on the stand-in only.
SKIP_PATTERN='(^|/)(tests?|fuzz|bench|testing)(/|$)'

list_sources() {
    local root
    for root in "$@"; do
        [ -d "$root" ] || continue
        find "$root" -name '*.cpp' -o -name '*.c' | sort
    done | grep -Ev "$SKIP_PATTERN" || true
}

# MFC is not part of mingw-w64's SDK: a source that includes an MFC header (itself or through a
# header of its own folder) compiles only against the stand-in and is named as skipped. The panel
# is built only once the ASIO rules module exists (as its CMakeLists says), and so is checked.
uses_mfc() {
    local file=$1 dir inc
    grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]afx' "$file" && return 0
    dir=$(dirname "$file")
    for inc in $(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file"); do
        [ -f "$dir/$inc" ] && grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]afx' "$dir/$inc" && return 0
    done
    return 1
}
user_checkable() {
    local f
    while read -r f; do
        if [[ $f == panel/* ]] && [ ! -f asio/common/asio_rules.h ]; then
            echo "windows-check: skipped $f (the panel is not built without the ASIO rules module)" >&2
        elif uses_mfc "$f"; then
            echo "windows-check: skipped $f (MFC program code; mingw-w64 has no MFC)" >&2
        else
            echo "$f"
        fi
    done
}

# Every header folder of the deliverables: a source includes its own headers and those of the
# libraries it links (the device model, the client) by name.
include_dirs() {
    local root
    for root in "${KERNEL_ROOTS[@]}" "${USER_ROOTS[@]}"; do
        if [ -d "$root" ]; then find "$root" -name '*.h'; fi
    done | { grep -Ev "$SKIP_PATTERN" || true; } | xargs -r -n1 dirname | sort -u | sed "s|^|-I$ROOT/|"
}

COMMON=(-std=c++20 -Wall -Wno-unknown-pragmas -Wno-unused-function -Wno-unused-variable
        -I"$CHECK/include" -include kestravo_wincompat.h)
INCLUDES=$(include_dirs | tr '\n' ' ')

# One compile job: "<kind> <arch> <file>".
compile_one() {
    local kind=$1 arch=$2 file=$3
    local cc=$arch-w64-mingw32-g++ log
    log="$OUT/log/$(echo "$kind.$arch.$file" | tr '/' '_').log"
    local flags=("${COMMON[@]}")
    if [ "$kind" = kernel ]; then
        # A WDK driver: no exceptions, no RTTI, no C++ library headers (C headers stay available).
        flags+=(-fsyntax-only -fno-exceptions -fno-rtti -nostdinc++ -D_KERNEL_MODE=1 -DWINCHECK_KERNEL=1
                -isystem "$(sysroot "$arch")/ddk")
    else
        # The ASIO interface is no part of the Windows SDK: the platform's declarations of it serve.
        # User-mode objects are kept for the link stage.
        local obj="$OUT/obj/$arch/${file%.*}.o"
        mkdir -p "$(dirname "$obj")"
        flags+=(-O0 -DUNICODE -D_UNICODE -I"$ROOT/platform/asio/include" -o "$obj")
    fi
    # shellcheck disable=SC2086
    if $cc "${flags[@]}" $INCLUDES -c "$ROOT/$file" >"$log" 2>&1; then
        rm -f "$log"
    else
        echo "[$kind $arch] $file" >"$log.failed"
    fi
    return 0
}
export -f compile_one sysroot
export OUT ROOT INCLUDES
export COMMON_STR="${COMMON[*]}"

# --self-test: deliberate mistakes must each make the check fail.
if [ "${1:-}" = --self-test ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp" "$ROOT/usbaudio/src/zz_selftest.cpp" "$ROOT/client/zz_selftest.cpp"' EXIT
    failed=0
    expect_fail() {  # description, command...
        local what=$1
        shift
        if "$@" >"$tmp/out" 2>&1; then
            echo "self-test: NOT caught: $what"
            failed=1
        else
            echo "self-test: caught: $what"
        fi
    }
    printf '#include <wdm.h>\n#include <vector>\nstd::vector<int> g;\n' >"$ROOT/usbaudio/src/zz_selftest.cpp"
    expect_fail "a std container in kernel code" "$0" usbaudio/src/zz_selftest.cpp
    printf '#include <wdm.h>\nvoid f() { throw 1; }\n' >"$ROOT/usbaudio/src/zz_selftest.cpp"
    expect_fail "an exception in kernel code" "$0" usbaudio/src/zz_selftest.cpp
    printf '#include <windows.h>\n#include "standin/registry.h"\n' >"$ROOT/client/zz_selftest.cpp"
    expect_fail "a stand-in header in a deliverable" "$0" client/zz_selftest.cpp
    printf '#include <windows.h>\nNTSTATUS f() { return STATUS_DELETE_PENDING; }\n' >"$ROOT/client/zz_selftest.cpp"
    expect_fail "a name only the stand-in declares in user mode" "$0" client/zz_selftest.cpp
    mkdir -p "$tmp/root/platform" "$tmp/root/scripts"
    cp -r "$ROOT/platform/include" "$tmp/root/platform/"
    cp -r "$CHECK" "$tmp/root/scripts/"
    sed -i 's/^#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)/#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000002L)/' \
        "$tmp/root/platform/include/ntstatus.h"
    sed -i 's/^    ULONG PossibleCount;/    long PossibleCount;/' "$tmp/root/platform/include/ks.h"
    expect_fail "a wrong stand-in constant and a long in a stand-in structure" \
        python3 "$CHECK/compare.py" --root "$tmp/root" --out "$tmp/compare"
    grep MISMATCH "$tmp/out" | sed 's/^/    /' || true
    exit $failed
fi

jobs_file=$OUT/jobs
: >"$jobs_file"
RC_SCRIPTS=()
if (($#)); then
    for f in "$@"; do
        f=${f#./}
        if [[ $f == *.rc ]]; then
            RC_SCRIPTS+=("$f")
            continue
        fi
        kind=user
        for r in "${KERNEL_ROOTS[@]}"; do [[ $f == $r/* ]] && kind=kernel; done
        echo "$kind x86_64 $f" >>"$jobs_file"
        [[ $f =~ $I686_PATTERN ]] && echo "$kind i686 $f" >>"$jobs_file"
    done
else
    while read -r f; do RC_SCRIPTS+=("$f"); done < <(for r in "${USER_ROOTS[@]}"; do
        [ -d "$r" ] && find "$r" -name '*.rc'; done | grep -Ev "$SKIP_PATTERN" | sort)
    while read -r f; do echo "kernel x86_64 $f"; done < <(list_sources "${KERNEL_ROOTS[@]}") >>"$jobs_file"
    while read -r f; do
        echo "user x86_64 $f"
        [[ $f =~ $I686_PATTERN ]] && echo "user i686 $f"
    done < <(list_sources "${USER_ROOTS[@]}" | user_checkable) >>"$jobs_file"
fi

rm -rf "$OUT/log" && mkdir -p "$OUT/log"
count=$(wc -l <"$jobs_file")
echo "windows-check: compiling $count source/architecture pairs with mingw-w64 ($JOBS jobs)"
status=0
# The function reads COMMON from the exported string (arrays do not cross processes).
xargs -P "$JOBS" -L1 bash -c 'COMMON=($COMMON_STR); compile_one "$@"' _ <"$jobs_file"
# Names each source that failed to compile, with its errors.
report_compile_failures() {
    local failed
    for failed in "$OUT"/log/*.failed; do
        [ -e "$failed" ] || continue
        status=1
        echo "FAILED $(cat "$failed")"
        grep -E 'error|required from|note: ' "${failed%.failed}" | sed "s|$ROOT/||; s/^/    /" | head -30
    done
}
report_compile_failures

# ---- resource scripts -----------------------------------------------------------------------
# windres preprocesses with the cross compiler against the SDK headers (RC_INVOKED), so a script
# includes <windows.h> and its own headers as on Windows. The object goes into its module's image;
# the .res beside it is compared with the stand-in's reading of the script.
rc_object() { echo "$OUT/res/$1/${2%.rc}.res.o"; }
compiled_rc=0
for rc in "${RC_SCRIPTS[@]}"; do
    archs=x86_64
    [[ $rc =~ $I686_PATTERN ]] && archs="x86_64 i686"
    for arch in $archs; do
        obj=$(rc_object "$arch" "$rc")
        mkdir -p "$(dirname "$obj")"
        log="$OUT/log/rc.$arch.$(echo "$rc" | tr '/' '_').log"
        if ! "$arch-w64-mingw32-windres" -I "$(dirname "$rc")" -O coff -o "$obj" "$rc" >"$log" 2>&1 ||
            ! "$arch-w64-mingw32-windres" -I "$(dirname "$rc")" -O res -o "${obj%.o}" "$rc" >>"$log" 2>&1; then
            echo "FAILED [windres $arch] $rc"
            sed "s|$ROOT/||; s/^/    /" "$log" | head -20
            status=1
            continue
        fi
        compiled_rc=$((compiled_rc + 1))
        if [ "$arch" = x86_64 ] && ! python3 "$CHECK/rc_compare.py" --root "$ROOT" --script "$rc" --res "${obj%.o}" \
            --target "$arch" --work "${obj%.res.o}.table"; then
            echo "FAILED [resources] $rc: windres and the stand-in's resource table differ"
            status=1
        fi
    done
done
((${#RC_SCRIPTS[@]})) && echo "windows-check: compiled $compiled_rc resource script/architecture pairs with windres"
# Ordinary script lines the stand-in's resource compiler once read otherwise: each must build what
# windres builds, or stop naming its file and line (platform/rc/tests/script_cases.py).
if ! (($#)); then
    if ! python3 "$CHECK/rc_compare.py" --root "$ROOT" --cases "$OUT/rc-cases"; then
        echo "FAILED [resources] the stand-in's resource compiler and windres differ on a script case"
        status=1
    fi
fi

# ---- user-mode DLLs as PE images ------------------------------------------------------------
# module file | architectures | its own sources | the exports Windows calls it through (exactly).
# Each module's .def file (beside its sources) names its exports for the Windows linker; the
# shared code (ASIO frame, client, margin formula) comes from static archives, so only what a
# module uses is linked. A module whose sources are not in the tree yet is skipped.
MODULES=(
    "kestravo_n2_asio_iso.dll|x86_64|asio/iso|DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"
    "kestravo_n2_asio_blk.dll|x86_64|asio/bulk|DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"
    "kestravo_n2_asio.dll|x86_64 i686|asio/front|DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"
    "kestravo_n2_blk_coinst.dll|x86_64|integration/coinst|CoInstallerEntryPoint"
    "zelasio.cpl|x86_64 i686|integration/applet|CPlApplet"
)
ARCHIVES=("asio_common|asio/common" "client|client" "blk_margin|drivers/bulk/margin")
IMPORT_LIBS=(-lsetupapi -ladvapi32 -lole32 -loleaut32 -luuid -luser32 -lgdi32 -lcomctl32 -lshell32
             -lavrt -lksuser -lwinmm -lkernel32)

module_sources() { find "$1" -maxdepth 1 \( -name '*.cpp' -o -name '*.c' \) | sort; }

if ! (($#)) && ((status == 0)); then
    # Objects the compile stage did not make (another architecture, kernel-folder helpers).
    : >"$OUT/link-jobs"
    for m in "${MODULES[@]}"; do
        IFS='|' read -r name archs dir exports <<<"$m"
        [ -d "$dir" ] && [ -n "$(module_sources "$dir")" ] || continue
        for arch in $archs; do
            for src in $(module_sources "$dir"); do echo "user $arch $src"; done
            for a in "${ARCHIVES[@]}"; do
                for src in $(module_sources "${a#*|}"); do echo "user $arch $src"; done
            done
        done
    done | sort -u | while read -r kind arch src; do
        [ -f "$OUT/obj/$arch/${src%.*}.o" ] || echo "$kind $arch $src"
    done >"$OUT/link-jobs"
    xargs -P "$JOBS" -L1 bash -c 'COMMON=($COMMON_STR); compile_one "$@"' _ <"$OUT/link-jobs"
    report_compile_failures
fi
if ! (($#)) && ((status == 0)); then
    linked=0
    for arch in x86_64 i686; do
        rm -rf "$OUT/pe/$arch" && mkdir -p "$OUT/pe/$arch"
        for a in "${ARCHIVES[@]}"; do
            objs=$(find "$OUT/obj/$arch/${a#*|}" -maxdepth 1 -name '*.o' 2>/dev/null | sort)
            [ -n "$objs" ] && "$arch-w64-mingw32-ar" rcs "$OUT/pe/$arch/lib${a%%|*}.a" $objs
        done
    done
    for m in "${MODULES[@]}"; do
        IFS='|' read -r name archs dir exports <<<"$m"
        [ -d "$dir" ] && [ -n "$(module_sources "$dir")" ] || continue
        def=$dir/${name%.*}.def
        if [ ! -f "$def" ]; then
            echo "FAILED [link] $name: no $def naming its exports"
            status=1
            continue
        fi
        for arch in $archs; do
            image=$OUT/pe/$arch/$name
            objs=$(module_sources "$dir" | sed -E "s|^(.*)\.[a-z]+$|$OUT/obj/$arch/\1.o|")
            scripts=$(find "$dir" -maxdepth 1 -name '*.rc' | sort)
            for rc in $scripts; do objs+=" $(rc_object "$arch" "$rc")"; done
            kill_at=()
            [ "$arch" = i686 ] && kill_at=(-Wl,--kill-at)  # stdcall exports keep their plain names
            # shellcheck disable=SC2086
            if ! "$arch-w64-mingw32-g++" -shared -static -static-libgcc -static-libstdc++ -o "$image" \
                $objs "$def" "${kill_at[@]}" -L"$OUT/pe/$arch" -lasio_common -lclient -lblk_margin \
                "${IMPORT_LIBS[@]}" >"$OUT/log/link.$arch.$name.log" 2>&1; then
                echo "FAILED [link $arch] $name"
                grep -E 'undefined reference|error' "$OUT/log/link.$arch.$name.log" | sed "s|$OUT/obj/$arch/||; s/^/    /" |
                    sort -u | head -30
                status=1
                continue
            fi
            got=$("$arch-w64-mingw32-objdump" -p "$image" |
                  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -nE 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+//p' | sort | xargs)
            want=$(echo "$exports" | tr ' ' '\n' | sort | xargs)
            if [ "$got" != "$want" ]; then
                echo "FAILED [exports $arch] $name exports \"$got\", Windows calls it through \"$want\""
                status=1
            fi
            # The image's resource section, read back, holds what its scripts say. (windres keeps the
            # languages of an image's resources when it writes them as a script, not as a .res.)
            for rc in $scripts; do
                if ! "$arch-w64-mingw32-windres" -i "$image" -O rc -o "$image.rc" >/dev/null 2>&1 ||
                    ! "$arch-w64-mingw32-windres" -i "$image.rc" -O res -o "$image.res" >/dev/null 2>&1; then
                    echo "FAILED [resources $arch] $name carries no resources of $rc"
                    status=1
                elif ! python3 "$CHECK/rc_compare.py" --root "$ROOT" --script "$rc" --res "$(rc_object "$arch" "$rc" | sed 's/\.o$//')" \
                    --image "$image.res" --target "$arch" --work "$OUT/pe/$arch/$name.table" >"$OUT/log/rsrc.$arch.$name.log"; then
                    echo "FAILED [resources $arch] $name does not carry what $rc says"
                    sed 's/^/    /' "$OUT/log/rsrc.$arch.$name.log" | head -20
                    status=1
                fi
            done
            linked=$((linked + 1))
        done
    done
    echo "windows-check: linked $linked PE images, export tables checked"
fi

# ---- stand-in declarations against the real ones ---------------------------------------------
if ! (($#)) && [ -f "$CHECK/compare.py" ]; then
    if ! python3 "$CHECK/compare.py" --root "$ROOT" --out "$OUT/compare"; then
        status=1
    fi
fi

if ((status)); then
    echo "windows-check: FAILED"
else
    echo "windows-check: passed"
fi
exit $status
