"""Resource scripts with ordinary lines that the platform's resource compiler (rc_table.py) must either
build as the Windows resource compiler does or refuse, naming the script's file and line.

Each case is a script and the files it names. A case with `stop` must make rc_table.py stop at that
line; any other must build. scripts/windows-check.sh compiles every case with mingw-w64's windres for
each of its targets and compares what windres made with the table the platform loads
(scripts/windows-check/rc_compare.py --cases); rc_table_test.py checks the stops without windres.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import rc_table  # noqa: E402


def bitmap_file():
    """A 2 x 1 24-bit bitmap file."""
    pixels = b"\x00\x00\xff\x00\xff\x00\x00\x00"
    info = struct.pack("<IiiHHIIiiII", 40, 2, 1, 1, 24, 0, len(pixels), 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(info) + len(pixels), 0, 0, 14 + len(info)) + info + pixels


def cursor_file():
    """A 1 x 1 32-bpp cursor file."""
    image = struct.pack("<IiiHHIIiiII", 40, 1, 2, 1, 32, 0, 0, 0, 0, 0, 0) + b"\x01\x02\x03\xff" + b"\0" * 4
    return struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", 1, 1, 0, 0, 0, 0, len(image), 22) + image


def message_file():
    """A message table with one block holding message 1."""
    return struct.pack("<IIII", 1, 1, 1, 16) + struct.pack("<HH", 8, 0) + b"hi\r\n"


class Case:
    """`kept`: the strings the script's conditions leave, in order, where the case is about them."""

    def __init__(self, name, script, files=None, stop=None, targets=("x86_64",), kept=None):
        self.name, self.script, self.files, self.stop, self.targets = name, script, files or {}, stop, targets
        self.kept = kept

    def write(self, folder):
        """Writes the script and its files into folder; returns the script's path."""
        os.makedirs(folder, exist_ok=True)
        for name, data in self.files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        path = os.path.join(folder, self.name + ".rc")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.script)
        return path


def predefined_names_script():
    """A string for each name the preprocessor may define, present only where it is defined."""
    names = sorted(set(n for t in rc_table.TARGETS.values() for n in t))
    lines = ["STRINGTABLE", "BEGIN"]
    for i, name in enumerate(names, 1):
        lines += [f"#ifdef {name}", f'    {i} "{name}"', "#else", f'    {i} "no {name}"', "#endif"]
    return "\n".join(lines + ["END", ""])


def conditions_script(conditions):
    """A string for each condition: "yes" where it holds, "no" where it does not."""
    lines = ["STRINGTABLE", "BEGIN"]
    for i, condition in enumerate(conditions, 1):
        lines += [f"#if {condition}", f'    {i} "yes"', "#else", f'    {i} "no"', "#endif"]
    return "\n".join(lines + ["END", ""])


# Conditions in 64-bit intmax_t and uintmax_t whatever the target, and whether each holds.
WIDE_CONDITIONS = [
    ("0xFFFFFFFFFFFFFFFF == -1", True),  # the constant is unsigned, so -1 converts
    ("-1 < 0u", False),
    ("(1 ? -1 : 0u) > 0", True),  # the result has the type both branches convert to
    ("-1 >> 1 == -1", True),
    ("0xFFFFFFFFFFFFFFFF >> 63 == 1", True),
    ("1u << 63 == 0x8000000000000000", True),
    ("0u - 1 == 0xFFFFFFFFFFFFFFFF", True),
    ("-9223372036854775807 - 1 < 0", True),
    ("7u / 2 == 3 && -7 / 2u > 0", True),
    ("0x7FFFFFFFFFFFFFFF > 0xFFFFFFFF && 1LL == 1ul", True),
    ("0 && (1 << 64) / 0", False),  # not evaluated, so nothing in it is undefined
]

# Conditions whose result C leaves undefined or whose constant has no type: each stops at its line.
UNDEFINED_CONDITIONS = [
    ("shift_into_the_sign", "(1 << 63) < 0"),
    ("shift_by_the_width", "(1 << 64) == 0"),
    ("shift_by_a_negative_count", "4 << -1"),
    ("shift_of_a_negative_value", "-1 << 1"),
    ("signed_overflow", "0x7FFFFFFFFFFFFFFF + 1 > 0"),
    ("quotient_overflow", "(-9223372036854775807 - 1) / -1 > 0"),
    ("division_by_zero", "1 / 0"),  # windres refuses it too
    ("decimal_out_of_intmax", "9223372036854775808 > 0"),
    ("constant_out_of_uintmax", "0x10000000000000000 > 0"),
]


def undefined_condition_case(name, condition):
    """The condition on line 3, with a string either way (windres needs one resource)."""
    return Case(f"condition_{name}", conditions_script([condition]), stop=3, targets=("x86_64", "i686"))


