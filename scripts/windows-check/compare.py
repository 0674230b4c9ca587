#!/usr/bin/env python3
"""Generated comparison of the stand-in's declarations (platform/include) with mingw-w64's.

Every object-like macro, enumerator, structure (size and the offsets of its plain fields) and GUID
that platform/include declares is looked up in the mingw-w64 Windows headers. The stand-in's
values come from a probe built with the host compiler against platform/include (a 64-bit build);
the mingw-w64 values from static assertions compiled with the x86_64 cross compiler and, for
GUIDs, from the initializers the mingw-w64 preprocessor produces. Items that mingw-w64 does not declare, or declares as
something else (a function, a string), are left out. Any difference fails the check.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

KERNEL_HEADERS = ["wdm.h", "ntddk.h", "ntstrsafe.h", "usb.h", "usbspec.h", "usbdi.h", "usbdlib.h",
                  "usbioctl.h", "usbbusif.h", "portcls.h", "stdunk.h", "ks.h", "ksmedia.h", "drmk.h"]
USER_HEADERS = ["windows.h", "winioctl.h", "setupapi.h", "objbase.h", "avrt.h", "mmsystem.h", "mmreg.h",
                "dbt.h", "cpl.h", "commctrl.h", "strsafe.h", "psapi.h", "ks.h", "ksmedia.h"]
# Stand-in helpers and include guards, not Windows declarations.
SKIP_NAME = re.compile(r"^(_|STANDIN|Standin|WPP_|TRACE_LEVEL_|NTSTRSAFE_MAX_CCH$)")
MAX_PASSES = 8

# Differences that are understood, each with its reason. Anything else fails the check.
KNOWN = {
    # mingw-w64's ddk/punknown.h puts the 0xC0 in the wrong byte; the stand-in has Windows' value.
    "GUID IID_IUnknown": "mingw-w64 defect (ddk/punknown.h)",
    # Dispatcher objects, lookaside lists and critical sections are opaque to drivers and
    # programs (allocated, then only passed to the system); the stand-in keeps its own state in them.
    "size KWAIT_BLOCK": "opaque object with stand-in state",
    "offset KWAIT_BLOCK.WaitKey": "opaque object with stand-in state",
    "offset KWAIT_BLOCK.WaitType": "opaque object with stand-in state",
    "offset KWAIT_BLOCK.BlockState": "opaque object with stand-in state",
    "offset KTIMER.Period": "opaque object with stand-in state",
    "size NPAGED_LOOKASIDE_LIST": "opaque object with stand-in state",
    "size RTL_CRITICAL_SECTION": "opaque object with stand-in state",
    # The end marker counts the classes of the Windows version the headers describe.
    "value MaxKeyInfoClass": "version-dependent end marker",
}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def collect(include_dir):
    macros, enumerators, structs, guids = set(), set(), {}, set()
    files = [os.path.join(include_dir, f) for f in sorted(os.listdir(include_dir)) if f.endswith(".h")]
    km = os.path.join(include_dir, "km")
    if os.path.isdir(km):
        files += [os.path.join(km, f) for f in sorted(os.listdir(km)) if f.endswith(".h")]
    for path in files:
        text = strip_comments(open(path, encoding="utf-8", errors="replace").read())
        text = re.sub(r"\\\n", " ", text)
        for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+(\S[^\n]*)$", text, re.M):
            name, value = m.group(1), m.group(2).strip()
            if SKIP_NAME.match(name) or value.startswith('"') or "TEXT(" in value or "L\"" in value:
                continue
            macros.add(name)
        for m in re.finditer(r"\benum\b[^{;()]*\{([^}]*)\}", text):
            for item in m.group(1).split(","):
                item = item.strip()
                mm = re.match(r"([A-Za-z_]\w*)", item)
                if mm and not SKIP_NAME.match(mm.group(1)):
                    enumerators.add(mm.group(1))
        for m in re.finditer(r"\bDEFINE_GUID\(\s*(\w+)", text):
            guids.add(m.group(1))
        for m in re.finditer(r"\btypedef\s+struct\s*(\w*)\s*\{", text):
            body_start = m.end()
            depth, i = 1, body_start
            while i < len(text) and depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            body = text[body_start:i - 1]
            tail = re.match(r"\s*(?:DECLSPEC_\w+\s*)?(\w+)", text[i:])
            if not tail:
                continue
            name = tail.group(1)
            if SKIP_NAME.match(name):
                continue
            # Plain top-level fields only (nested unions and structures are skipped).
            flat, depth = [], 0
            for ch in body:
                if ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                elif depth == 0:
                    flat.append(ch)
            fields = []
            for decl in "".join(flat).split(";"):
                decl = decl.strip()
                if not decl or "(" in decl or ":" in decl or decl.startswith(("union", "struct")):
                    continue
                fm = re.search(r"\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*$", decl)
                if fm and len(decl.split()) >= 2:
                    fields.append(fm.group(1))
            structs[name] = fields
    return macros, enumerators, structs, guids


def run(cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def compile_dropping(cmd, path, lines, prefix, keep_error=None):
    """Compiles `prefix + lines`, dropping every line an error points at (except errors that
    keep_error accepts, which are returned), until the rest compiles."""
    kept = list(lines)
    for _ in range(MAX_PASSES):
        with open(path, "w") as f:
            f.write(prefix)
            first = prefix.count("\n") + 1
            for line in kept:
                f.write(line + "\n")
        rc, out = run(cmd)
        if rc == 0:
            return kept, []
        bad, kept_errors = set(), []
        # An error inside a header is blamed on the probe line named by the notes that follow it.
        error, blamed = None, False
        here = re.compile(r"^%s:(\d+):\d+: (error|note|warning)?:?\s*(.*)$" % re.escape(path))
        for text in out.splitlines():
            m = re.match(r"^(\S+):(\d+):\d+: error: (.*)$", text)
            if m:
                error, blamed = m.group(3), False
            h = here.match(text)
            if h and error is not None and not blamed:
                n = int(h.group(1)) - first
                if 0 <= n < len(kept):
                    blamed = True
                    if keep_error and keep_error(error):
                        kept_errors.append((kept[n], error))
                    else:
                        bad.add(n)
        if not bad:
            if kept_errors:
                return kept, kept_errors
            sys.stderr.write(out[-4000:])
            raise SystemExit("compare: %s does not compile and no line is to blame" % path)
        kept = [l for i, l in enumerate(kept) if i not in bad]
    raise SystemExit("compare: %s still fails after %d passes" % (path, MAX_PASSES))


HOST_PRELUDE = r"""#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>
%s
template <class T> requires(std::is_integral_v<T> || std::is_enum_v<T>)
void C(const char *n, T v) { std::printf("C %%s %%zu %%llu\n", n, sizeof(T), (unsigned long long)v); }
void S(const char *n, std::size_t v) { std::printf("S %%s %%zu\n", n, v); }
void O(const char *n, const char *f, std::size_t v) { std::printf("O %%s.%%s %%zu\n", n, f, v); }
void G(const char *n, const GUID &g)
{
    unsigned char b[16];
    std::memcpy(b, &g, 16);
    std::printf("G %%s", n);
    for (unsigned char x : b) std::printf(" %%02x", x);
    std::printf("\n");
}
int main() {
"""


def host_values(root, out, flavour, headers, items):
    macros, enumerators, structs, guids = items
    inc = "\n".join("#if __has_include(<%s>)\n#include <%s>\n#endif" % (h, h) for h in headers)
    lines = ["C(\"%s\", %s);" % (n, n) for n in sorted(macros | enumerators)]
    lines += ["G(\"%s\", %s);" % (n, n) for n in sorted(guids)]
    for name, fields in sorted(structs.items()):
        lines.append("S(\"%s\", sizeof(%s));" % (name, name))
        lines += ["O(\"%s\", \"%s\", offsetof(%s, %s));" % (name, f, name, f) for f in fields]
    src = os.path.join(out, "host_%s.cpp" % flavour)
    exe = os.path.join(out, "host_%s" % flavour)
    prefix = HOST_PRELUDE % inc
    cmd = ["g++", "-std=c++20", "-w", "-I", os.path.join(root, "platform", "include"), src, "-o", exe]
    kept, _ = compile_dropping(cmd, src, lines + ["return 0; }"], prefix)
    rc, text = run([exe])
    if rc:
        raise SystemExit("compare: the stand-in probe failed:\n" + text)
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if parts[0] == "C":
            size = int(parts[2])
            values[("C", parts[1])] = int(parts[3]) & ((1 << (8 * size)) - 1)
        elif parts[0] in ("S", "O"):
            values[(parts[0], parts[1])] = int(parts[2])
        elif parts[0] == "G":
            values[("G", parts[1])] = bytes(int(x, 16) for x in parts[2:])
    return values


def mingw_flags(flavour, arch, check_include):
    sysroot = "/usr/%s-w64-mingw32/include" % arch
    flags = ["-std=c++20", "-fsyntax-only", "-w", "-I", check_include, "-include", "kestravo_wincompat.h"]
    if flavour == "kernel":
        flags += ["-D_KERNEL_MODE=1", "-DWINCHECK_KERNEL=1", "-isystem", sysroot + "/ddk"]
    return flags


def mingw_check(out, flavour, arch, headers, host, check_include, layouts):
    inc = "\n".join("#include <%s>" % h for h in headers
                    if os.path.exists("/usr/%s-w64-mingw32/include/%s" % (arch, h)) or
                    os.path.exists("/usr/%s-w64-mingw32/include/ddk/%s" % (arch, h)))
    prefix = inc + "\n#include <stddef.h>\n" \
        "#define KC_(x) ((unsigned long long)(x) & (sizeof(x) >= 8 ? ~0ULL : ((1ULL << (8 * sizeof(x))) - 1)))\n"
    lines = []
    for (kind, name), value in sorted(host.items()):
        if kind == "C":
            lines.append("static_assert(KC_(%s) == %#xULL, \"value %s\");" % (name, value, name))
        elif kind == "S" and layouts:
            lines.append("static_assert(sizeof(%s) == %d, \"size %s\");" % (name, value, name))
        elif kind == "O" and layouts:
            s, f = name.split(".")
            lines.append("static_assert(offsetof(%s, %s) == %d, \"offset %s\");" % (s, f, value, name))
    src = os.path.join(out, "mingw_%s_%s.cpp" % (flavour, arch))
    cmd = ["%s-w64-mingw32-g++" % arch] + mingw_flags(flavour, arch, check_include) + [src]
    kept, failures = compile_dropping(cmd, src, lines, prefix,
                                      keep_error=lambda e: e.startswith("static assertion failed"))
    return kept, failures


def mingw_guids(out, flavour, arch, headers, check_include):
    inc = "\n".join("#include <%s>" % h for h in headers
                    if os.path.exists("/usr/%s-w64-mingw32/include/%s" % (arch, h)) or
                    os.path.exists("/usr/%s-w64-mingw32/include/ddk/%s" % (arch, h)))
    src = os.path.join(out, "mingw_guids_%s.cpp" % flavour)
    with open(src, "w") as f:
        f.write("#define INITGUID\n" + inc + "\n")
    # INITGUID on the command line: the force-included compat header pulls in the GUID headers
    # before the source's own first line.
    flags = [x for x in mingw_flags(flavour, arch, check_include) if x != "-fsyntax-only"]
    rc, text = run(["%s-w64-mingw32-g++" % arch, "-E", "-P", "-DINITGUID"] + flags + [src])
    if rc:
        sys.stderr.write(text[-3000:])
        raise SystemExit("compare: mingw-w64 headers do not preprocess for GUIDs")
    guids = {}
    for m in re.finditer(r"\bGUID\b[^;={}]*?\b(\w+)\s*=\s*\{([^;]*?)\}\s*;", text):
        parts = re.sub(r"\(\s*\w+\s*\)", " ", m.group(2))
        parts = [p.strip(" ()\t\n{}") for p in re.split(r"[,{}]", parts)]
        parts = [p for p in parts if p]
        try:
            nums = [int(re.sub(r"[uUlL]+$", "", p), 0) for p in parts]
        except ValueError:
            continue
        if len(nums) != 11:
            continue
        b = nums[0].to_bytes(4, "little") + nums[1].to_bytes(2, "little") + nums[2].to_bytes(2, "little")
        b += bytes(x & 0xFF for x in nums[3:])
        guids[m.group(1)] = b
    return guids


def fmt_guid(b):
    d1, d2, d3 = int.from_bytes(b[0:4], "little"), int.from_bytes(b[4:6], "little"), int.from_bytes(b[6:8], "little")
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, b[8:10].hex().upper(), b[10:].hex().upper())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    check_include = os.path.join(args.root, "scripts", "windows-check", "include")
    items = collect(os.path.join(args.root, "platform", "include"))
    # What the compat header itself declares is the stand-in's own text again: not compared.
    compat = strip_comments(open(os.path.join(check_include, "kestravo_wincompat.h")).read())
    own = set(re.findall(r"#define\s+(\w+)", compat)) | set(re.findall(r"DEFINE_GUID\(\s*(\w+)", compat))
    own |= set(re.findall(r"\}\s*(\w+)\s*,\s*\*", compat))
    macros, enumerators, structs, guids = items
    items = (macros - own, enumerators - own, {k: v for k, v in structs.items() if k not in own}, guids - own)
    report, mismatches = [], []
    compared = {"value": 0, "size": 0, "offset": 0, "GUID": 0}
    # The stand-in is a 64-bit build: its values are compared with the x86_64 headers.
    def one(flavour, headers):
        host = host_values(args.root, args.out, flavour, headers, items)
        kept, failures = mingw_check(args.out, flavour, "x86_64", headers, host, check_include, True)
        return host, kept, failures, mingw_guids(args.out, flavour, "x86_64", headers, check_include)
    flavours = (("kernel", KERNEL_HEADERS), ("user", USER_HEADERS))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        futures = {f: pool.submit(one, f, h) for f, h in flavours}
        results = {f: fu.result() for f, fu in futures.items()}
    for flavour, headers in flavours:
        host, kept, failures, mg = results[flavour]
        for line in kept:
            kind = re.search(r'"(\w+) ', line).group(1)
            compared[kind] += 1
            report.append("%s %s" % (flavour, line))
        for line, error in failures:
            label = re.search(r'"([^"]+)"', line).group(1)
            if label in KNOWN:
                report.append("%s KNOWN %s: %s" % (flavour, label, KNOWN[label]))
                continue
            mismatches.append("%s: %s (stand-in: %s)" % (flavour, error, line))
        for (kind, name), value in sorted(host.items()):
            if kind != "G" or name not in mg:
                continue
            compared["GUID"] += 1
            report.append("%s GUID %s %s" % (flavour, name, fmt_guid(value)))
            if mg[name] != value:
                if "GUID " + name in KNOWN:
                    report.append("%s KNOWN GUID %s: %s" % (flavour, name, KNOWN["GUID " + name]))
                    continue
                mismatches.append("%s: GUID %s is %s in mingw-w64, %s in the stand-in" %
                                  (flavour, name, fmt_guid(mg[name]), fmt_guid(value)))
    with open(os.path.join(args.out, "report.txt"), "w") as f:
        f.write("\n".join(report) + "\n")
    print("compare: %d values, %d sizes, %d offsets, %d GUIDs compared with mingw-w64 (%s)" %
          (compared["value"], compared["size"], compared["offset"], compared["GUID"],
           os.path.join(args.out, "report.txt")))
    for m in sorted(set(mismatches)):
        print("MISMATCH " + m)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
