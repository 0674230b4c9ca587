#!/usr/bin/env python3
"""Checks that a resource script means the same to the Windows resource compiler as to the platform's.

    rc_compare.py --root ROOT --script module.rc --res module.res [--image image.res]

module.res is what mingw-w64's windres made of the script; image.res what windres reads back out of
the linked PE image. Every resource of the script must be in both with the same type, name, language
and content, as the platform's resource compiler (platform/rc/rc_table.py) reads the script: dialog
templates control by control, strings, icons and PNG images pixel by pixel, version blocks node by
node, other data byte for byte. Prints one line per difference and exits 1 when there is any.
"""
import argparse
import os
import struct
import sys

ORDINAL_CLASSES = {0x80: "BUTTON", 0x81: "EDIT", 0x82: "STATIC", 0x83: "LISTBOX", 0x84: "SCROLLBAR", 0x85: "COMBOBOX"}
TYPE_IDS = {"RT_ICON": 3, "RT_DIALOG": 5, "RT_STRING": 6, "RT_GROUP_ICON": 14, "RT_VERSION": 16}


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
         "pointSize": 0, "typeface": None, "items": []}
    if style & 0x40:  # DS_SETFONT
        d["pointSize"] = struct.unpack_from("<H", b, p)[0]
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


def compare(rc, parser, res, label, where):
    problems = []
    seen = set()
    for rtype, name, kind, payload, lang in parser.resources:
        tid = TYPE_IDS.get(rtype, rtype[1] if isinstance(rtype, tuple) else rtype)
        key_name = name[1] if isinstance(name, tuple) else name
        what = f"{label}: {rtype} {key_name} (language 0x{lang:04x})"
        if kind == "string":
            got = string_of(res, key_name, lang)
            seen.add((6, (key_name >> 4) + 1, lang))
            if got != payload:
                problems.append(f"{what}: {got!r}, the platform has {payload!r}")
            continue
        if kind == "image" and tid == 14:
            got = icon_pixels(rc, res, key_name, lang, where)
            seen.add((14, key_name, lang))
            if got is None or got[:2] != payload[:2] or got[2] != payload[2]:
                problems.append(f"{what}: the icon's pixels differ")
            continue
        data = res.get((tid, key_name, lang))
        seen.add((tid, key_name, lang))
        if data is None:
            problems.append(f"{what}: missing")
            continue
        if kind == "dialog":
            got = dialog_of(data)
            want = {k: v for k, v in payload.items() if k in got}
            # Window class names compare without regard to case (windres writes them upper-case).
            want["items"] = [dict(i, text=i["text"] or "", cls=i["cls"].upper()) for i in want["items"]]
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
            got = rc.decode_png(data, what)
            if got != payload:
                problems.append(f"{what}: the image's pixels differ")
        elif tid == 16:
            if version_tree(data)[0] != version_tree(payload)[0]:
                problems.append(f"{what}: the version blocks differ:\n    {version_tree(data)[0]}\n    "
                                f"{version_tree(payload)[0]}")
        elif data != payload:
            problems.append(f"{what}: {len(data)} bytes differ from the platform's {len(payload)}")
    for key in res:
        if key[0] == 3:  # icon images belong to their groups
            continue
        if key not in seen:
            problems.append(f"{label}: resource {key} is not in the platform's table")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--res", required=True)
    ap.add_argument("--image")
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.root, "platform", "rc"))
    import rc_table as rc
    pp = rc.Preprocessor([], os.path.join(a.root, "platform", "include"), {})
    tokens = pp.tokens(a.script)
    parser = rc.Parser(tokens, pp.macros, os.path.dirname(os.path.abspath(a.script)), [])
    parser.parse()
    problems = compare(rc, parser, read_res(a.res), os.path.relpath(a.script, a.root) + " (windres)", a.res)
    if a.image:
        problems += compare(rc, parser, read_res(a.image), os.path.basename(a.image) + " (PE image)", a.image)
    for p in problems:
        print("MISMATCH " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