CASES = [
    # Resource types of the resource compiler's own: never a type named by the word.
    Case("bitmap", '// A picture.\n#define IDB_PICTURE 1\n\nIDB_PICTURE BITMAP "picture.bmp"\n',
         {"picture.bmp": bitmap_file()}, stop=4),
    Case("cursor", '1 RCDATA "arrow.cur"\n2 CURSOR "arrow.cur"\n', {"arrow.cur": cursor_file()}, stop=2),
    Case("font", '\n\n3 FONT "small.fnt"\n', {"small.fnt": bytes(range(118))}, stop=3),
    Case("messagetable", '1 MESSAGETABLE "messages.bin"\n', {"messages.bin": message_file()}, stop=1),
    Case("aniicon", '#include <windows.h>\n1 ANIICON "busy.ani"\n', {"busy.ani": b"RIFF\x04\0\0\0ACON"}, stop=2),
    Case("manifest", '1 MANIFEST "app.manifest"\n', {"app.manifest": b"<assembly/>\n"}),
    # Escapes in strings, as the resource compiler reads them.
    Case("escapes", r'''#include <windows.h>
#define WIDE_TEXT L"smile \x263a"
STRINGTABLE
BEGIN
    1 "line one\012line two"
    2 "\101\1012 and \0 within"
    3 "\x41B \x4142 \x7e"
    4 L"\x4142\x41424 \777 \0101"
    5 "tab\there, \b\f\v, quote "" and \\"
    6 WIDE_TEXT
END
1 DIALOGEX 0, 0, 100, 40
CAPTION "Octal\040caption"
FONT 8, "MS Shell Dlg"
BEGIN
    LTEXT "two\012lines", 10, 4, 4, 90, 16
END
'''),
    Case("narrow_high_byte", 'STRINGTABLE\nBEGIN\n    1 "caf\\351"\nEND\n', stop=3),
    Case("code_page_text", 'STRINGTABLE\nBEGIN\n    1 "ok"\n    2 L"caf\u00e9"\nEND\n', stop=4),
    Case("unknown_escape", 'STRINGTABLE\nBEGIN\n    1 "a\\qb"\nEND\n', stop=3),
    Case("bell_or_backspace", 'STRINGTABLE\nBEGIN\n    1 "ok"\n    2 "ding\\a"\nEND\n', stop=4),
    # The preprocessor's names for each target.
    Case("predefined_names", predefined_names_script(), targets=("x86_64", "i686")),
    Case("group_inside_a_branch_that_is_off", '''STRINGTABLE
BEGIN
#ifndef _WIN32
#if 1
    1 "no"
#else
    2 "no either"
#endif
#else
    3 "yes"
#endif
END
''', kept=["yes"]),
    Case("compiler_name", 'STRINGTABLE\nBEGIN\n#ifdef __GNUC__\n    1 "gcc"\n#endif\nEND\n', stop=3),
    # #if and #elif: the first branch that holds is taken, whatever follows.
    Case("elif_after_a_branch_that_is_off", '''STRINGTABLE
BEGIN
#ifdef NOT_DEFINED
    1 "no"
#elif defined(_WIN32)
    1 "yes"
#else
    1 "no else"
#endif
END
''', targets=("x86_64", "i686"), kept=["yes"]),
    Case("elif_chain", '''#define LEVEL 2
#define TWICE (LEVEL * 2)
STRINGTABLE
BEGIN
#if LEVEL == 1
    1 "no"
#elif defined _WIN64 && TWICE == 4
    1 "yes"
#elif LEVEL >= 2
    1 "yes"
#else
    1 "no"
#endif
#if !defined(_WIN32) || UNDEFINED_NAME
    2 "no"
#elif 0 && 1 / 0
    2 "no"
#elif (-7 / 2 == -3) && (-7 % 2 == -1) && 010 == 8 && 0x10 > (1 << 3) ? 1 : 1 / 0
    2 "yes"
#elif 1 / 0
    2 "no"
#endif
END
''', targets=("x86_64", "i686"), kept=["yes", "yes"]),
    Case("elif_inside_a_branch_that_is_off", '''STRINGTABLE
BEGIN
#ifndef _WIN32
#if 0
    1 "no"
#elif 1
    2 "no"
#else
    3 "no"
#endif
#elif 1
    4 "yes"
#else
    5 "no"
#endif
END
''', kept=["yes"]),
    Case("condition_on_a_character", 'STRINGTABLE\nBEGIN\n#if \'A\' == 65\n    1 "yes"\n#endif\nEND\n', stop=3),
    Case("elif_on_a_compiler_name",
         'STRINGTABLE\nBEGIN\n#ifdef NOT_DEFINED\n    1 "no"\n#elif __GNUC__ >= 4\n    1 "gcc"\n#endif\nEND\n', stop=5),
    # A dialog font's weight, italic and character set.
    Case("dialog_font", '''1 DIALOGEX 0, 0, 100, 40
FONT 9, "MS UI Gothic", 700, 1, 0x80
BEGIN
    LTEXT "bold", 10, 4, 4, 90, 8
END
2 DIALOGEX 0, 0, 100, 40
FONT 8, "MS Shell Dlg"
BEGIN
END
3 DIALOGEX 0, 0, 100, 40
FONT 10, "Arial", 300
BEGIN
END
'''),
    # A macro stands for its text, not for its value in parentheses.
    Case("macro_body_is_text", '#define X 1 + 2\n' + conditions_script(["X * 2 == 5"]), targets=("x86_64", "i686"),
         kept=["yes"]),
    Case("wide_conditions", conditions_script([c for c, _ in WIDE_CONDITIONS]), targets=("x86_64", "i686"),
         kept=["yes" if holds else "no" for _, holds in WIDE_CONDITIONS]),
    # `defined` that a macro's body makes is undefined in C.
    Case("defined_from_a_macro", '#define IS_SET defined(_WIN32)\n' + conditions_script(["IS_SET"]), stop=4),
] + [undefined_condition_case(name, condition) for name, condition in UNDEFINED_CONDITIONS]
