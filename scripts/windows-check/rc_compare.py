#!/usr/bin/env python3
"""Checks that a resource script means the same to the Windows resource compiler as to the platform's.

    rc_compare.py --root ROOT --script module.rc --res module.res --work DIR [--target T] [--image image.res]
    rc_compare.py --root ROOT --cases DIR

module.res is what mingw-w64's windres made of the script for target T (x86_64 or i686); image.res
what windres reads back out of the linked PE image. Every resource must be in both as the platform
loads it: the table that the platform's resource compiler (platform/rc/rc_table.py) generates for
T, compiled with the host's C++ compiler and printed by rc_dump.cpp (in DIR). Type, name and
language must agree, and the content: dialog templates field by field (the font's weight, italic
and character set too) and control by control, strings, icons and PNG images pixel by pixel,
version blocks node by node, other data byte for byte. --cases does the same for each script of
platform/rc/tests/script_cases.py, or requires the platform's compiler to stop at the case's line.
Prints one line per difference and exits 1 when there is any.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys

ORDINAL_CLASSES = {0x80: "BUTTON", 0x81: "EDIT", 0x82: "STATIC", 0x83: "LISTBOX", 0x84: "SCROLLBAR", 0x85: "COMBOBOX"}


def sz_or_ord(b, p):
    if b[p:p + 2] == b"\xff\xff":
        return p + 4, struct.unpack_from("<H", b, p + 2)[0]
    e = p
    while b[e:e + 2] != b"\0\0":
        e += 2
    return e + 2, b[p:e].decode("utf-16-le")


def read_res(path):
    """The entries of a .res file: {(type, name, language): data}; ids as ints, names upper-cased."""
    with open(path, "rb") as f:
        d = f.read()
    out, pos = {}, 0
    while pos + 8 <= len(d):
        size, header = struct.unpack_from("<II", d, pos)
        p, rtype = sz_or_ord(d, pos + 8)
        p, name = sz_or_ord(d, p)
        p = (p + 3) & ~3
        _, _, lang = struct.unpack_from("<IHH", d, p)
        if size or rtype != 0:
            key = (rtype if isinstance(rtype, int) else rtype.upper(),
                   name if isinstance(name, int) else name.upper(), lang)
            out[key] = d[pos + header:pos + header + size]
        pos = (pos + header + size + 3) & ~3
    return out


def dialog_of(b):
    """A DLGTEMPLATEEX in the form rc_table.py gives a dialog."""
    ver, sig = struct.unpack_from("<HH", b, 0)
    if (ver, sig) != (1, 0xFFFF):
        raise ValueError("not an extended dialog template")
    _, ex, style, n, x, y, cx, cy = struct.unpack_from("<IIIHhhhh", b, 4)
    p, _ = sz_or_ord(b, 26)
    p, _ = sz_or_ord(b, p)
    p, caption = sz_or_ord(b, p)
    d = {"style": style, "exStyle": ex, "x": x, "y": y, "cx": cx, "cy": cy, "caption": caption or None,
         "pointSize": 0, "weight": 0, "italic": 0, "charset": 1, "typeface": None, "items": []}
    if style & 0x40:  # DS_SETFONT
        d["pointSize"], d["weight"], d["italic"], d["charset"] = struct.unpack_from("<HHBB", b, p)
        p, d["typeface"] = sz_or_ord(b, p + 6)
    for _ in range(n):
        p = (p + 3) & ~3
        _, iex, istyle, ix, iy, icx, icy, cid = struct.unpack_from("<IIIhhhhI", b, p)
        p, cls = sz_or_ord(b, p + 24)
        p, text = sz_or_ord(b, p)
        extra = struct.unpack_from("<H", b, p)[0]
        p += 2 + extra
        cls = ORDINAL_CLASSES.get(cls, cls) if isinstance(cls, int) else cls
        if isinstance(cls, str) and cls.upper() in ORDINAL_CLASSES.values():
            cls = cls.upper()
        d["items"].append({"id": cid & 0xFFFF, "cls": cls, "text": text, "style": istyle, "exStyle": iex,
                           "x": ix, "y": iy, "cx": icx, "cy": icy})
    return d


def version_tree(b, at=0):
    length, vlen, wtype = struct.unpack_from("<HHH", b, at)
    p, key = sz_or_ord(b, at + 6)
    p = (p + 3) & ~3
    vbytes = vlen * 2 if wtype == 1 else vlen
    value = b[p:p + vbytes]
    if wtype == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    p = (p + vbytes + 3) & ~3
    children = []
    while p < at + length:
        child, end = version_tree(b, p)
        children.append(child)
        p = (end + 3) & ~3
    return (key, wtype, value, tuple(children)), at + length


def string_of(res, sid, lang):
    block = res.get((6, (sid >> 4) + 1, lang))
    if block is None:
        return None
    p = 0
    for i in range(16):
        n = struct.unpack_from("<H", block, p)[0]
        if i == (sid & 15):
            return block[p + 2:p + 2 + 2 * n].decode("utf-16-le")
        p += 2 + 2 * n
    return None


def icon_pixels(rc, res, name, lang, where):
    group = res.get((14, name, lang))
    if group is None:
        return None
    _, _, count = struct.unpack_from("<HHH", group, 0)
    entries = []
    for i in range(count):
        w, h, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        entries.append((w or 256, h or 256, bits, size, icon_id))
    # Rebuilt as an icon file, the images read as the platform's compiler reads the script's file.
    data = struct.pack("<HHH", 0, 1, len(entries))
    images, offset = b"", 6 + 16 * len(entries)
    for w, h, bits, size, icon_id in entries:
        img = res.get((3, icon_id, lang), b"")
        data += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, bits, len(img), offset + len(images))
        images += img
    tmp = where + ".ico"
    with open(tmp, "wb") as f:
        f.write(data + images)
    try:
        return rc.decode_icon(tmp)
    finally:
        os.remove(tmp)


def platform_table(rc, root, script, target, work):
    """What the platform loads from the script: the table rc_table.py generates for the target,
    compiled and printed by rc_dump.cpp; one (kind, language, entry) a resource, in script order."""
    include = os.path.join(root, "platform", "include")
    pp = rc.Preprocessor([], include, {}, target)
    parser = rc.Parser(pp.tokens(script), pp.macros, os.path.dirname(os.path.abspath(script)), [])
    parser.parse()
    os.makedirs(work, exist_ok=True)
    source = os.path.abspath(os.path.join(work, "rc_table.cc"))
    with open(source, "w", encoding="utf-8") as f:
        f.write(rc.generate(parser.resources, script))
    program = os.path.join(work, "rc_dump")
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-w", "-I", include, f'-DRC_TABLE_SOURCE="{source}"',
                    os.path.join(root, "scripts", "windows-check", "rc_dump.cpp"), "-o", program], check=True)
    lines = subprocess.run([program], check=True, capture_output=True, text=True).stdout.splitlines()
    entries = [json.loads(line) for line in lines]
    if len(entries) != len(parser.resources):
        raise ValueError(f"{script}: the table holds {len(entries)} resources, the script {len(parser.resources)}")
    return [(r[2], r[4], e) for r, e in zip(parser.resources, entries)]


def text(units):
    return None if units is None else "".join(map(chr, units)) if isinstance(units, list) else units


def key_of(v):
    """A type or name as read_res gives it: an id, or the name upper-cased."""
    return v if isinstance(v, int) else text(v).upper()


def image_of(data):
    _, w, h, _, _ = struct.unpack_from("<IiiHH", data, 0)
    return w, h, data[16:]


def compare(rc, table, res, label, where):
    problems = []
    seen = set()
    for kind, lang, e in table:
        tid, name = key_of(e["type"]), key_of(e["name"])
        what = f"{label}: type {tid} name {name} (language 0x{lang:04x})"
        data = bytes.fromhex(e.get("data", ""))
        if tid == 6:
            got = string_of(res, name, lang)
            want = data.decode("utf-16-le")[:-1]  # without the terminator
            seen.add((6, (name >> 4) + 1, lang))
            if got != want:
                problems.append(f"{what}: {got!r}, the platform has {want!r}")
            continue
        if tid == 14:
            got = icon_pixels(rc, res, name, lang, where)
            seen.add((14, name, lang))
            if got != image_of(data):
                problems.append(f"{what}: the icon's pixels differ")
            continue
        windres = res.get((tid, name, lang))
        seen.add((tid, name, lang))
        if windres is None:
            problems.append(f"{what}: missing")
            continue
        if "dialog" in e:
            got = dialog_of(windres)
            want = dict(e["dialog"], caption=text(e["dialog"]["caption"]), typeface=text(e["dialog"]["typeface"]))
            # Window class names compare without regard to case (windres writes them upper-case).
            want["items"] = [dict(i, text=text(i["text"]), cls=text(i["cls"]).upper()) for i in want["items"]]
            for item in got["items"]:
                item["text"] = item["text"] or ""
                item["cls"] = item["cls"].upper()
            if got != want:
                for k in got:
                    if k != "items" and got[k] != want[k]:
                        problems.append(f"{what}: {k} {got[k]!r}, the platform has {want[k]!r}")
                for g, w in zip(got["items"], want["items"]):
                    if g != w:
                        problems.append(f"{what}: control {w['id']}: {g}, the platform has {w}")
                if len(got["items"]) != len(want["items"]):
                    problems.append(f"{what}: {len(got['items'])} controls, the platform has {len(want['items'])}")
        elif kind == "image":
            if rc.decode_png(windres, what) != image_of(data):
                problems.append(f"{what}: the image's pixels differ")
        elif tid == 16:
            if version_tree(windres)[0] != version_tree(data)[0]:
                problems.append(f"{what}: the version blocks differ:\n    {version_tree(windres)[0]}\n    "
                                f"{version_tree(data)[0]}")
        elif windres != data:
            problems.append(f"{what}: {len(windres)} bytes differ from the platform's {len(data)}")
    for key in res:
        if key[0] == 3:  # icon images belong to their groups
            continue
        if key not in seen:
            problems.append(f"{label}: resource {key} is not in the platform's table")
    return problems


def run_cases(rc, root, out):
    """Every script of platform/rc/tests/script_cases.py, compiled by windres for each of its targets:
    what windres made must be what the platform loads, or the platform's compiler must stop at the
    case's line (where windres refuses the script, that stop is the only answer)."""
    sys.path.insert(0, os.path.join(root, "platform", "rc", "tests"))
    import script_cases
    problems = []
    for case in script_cases.CASES:
        folder = os.path.join(out, case.name)
        shutil.rmtree(folder, ignore_errors=True)
        script = case.write(folder)
        for target in case.targets:
            label = f"rc case {case.name} ({target})"
            res = os.path.join(folder, f"{target}.res")
            made = subprocess.run([f"{target}-w64-mingw32-windres", "-O", "res", "-o", res, script],
                                  capture_output=True, text=True)
            # A case windres refuses (a division by zero in a condition) must stop as well, checked below.
            if made.returncode and case.stop is None:
                problems.append(f"{label}: windres does not compile it: {made.stderr.strip()}")
                continue
            try:
                table = platform_table(rc, root, script, target, os.path.join(folder, target))
            except rc.RcError as e:
                if case.stop is None or not str(e).startswith(f"{script}:{case.stop}: "):
                    problems.append(f"{label}: {e}" + ("" if case.stop is None else f" (must stop at line {case.stop})"))
                continue
            if case.stop is not None:
                problems.append(f"{label}: builds where it must stop at line {case.stop}")
                continue
            problems += compare(rc, table, read_res(res), label, res)
    return problems, sum(len(c.targets) for c in script_cases.CASES)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--script")
    ap.add_argument("--res")
    ap.add_argument("--image")
    ap.add_argument("--target", default="x86_64")
    ap.add_argument("--work", help="a folder for the compiled table")
    ap.add_argument("--cases", metavar="FOLDER", help="check the resource compiler's script cases in FOLDER")
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.root, "platform", "rc"))
    import rc_table as rc
    if a.cases:
        problems, count = run_cases(rc, a.root, a.cases)
    else:
        if not (a.script and a.res and a.work):
            ap.error("--script, --res and --work go together")
        table = platform_table(rc, a.root, a.script, a.target, a.work)
        label = os.path.relpath(a.script, a.root)
        problems = compare(rc, table, read_res(a.res), f"{label} (windres {a.target})", a.res)
        if a.image:
            problems += compare(rc, table, read_res(a.image), os.path.basename(a.image) + " (PE image)", a.image)
    for p in problems:
        print("MISMATCH " + p)
    if a.cases:
        print(f"rc_compare: {count} script case/target pairs, {len(problems)} mismatches")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
