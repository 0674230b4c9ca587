#!/usr/bin/env python3
r"""The platform's resource compiler: reads a module's resource script (.rc) and writes the C++
resource table that the platform loads in place of a PE resource section (winresrc.h).

    rc_table.py --include platform/include [-I dir]... [-D NAME=VALUE]... [--target x86_64|i686] -o out.cc
                [--depfile out.d] module.rc

What it understands is what the package's scripts use, with the resource compiler's meaning:
  #include "file.h" (searched beside the script, then in -I folders), #include <header.h> (the
  platform's header of that name gives its numeric #defines), #define NAME value, #if/#ifdef/#ifndef/
  #elif/#else/#endif (a condition as the C preprocessor reads it), LANGUAGE, ICON, user-defined types with a file (PNG, RT_MANIFEST, ...), STRINGTABLE,
  DIALOG/DIALOGEX with STYLE, EXSTYLE, CAPTION, FONT and the control statements LTEXT, CTEXT, RTEXT,
  GROUPBOX, LISTBOX, COMBOBOX, EDITTEXT, PUSHBUTTON, DEFPUSHBUTTON, CHECKBOX, AUTOCHECKBOX,
  RADIOBUTTON, AUTORADIOBUTTON, CONTROL, and VERSIONINFO with its fixed part and string blocks.
The preprocessor defines the names the Windows resource compiler defines for the target (RC_INVOKED,
_WIN32, _WIN64 on x86_64, ...); strings take its escapes (octal, \x, \n, ...). Anything else stops
with the script's file and line, so a script never compiles to less than it says: another resource
type of the resource compiler's own (BITMAP, CURSOR, FONT, ...), a condition on another of the
compiler's own names, one it cannot read (a character) or one whose result C leaves undefined (a
shift by a negative count or by 64 or more, a division by zero, a signed overflow), a character that
depends on the script's code page.

Images become the platform's pixel blocks (RESOURCE_IMAGE, 32-bpp BGRA, straight alpha): a PNG file
is decoded, an icon file gives its 32 x 32 image (else its largest). A version block is written in
the VS_VERSIONINFO layout Windows keeps in an image; a manifest and other files are carried as bytes.
"""
import argparse
import functools
import os
import re
import struct
import sys
import zlib


class RcError(Exception):
    pass


# ---- constants ------------------------------------------------------------------------------------

TYPE_NAMES = {  # casts met in the platform's #defines
    "DWORD", "LONG", "ULONG", "UINT", "WORD", "BYTE", "int", "unsigned", "long", "short", "USHORT", "SHORT",
    "HRESULT", "NTSTATUS", "ULONG_PTR", "LONG_PTR", "INT", "char", "WCHAR", "ULONGLONG", "LONGLONG", "HANDLE",
}


def tokenize_expr(text):
    return re.findall(r"0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*|[A-Za-z_]\w*|<<|>>|[-+*/|&~^()!,]", text)


class Evaluator:
    """Integer expressions of the preprocessor and of resource statements, with NOT as RC has it."""

    def __init__(self, macros):
        self.macros = macros

    def value(self, text, where, depth=0):
        self.toks = tokenize_expr(text)
        self.pos = 0
        self.where = where
        self.depth = depth
        v = self.expr_or()
        if self.pos != len(self.toks):
            raise RcError(f"{where}: cannot evaluate '{text}'")
        return v & 0xFFFFFFFF

    def peek(self):
        return self.toks[self.pos] if self.pos < len(self.toks) else None

    def take(self):
        t = self.peek()
        self.pos += 1
        return t

    # Binary operators by precedence, loosest first, as C has them.
    LEVELS = [
        {"|": lambda a, b: a | b},
        {"^": lambda a, b: a ^ b},
        {"&": lambda a, b: a & b},
        {"<<": lambda a, b: a << b, ">>": lambda a, b: a >> b},
        {"+": lambda a, b: a + b, "-": lambda a, b: a - b},
        {"*": lambda a, b: a * b, "/": lambda a, b: a // b},
    ]

    def expr_or(self, level=0):
        if level == len(self.LEVELS):
            return self.unary()
        ops = self.LEVELS[level]
        v = self.expr_or(level + 1)
        while self.peek() in ops:
            op = ops[self.take()]
            v = op(v, self.expr_or(level + 1))
        return v

    def unary(self):
        t = self.peek()
        if t == "~":
            self.take()
            return ~self.unary() & 0xFFFFFFFF
        if t == "-":
            self.take()
            return -self.unary()
        if t == "!":
            self.take()
            return 0 if self.unary() else 1
        if t == "(":
            # A cast to a known type is skipped.
            if self.pos + 2 < len(self.toks) and self.toks[self.pos + 1] in TYPE_NAMES and self.toks[self.pos + 2] == ")":
                self.pos += 3
                return self.unary()
            self.take()
            v = self.expr_or()
            if self.take() != ")":
                raise RcError(f"{self.where}: unbalanced parentheses")
            return v
        return self.primary()

    def primary(self):
        t = self.take()
        if t is None:
            raise RcError(f"{self.where}: expression ends early")
        m = re.fullmatch(r"(0[xX][0-9a-fA-F]+|\d+)[uUlL]*", t)
        if m:
            return int(m.group(1), 0)
        if re.fullmatch(r"[A-Za-z_]\w*", t):
            if t in ("MAKEINTRESOURCE", "MAKEINTRESOURCEW", "MAKELANGID") and self.peek() == "(":
                self.take()
                a = self.expr_or()
                b = None
                if self.peek() == ",":
                    self.take()
                    b = self.expr_or()
                if self.take() != ")":
                    raise RcError(f"{self.where}: unbalanced parentheses")
                return a if b is None else (b << 10) | a
            if t in self.macros:
                if self.depth > 32:
                    raise RcError(f"{self.where}: '{t}' does not resolve")
                sub = Evaluator(self.macros)
                return sub.value(self.macros[t], self.where, self.depth + 1)
            raise RcError(f"{self.where}: unknown name '{t}'")
        raise RcError(f"{self.where}: unexpected '{t}'")


@functools.lru_cache(maxsize=None)
def platform_macros(include_dir):
    """Every numeric #define of the platform's headers (values that do not evaluate are left out)."""
    raw = {}
    for f in sorted(os.listdir(include_dir)):
        if f.endswith(".h"):
            with open(os.path.join(include_dir, f), encoding="utf-8", errors="replace") as h:
                for line in h:
                    m = re.match(r"\s*#\s*define\s+([A-Za-z_]\w*)\s+(.+?)\s*(//.*)?$", line)
                    if m and "(" not in m.group(1):
                        raw.setdefault(m.group(1), m.group(2))
    good = {}
    ev = Evaluator(raw)
    for name, text in raw.items():
        try:
            ev.value(text, name)
            good[name] = text
        except (RcError, RecursionError, ZeroDivisionError):
            pass
    return good


# ---- preprocessing and tokens ---------------------------------------------------------------------

class Token:
    __slots__ = ("kind", "text", "where")

    def __init__(self, kind, text, where):
        self.kind, self.text, self.where = kind, text, where

    def __repr__(self):
        return f"{self.kind}:{self.text}"


def rc_string(body, where, wide):
    """An RC string literal's text: "" is a quote, backslash escapes as the resource compiler reads
    them (octal of up to three digits, \\x of up to two hexadecimal digits, four in an L"..." string).
    A narrow string's bytes above 0x7F mean what the script's code page says, so they stop."""
    out = []
    i = 0
    simple = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f", "v": "\v", "\\": "\\", '"': '"'}
    while i < len(body):
        c = body[i]
        if c == '"' and i + 1 < len(body) and body[i + 1] == '"':
            out.append('"')
            i += 2
            continue
        if ord(c) > 0x7F:
            raise RcError(f"{where}: '{c}' in a string depends on the script's code page; write it as an "
                          f"escape in an L\"...\" string")
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            octal = re.match(r"[0-7]{1,3}", body[i + 1:])
            hexa = re.match(r"[0-9a-fA-F]{1,%d}" % (4 if wide else 2), body[i + 2:]) if n == "x" else None
            if octal:
                value = int(octal.group(0), 8)
                i += 1 + len(octal.group(0))
            elif hexa:
                value = int(hexa.group(0), 16)
                i += 2 + len(hexa.group(0))
            elif n in simple:
                out.append(simple[n])
                i += 2
                continue
            elif n == "a":
                raise RcError(f"{where}: \\a is a bell to the resource compiler's documentation and a backspace to "
                              f"windres: write \\007 or \\b")
            else:
                raise RcError(f"{where}: unknown escape \\{n}")
            if not wide:
                value &= 0xFF
                if value > 0x7F:
                    raise RcError(f"{where}: byte 0x{value:02X} in a string depends on the script's code page; "
                                  f"write it in an L\"...\" string")
            out.append(chr(value))
            continue
        out.append(c)
        i += 1
    return "".join(out)


# What the Windows resource compiler's preprocessor defines for each target (mingw-w64's windres runs
# the target's C preprocessor): the system's and the processor's names. Other names of the compiler's
# own (a leading underscore and a capital, or two underscores) are not known here: #ifdef of one stops.
WINDOWS_NAMES = ["RC_INVOKED", "WIN32", "_WIN32", "__WIN32", "__WIN32__", "WINNT", "__WINNT", "__WINNT__"]
TARGETS = {
    "x86_64": WINDOWS_NAMES + ["WIN64", "_WIN64", "__WIN64", "__WIN64__", "__x86_64", "__x86_64__", "__amd64",
                               "__amd64__"],
    "i686": WINDOWS_NAMES + ["_X86_", "i386", "__i386", "__i386__"],
}


def reserved(name):
    return re.match(r"__|_[A-Z]", name) is not None


class Group:
    """An #if group being read: whether its current branch is on and whether one has been taken."""

    def __init__(self, on, outer_on):
        self.on = on
        # Inside a group that is off no branch is ever taken.
        self.taken = on or not outer_on
        self.seen_else = False


INTMAX_MIN, INTMAX_MAX, UINTMAX_MAX = -(1 << 63), (1 << 63) - 1, (1 << 64) - 1


class ConditionEvaluator:
    """The expression of an #if or #elif line, as the C preprocessor reads it: macros replaced by their
    text, `defined`, integer constants as intmax_t or uintmax_t (64 bits, the usual conversions
    between them), any other name as 0, and C's operators with their precedence. Where C leaves the
    result undefined (a shift by a negative count or by the width or more, a division by zero, a
    signed result out of range) it stops, and so it does on anything else it cannot read (characters,
    floating constants), so a branch is never taken on a guess. A value is (number, unsigned)."""

    TOKEN = re.compile(r"\s*(?:(\.?\d(?:[eEpP][-+]|[\w.])*)|([A-Za-z_]\w*)|"
                       r"(&&|\|\||<<|>>|<=|>=|==|!=|[-+*/%<>!~&|^?:()]))")
    SUFFIX = re.compile(r"(?:[uU](?:ll|LL|[lL])?|(?:ll|LL|[lL])[uU]?)?")
    COMPARE = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
               ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}
    # Binary operators by precedence, loosest first.
    LEVELS = [{"||"}, {"&&"}, {"|"}, {"^"}, {"&"}, {"==", "!="}, {"<", ">", "<=", ">="}, {"<<", ">>"},
              {"+", "-"}, {"*", "/", "%"}]

    def __init__(self, preprocessor, where):
        self.pp, self.where = preprocessor, where
        self.unevaluated = 0  # inside an operand that && || ?: leave unevaluated: nothing there is undefined

    def fail(self, text):
        raise RcError(f"{self.where}: {text}")

    def undefined(self, text):
        """A result C leaves undefined: a stop, unless the operand is not evaluated."""
        if not self.unevaluated:
            self.fail(f"{text}: the result is undefined in C")

    def constant(self, text):
        """An integer constant's value and whether it is unsigned, as the preprocessor types it."""
        m = re.fullmatch(r"(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9]\d*)(\w*)", text)
        if not m or not self.SUFFIX.fullmatch(m.group(2)):
            self.fail(f"{text} is no integer constant")
        digits = m.group(1)
        value = int(digits, 8 if re.fullmatch(r"0\d+", digits) else 0)
        unsigned = bool(re.search(r"[uU]", m.group(2)))
        if value > UINTMAX_MAX:
            self.fail(f"{text} does not fit in uintmax_t")
        if not unsigned and value > INTMAX_MAX:
            if digits[0] != "0":
                # A decimal constant never becomes unsigned by itself: out of intmax_t it has no type.
                self.fail(f"{text} does not fit in intmax_t (write it with a u suffix)")
            unsigned = True
        return value, unsigned

    def lex(self, text):
        out, i = [], 0
        text = text.rstrip()
        while i < len(text):
            m = self.TOKEN.match(text, i)
            if not m:
                self.fail(f"a condition cannot hold {text[i:].strip()}")
            out.append(self.constant(m.group(1)) if m.group(1) is not None else m.group(2) or m.group(3))
            i = m.end()
        return out

    def expand(self, tokens, active, from_macro=False):
        """The tokens with `defined` resolved and every other name replaced by its body's tokens (its
        text, without parentheses around it), rescanned; a name that is no macro is 0."""
        out, i = [], 0
        while i < len(tokens):
            t = tokens[i]
            i += 1
            if t == "defined":
                if from_macro:
                    self.fail("defined comes from a macro's body")
                paren = i < len(tokens) and tokens[i] == "("
                at = i + 1 if paren else i
                name = tokens[at] if at < len(tokens) else None
                if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_]\w*", name):
                    self.fail("defined needs a name")
                i = at + 1
                if paren:
                    if i >= len(tokens) or tokens[i] != ")":
                        self.fail("defined( needs its )")
                    i += 1
                out.append((int(self.pp.is_defined(name, self.where)), False))
            elif isinstance(t, str) and re.fullmatch(r"[A-Za-z_]\w*", t):
                if t in active or not self.pp.is_defined(t, self.where):
                    out.append((0, False))
                else:
                    out += self.expand(self.lex(self.pp.macros[t]), active | {t}, True)
            else:
                out.append(t)
        return out

    def value(self, text):
        self.toks = self.expand(self.lex(text), frozenset())
        self.pos = 0
        v = self.conditional()
        if self.pos != len(self.toks):
            self.fail(f"cannot evaluate '{text}'")
        return v[0]

    def peek(self):
        return self.toks[self.pos] if self.pos < len(self.toks) else None

    def take(self):
        t = self.peek()
        self.pos += 1
        return t

    def expect(self, t):
        if self.take() != t:
            self.fail(f"'{t}' expected")

    def conditional(self):
        c = self.binary(0)
        if self.peek() != "?":
            return c
        self.take()
        a = self.operand(not c[0], self.conditional)
        self.expect(":")
        b = self.operand(c[0], self.conditional)
        # The result has the type both operands convert to, whichever is chosen.
        unsigned = a[1] or b[1]
        v = a[0] if c[0] else b[0]
        return (v & UINTMAX_MAX if unsigned else v), unsigned

    def operand(self, unevaluated, read):
        self.unevaluated += bool(unevaluated)
        try:
            return read()
        finally:
            self.unevaluated -= bool(unevaluated)

    def binary(self, level):
        if level == len(self.LEVELS):
            return self.unary()
        ops = self.LEVELS[level]
        v = self.binary(level + 1)
        while isinstance(self.peek(), str) and self.peek() in ops:
            op = self.take()
            b = self.operand((op == "||" and v[0]) or (op == "&&" and not v[0]), lambda: self.binary(level + 1))
            v = self.apply(op, v, b)
        return v

    def signed(self, v, op):
        if not INTMAX_MIN <= v <= INTMAX_MAX:
            self.undefined(f"'{op}' overflows intmax_t")
            return 0
        return v

    def apply(self, op, a, b):
        (x, xu), (y, yu) = a, b
        if op == "||":
            return int(bool(x) or bool(y)), False
        if op == "&&":
            return int(bool(x) and bool(y)), False
        if op in ("<<", ">>"):
            # The result has the left operand's type; the count must lie within its width.
            if y < 0 or y >= 64:
                self.undefined(f"a shift by {y}")
                return 0, xu
            if op == ">>":
                return x >> y, xu  # a negative value shifts in its sign, as gcc does
            if xu:
                return (x << y) & UINTMAX_MAX, True
            if x < 0:
                self.undefined(f"a left shift of {x}")
                return 0, False
            return self.signed(x << y, op), False
        # The usual arithmetic conversions: either operand unsigned makes both unsigned.
        unsigned = xu or yu
        if unsigned:
            x, y = x & UINTMAX_MAX, y & UINTMAX_MAX
        if op in self.COMPARE:
            return int(self.COMPARE[op](x, y)), False
        if op in ("/", "%"):
            if y == 0:
                self.undefined("a division by zero")
                return 0, unsigned
            q = abs(x) // abs(y) * (1 if (x < 0) == (y < 0) else -1)  # C truncates toward zero
            if not unsigned:
                q = self.signed(q, op)
            return (q if op == "/" else x - q * y), unsigned
        r = {"|": x | y, "^": x ^ y, "&": x & y, "+": x + y, "-": x - y, "*": x * y}[op]
        return (r & UINTMAX_MAX, True) if unsigned else (self.signed(r, op), False)

    def unary(self):
        t = self.take()
        if t is None:
            self.fail("the condition ends early")
        if isinstance(t, tuple):
            return t
        if t == "(":
            v = self.conditional()
            self.expect(")")
            return v
        if t in ("!", "~", "-", "+"):
            x, u = self.unary()
            if t == "!":
                return int(not x), False
            if t == "+":
                return x, u
            r = ~x if t == "~" else -x
            return (r & UINTMAX_MAX, True) if u else (self.signed(r, t), False)
        self.fail(f"unexpected '{t}' in a condition")


class Preprocessor:
    def __init__(self, include_dirs, platform_dir, defines, target="x86_64"):
        self.include_dirs = include_dirs
        self.platform = platform_macros(platform_dir)
        self.macros = dict(self.platform)
        self.macros.update({name: "1" for name in TARGETS[target]})
        self.macros.update(defines)
        self.files = []

    def find(self, name, beside):
        for d in [beside] + self.include_dirs:
            p = os.path.join(d, name)
            if os.path.isfile(p):
                return os.path.abspath(p)
        return None

    def tokens(self, path):
        out = []
        self.run(path, out)
        return out

    def run(self, path, out):
        self.files.append(os.path.abspath(path))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        # Block comments keep their line breaks so line numbers stay right.
        text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
        lines = text.split("\n")
        groups = []  # the open #if groups, innermost last
        for number, line in enumerate(lines, 1):
            where = f"{path}:{number}"
            d = re.match(r"\s*#\s*(\w+)\s*(.*)$", line)
            if d:
                word, rest = d.group(1), re.sub(r"\s*//.*$", "", d.group(2)).strip()
                if word in ("if", "ifdef", "ifndef"):
                    outer_on = all(g.on for g in groups)
                    groups.append(Group(outer_on and self.condition(word, rest, where), outer_on))
                elif word in ("elif", "else"):
                    if not groups:
                        raise RcError(f"{where}: #{word} without #if")
                    g = groups[-1]
                    if g.seen_else:
                        raise RcError(f"{where}: #{word} after #else")
                    g.seen_else = word == "else"
                    # Only the first branch that holds is taken; a later one is not even evaluated.
                    on = not g.taken and (word == "else" or self.condition("if", rest, where))
                    g.on = on
                    g.taken = g.taken or on
                elif word == "endif":
                    if not groups:
                        raise RcError(f"{where}: #endif without #if")
                    groups.pop()
                elif not all(g.on for g in groups):
                    continue
                elif word == "include":
                    m = re.fullmatch(r'"([^"]+)"|<([^>]+)>', rest)
                    if not m:
                        raise RcError(f"{where}: bad #include")
                    if m.group(1):
                        found = self.find(m.group(1), os.path.dirname(path))
                        if not found:
                            raise RcError(f"{where}: {m.group(1)} not found")
                        self.run(found, out)
                    # A system header's constants are the platform's, read at start.
                elif word == "define":
                    m = re.fullmatch(r"([A-Za-z_]\w*)(?:\s+(.*))?", rest)
                    if not m:
                        raise RcError(f"{where}: bad #define")
                    self.macros[m.group(1)] = (m.group(2) or "").strip()
                elif word == "undef":
                    self.macros.pop(rest, None)
                elif word == "pragma":
                    pass
                else:
                    raise RcError(f"{where}: #{word} is not understood")
                continue
            if not all(g.on for g in groups):
                continue
            self.lex(line, where, out)
        if groups:
            raise RcError(f"{path}: #if without #endif")

    def is_defined(self, name, where):
        if name not in self.macros and reserved(name) and not any(name in t for t in TARGETS.values()):
            raise RcError(f"{where}: {name} is the compiler's own name, and whether the Windows "
                          f"resource compiler defines it is not known here")
        return name in self.macros

    def condition(self, word, rest, where):
        """Whether the branch of an #if, #ifdef, #ifndef or #elif line holds."""
        if word in ("ifdef", "ifndef"):
            if not re.fullmatch(r"[A-Za-z_]\w*", rest):
                raise RcError(f"{where}: #{word} needs one name")
            return self.is_defined(rest, where) == (word == "ifdef")
        if not rest:
            raise RcError(f"{where}: #{word} needs an expression")
        return ConditionEvaluator(self, where).value(rest) != 0

    def lex(self, line, where, out):
        i = 0
        while i < len(line):
            c = line[i]
            if c.isspace():
                i += 1
            elif line.startswith("//", i):
                break
            elif c == '"' or (c in "Ll" and line[i + 1:i + 2] == '"'):
                wide = c != '"'
                if wide:
                    i += 1
                j = i + 1
                while j < len(line):
                    if line[j] == "\\":
                        j += 2
                        continue
                    if line[j] == '"':
                        if line[j + 1:j + 2] == '"':
                            j += 2
                            continue
                        break
                    j += 1
                if j >= len(line):
                    raise RcError(f"{where}: unterminated string")
                out.append(Token("str", rc_string(line[i + 1:j], where, wide), where))
                i = j + 1
            else:
                m = re.match(r"0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*|[A-Za-z_]\w*|<<|>>|[-+*/|&~^()!,{}]", line[i:])
                if not m:
                    raise RcError(f"{where}: unexpected '{c}'")
                word = m.group(0)
                i += len(word)
                if re.fullmatch(r"[A-Za-z_]\w*", word) and word in self.macros and \
                        re.match(r'L?"', self.macros[word]):
                    # A string macro stands for its string.
                    s = re.fullmatch(r'(L?)"(.*)"', self.macros[word])
                    if not s:
                        raise RcError(f"{where}: {word} is not one string")
                    out.append(Token("str", rc_string(s.group(2), where, s.group(1) == "L"), where))
                else:
                    out.append(Token("word", word, where))


# ---- statements -----------------------------------------------------------------------------------

class Parser:
    def __init__(self, tokens, macros, script_dir, include_dirs):
        self.t = tokens
        self.i = 0
        self.ev = Evaluator(macros)
        self.dir = script_dir
        self.include_dirs = include_dirs
        self.files = []
        self.resources = []  # (type, name, kind, payload, language)
        self.language = 0x0409  # the resource compiler's, until a LANGUAGE statement

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else None

    def where(self):
        tok = self.peek() or (self.t[-1] if self.t else None)
        return tok.where if tok else "<end>"

    def take(self):
        tok = self.peek()
        if tok is None:
            raise RcError(f"{self.where()}: script ends early")
        self.i += 1
        return tok

    def word(self, *allowed):
        tok = self.take()
        if tok.kind != "word" or (allowed and tok.text.upper() not in allowed):
            raise RcError(f"{tok.where}: expected {' or '.join(allowed) or 'a word'}, found {tok.text!r}")
        return tok.text

    def string(self):
        tok = self.take()
        if tok.kind != "str":
            raise RcError(f"{tok.where}: expected a string, found {tok.text!r}")
        return tok.text

    def comma(self):
        tok = self.peek()
        if tok is not None and tok.kind == "word" and tok.text == ",":
            self.i += 1
            return True
        return False

    def at_block(self, *words):
        tok = self.peek()
        return tok is not None and tok.kind == "word" and tok.text.upper() in words

    def number(self, style=False):
        """An expression up to the next comma or statement end; with style, NOT x clears x."""
        parts = []
        depth = 0
        while True:
            tok = self.peek()
            if tok is None or tok.kind != "word":
                break
            if depth == 0 and tok.text == ",":
                break
            if tok.text == "(":
                depth += 1
            elif tok.text == ")":
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and parts and re.fullmatch(r"[A-Za-z_0-9]\w*", parts[-1].text) and \
                    re.fullmatch(r"[A-Za-z_0-9]\w*", tok.text) and tok.text.upper() != "NOT" and \
                    parts[-1].text.upper() != "NOT":
                break  # two operands in a row: the next statement begins
            parts.append(tok)
            self.i += 1
        if not parts:
            raise RcError(f"{self.where()}: expected a number")
        where = parts[0].where
        if not style:
            return self.ev.value(" ".join(p.text for p in parts), where)
        # "a | NOT b | c": NOT clears its operand from what stands before it.
        text = " ".join(p.text for p in parts)
        set_bits, clear_bits = 0, 0
        for term in re.split(r"\|", text):
            term = term.strip()
            m = re.fullmatch(r"NOT\s+(.+)", term, flags=re.I)
            if m:
                v = self.ev.value(m.group(1), where)
                set_bits &= ~v
                clear_bits |= v
            else:
                v = self.ev.value(term, where)
                set_bits |= v
                clear_bits &= ~v
        return set_bits, clear_bits

    def name_or_id(self):
        tok = self.take()
        if tok.kind == "str":
            return tok.text
        try:
            self.i -= 1
            return ("id", self.number())
        except RcError:
            raise RcError(f"{tok.where}: '{tok.text}' is neither a number nor a known name")

    def file_path(self, name, where):
        for d in [self.dir] + self.include_dirs:
            p = os.path.join(d, name.replace("\\", "/"))
            if os.path.isfile(p):
                self.files.append(os.path.abspath(p))
                return p
        raise RcError(f"{where}: file {name} not found")

    def parse(self):
        while self.peek() is not None:
            tok = self.peek()
            if tok.kind == "word" and tok.text.upper() == "LANGUAGE":
                self.take()
                primary = self.number()
                self.comma() or self.error("expected ','")
                sub = self.number()
                self.language = (sub << 10) | primary
                continue
            if tok.kind == "word" and tok.text.upper() == "STRINGTABLE":
                self.take()
                self.options()
                self.stringtable()
                continue
            where = tok.where
            name = self.resource_name()
            kind = self.take()
            k = kind.text.upper() if kind.kind == "word" else None
            if k in ("DIALOG", "DIALOGEX"):
                self.resources.append(("RT_DIALOG", name, "dialog", self.dialog(k == "DIALOGEX"), self.language))
            elif k == "ICON":
                path = self.file_path(self.string(), where)
                self.resources.append(("RT_GROUP_ICON", name, "image", decode_icon(path), self.language))
            elif k == "VERSIONINFO":
                self.resources.append(("RT_VERSION", name, "bytes", self.versioninfo(), self.language))
            elif kind.kind == "word":
                # A type by number or by name, with its data in a file.
                self.i -= 1
                rtype = self.resource_type()
                self.options()
                path = self.file_path(self.string(), where)
                with open(path, "rb") as f:
                    data = f.read()
                if rtype == "PNG":
                    self.resources.append((rtype, name, "image", decode_png(data, path), self.language))
                else:
                    self.resources.append((rtype, name, "bytes", data, self.language))
            else:
                raise RcError(f"{where}: expected a resource type after the name")

    def error(self, text):
        raise RcError(f"{self.where()}: {text}")

    def resource_name(self):
        tok = self.take()
        if tok.kind == "str":
            return tok.text
        if re.fullmatch(r"\d+[uUlL]*|0[xX][0-9a-fA-F]+", tok.text):
            return ("id", int(re.match(r"(0[xX][0-9a-fA-F]+|\d+)", tok.text).group(1), 0))
        if tok.text in self.ev.macros:
            return ("id", self.ev.value(tok.text, tok.where))
        return tok.text.upper()  # a name resource (names compare without regard to case)

    # The resource compiler's own resource types that this compiler does not build: each has a form
    # of its own (a bitmap without its file header, a cursor or font with a directory beside it, ...),
    # never a type named by the word.
    NOT_BUILT = {"BITMAP", "CURSOR", "FONT", "FONTDIR", "MESSAGETABLE", "ANIICON", "ANICURSOR", "PLUGPLAY", "VXD",
                 "DLGINCLUDE", "DLGINIT", "MENU", "MENUEX", "ACCELERATORS", "TOOLBAR"}

    def resource_type(self):
        tok = self.take()
        if tok.kind == "str":
            return tok.text.upper()
        known = {"RT_MANIFEST": 24, "MANIFEST": 24, "RT_RCDATA": 10, "RCDATA": 10, "RT_HTML": 23, "HTML": 23}
        if tok.text.upper() in known:
            return ("id", known[tok.text.upper()])
        if tok.text.upper() in self.NOT_BUILT:
            raise RcError(f"{tok.where}: {tok.text.upper()} resources are not understood")
        if re.fullmatch(r"\d+", tok.text):
            return ("id", int(tok.text))
        if tok.text in self.ev.macros:
            return ("id", self.ev.value(tok.text, tok.where))
        return tok.text.upper()

    def options(self):
        # Load and memory options are no part of a table.
        while self.at_block("PRELOAD", "LOADONCALL", "FIXED", "MOVEABLE", "DISCARDABLE", "PURE", "IMPURE", "SHARED",
                            "NONSHARED"):
            self.take()

    def begin(self):
        tok = self.take()
        if tok.kind != "word" or tok.text.upper() not in ("BEGIN", "{"):
            raise RcError(f"{tok.where}: expected BEGIN, found {tok.text!r}")

    def is_end(self):
        return self.at_block("END", "}")

    def stringtable(self):
        while self.at_block("LANGUAGE", "CHARACTERISTICS", "VERSION"):
            word = self.take().text.upper()
            a = self.number()
            if word == "LANGUAGE":
                self.comma() or self.error("expected ','")
                self.language = (self.number() << 10) | a
        self.begin()
        while not self.is_end():
            where = self.where()
            sid = self.number()
            self.comma()
            text = self.string()
            if sid > 0xFFFF:
                raise RcError(f"{where}: string id {sid} above 65535")
            if any(r[0] == "RT_STRING" and r[1] == ("id", sid) for r in self.resources):
                raise RcError(f"{where}: string {sid} given twice")
            self.resources.append(("RT_STRING", ("id", sid), "string", text, self.language))
        self.take()

    # -- dialogs --

    # Styles a statement gives its control beside WS_CHILD | WS_VISIBLE, as the resource compiler
    # adds them: the default without a style, the base under a given style; the class is the
    # predefined one.
    CONTROLS = {
        "LTEXT": ("STATIC", "SS_LEFT | WS_GROUP", "SS_LEFT", True),
        "CTEXT": ("STATIC", "SS_CENTER | WS_GROUP", "SS_CENTER", True),
        "RTEXT": ("STATIC", "SS_RIGHT | WS_GROUP", "SS_RIGHT", True),
        "GROUPBOX": ("BUTTON", "BS_GROUPBOX", "BS_GROUPBOX", True),
        "PUSHBUTTON": ("BUTTON", "BS_PUSHBUTTON | WS_TABSTOP", "BS_PUSHBUTTON | WS_TABSTOP", True),
        "DEFPUSHBUTTON": ("BUTTON", "BS_DEFPUSHBUTTON | WS_TABSTOP", "BS_DEFPUSHBUTTON | WS_TABSTOP", True),
        "CHECKBOX": ("BUTTON", "BS_CHECKBOX | WS_TABSTOP", "BS_CHECKBOX | WS_TABSTOP", True),
        "AUTOCHECKBOX": ("BUTTON", "BS_AUTOCHECKBOX | WS_TABSTOP", "BS_AUTOCHECKBOX | WS_TABSTOP", True),
        "RADIOBUTTON": ("BUTTON", "BS_RADIOBUTTON | WS_TABSTOP", "BS_RADIOBUTTON", True),
        "AUTORADIOBUTTON": ("BUTTON", "BS_AUTORADIOBUTTON | WS_TABSTOP", "BS_AUTORADIOBUTTON", True),
        "LISTBOX": ("LISTBOX", "LBS_NOTIFY | WS_BORDER", "LBS_NOTIFY | WS_BORDER", False),
        "COMBOBOX": ("COMBOBOX", "CBS_SIMPLE | WS_TABSTOP", "0", False),
        "EDITTEXT": ("EDIT", "ES_LEFT | WS_BORDER | WS_TABSTOP", "ES_LEFT | WS_BORDER | WS_TABSTOP", False),
    }
    PREDEFINED = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"}

    def dialog(self, extended):
        where = self.where()
        self.options()
        x = self.number(); self.comma()
        y = self.number(); self.comma()
        cx = self.number(); self.comma()
        cy = self.number()
        if extended and self.comma():
            self.number()  # help id
        d = {"x": x, "y": y, "cx": cx, "cy": cy, "style": None, "exStyle": 0, "caption": None, "pointSize": 0,
             "typeface": None, "weight": 0, "italic": 0, "charset": 1, "items": [], "where": where}
        while not self.at_block("BEGIN", "{"):
            word = self.word("STYLE", "EXSTYLE", "CAPTION", "FONT", "LANGUAGE", "CHARACTERISTICS", "VERSION")
            word = word.upper()
            if word == "STYLE":
                s, c = self.number(style=True)
                d["style"] = s
            elif word == "EXSTYLE":
                d["exStyle"] = self.number(style=True)[0]
            elif word == "CAPTION":
                d["caption"] = self.string()
            elif word == "FONT":
                d["pointSize"] = self.number()
                self.comma() or self.error("expected ','")
                d["typeface"] = self.string()
                if extended and self.comma():
                    d["weight"] = self.number() & 0xFFFF
                    if self.comma():
                        d["italic"] = self.number() & 0xFF
                        if self.comma():
                            d["charset"] = self.number() & 0xFF
            elif word == "LANGUAGE":
                a = self.number()
                self.comma()
                self.language = (self.number() << 10) | a
            else:
                self.number()
        ev = self.ev
        base = ev.value("WS_POPUP | WS_BORDER | WS_SYSMENU", where)
        style = base if d["style"] is None else d["style"]
        if d["caption"] is not None:
            style |= ev.value("WS_CAPTION", where)
        if d["typeface"] is not None:
            style |= ev.value("DS_SETFONT", where)
        d["style"] = style
        self.begin()
        while not self.is_end():
            d["items"].append(self.control())
        self.take()
        return d

    def control(self):
        where = self.where()
        word = self.word().upper()
        ev = self.ev
        visible = ev.value("WS_CHILD | WS_VISIBLE", where)
        if word == "CONTROL":
            text = self.control_text()
            self.comma()
            cid = self.number(); self.comma()
            cls = self.string()
            if cls.upper() in self.PREDEFINED:
                cls = cls.upper()
            self.comma()
            s, c = self.number(style=True)
            style = (visible | s) & ~c
            self.comma()
            x = self.number(); self.comma()
            y = self.number(); self.comma()
            cx = self.number(); self.comma()
            cy = self.number()
            ex = self.number(style=True)[0] if self.comma() else 0
        elif word in self.CONTROLS:
            cls, default, base, has_text = self.CONTROLS[word]
            text = self.control_text() if has_text else None
            if has_text:
                self.comma()
            cid = self.number(); self.comma()
            x = self.number(); self.comma()
            y = self.number(); self.comma()
            cx = self.number(); self.comma()
            cy = self.number()
            ex = 0
            if self.comma():
                s, c = self.number(style=True)
                style = (visible | ev.value(base, where) | s) & ~c
                if self.comma():
                    ex = self.number(style=True)[0]
            else:
                style = visible | ev.value(default, where)
        else:
            raise RcError(f"{where}: control statement {word} is not understood")
        if cid > 0xFFFF and cid != 0xFFFFFFFF:
            raise RcError(f"{where}: control id {cid} above 65535")
        return {"id": cid & 0xFFFF, "cls": cls, "text": text, "style": style, "exStyle": ex,
                "x": x, "y": y, "cx": cx, "cy": cy}

    def control_text(self):
        tok = self.peek()
        if tok.kind == "str":
            self.take()
            return tok.text
        return self.number()  # an icon or bitmap id as the text

    # -- version --

    def versioninfo(self):
        fixed = {"FILEVERSION": (0, 0, 0, 0), "PRODUCTVERSION": (0, 0, 0, 0), "FILEFLAGSMASK": 0, "FILEFLAGS": 0,
                 "FILEOS": 0, "FILETYPE": 0, "FILESUBTYPE": 0}
        while not self.at_block("BEGIN", "{"):
            word = self.word(*fixed.keys()).upper()
            if word in ("FILEVERSION", "PRODUCTVERSION"):
                parts = [self.number()]
                while self.comma():
                    parts.append(self.number())
                if len(parts) > 4:
                    self.error(f"{word} has more than four parts")
                fixed[word] = tuple(parts + [0] * (4 - len(parts)))
            else:
                fixed[word] = self.number()
        self.begin()
        blocks = self.version_block_items()
        return version_bytes(fixed, blocks)

    def version_block_items(self):
        items = []
        while not self.is_end():
            word = self.word("BLOCK", "VALUE").upper()
            key = self.string()
            if word == "BLOCK":
                self.begin()
                items.append(("block", key, self.version_block_items()))
            else:
                values = []
                while self.comma():
                    tok = self.peek()
                    if tok.kind == "str":
                        values.append(self.string())
                    else:
                        values.append(self.number())
                items.append(("value", key, values))
        self.take()
        return items


# ---- binary forms ---------------------------------------------------------------------------------

def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def version_node(key, value, wtype, value_length, children):
    body = pad4(struct.pack("<HHH", 0, value_length, wtype) + utf16z(key)) + value
    for c in children:
        body = pad4(body) + c
    return struct.pack("<H", len(body)) + body[2:]


def version_bytes(fixed, items):
    """VS_VERSIONINFO: the fixed file info, then StringFileInfo and VarFileInfo as the script gives them."""
    fv, pv = fixed["FILEVERSION"], fixed["PRODUCTVERSION"]
    ffi = struct.pack("<13I", 0xFEEF04BD, 0x00010000, (fv[0] << 16) | fv[1], (fv[2] << 16) | fv[3],
                      (pv[0] << 16) | pv[1], (pv[2] << 16) | pv[3], fixed["FILEFLAGSMASK"], fixed["FILEFLAGS"],
                      fixed["FILEOS"], fixed["FILETYPE"], fixed["FILESUBTYPE"], 0, 0)

    def node(item):
        kind, key, rest = item
        if kind == "block":
            return version_node(key, b"", 1, 0, [node(i) for i in rest])
        if rest and all(isinstance(v, str) for v in rest):
            text = "".join(rest)
            return version_node(key, utf16z(text), 1, len(text) + 1, [])
        if all(isinstance(v, int) for v in rest):
            data = b"".join(struct.pack("<H", v & 0xFFFF) for v in rest)
            return version_node(key, data, 0, len(data), [])
        raise RcError(f"VALUE {key!r} mixes text and numbers")

    return version_node("VS_VERSION_INFO", ffi, 0, len(ffi), [node(i) for i in items])


def png_rows(data, where):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise RcError(f"{where}: not a PNG file")
    pos, idat, hdr = 8, b"", None
    while pos < len(data):
        length, ctype = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if ctype == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", chunk)
        elif ctype == b"IDAT":
            idat += chunk
        elif ctype == b"IEND":
            break
        pos += 12 + length
    if not hdr:
        raise RcError(f"{where}: PNG without IHDR")
    w, h, depth, colour, _, _, interlace = hdr
    channels = {6: 4, 2: 3}.get(colour)
    if depth != 8 or not channels or interlace:
        raise RcError(f"{where}: only 8-bit RGB or RGBA PNG without interlacing is read")
    raw = zlib.decompress(idat)
    stride = w * channels
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
            elif f != 0:
                raise RcError(f"{where}: bad PNG filter {f}")
        rows.append(bytes(line))
        prev = line
    out = bytearray()
    for line in rows:
        for x in range(w):
            px = line[x * channels:(x + 1) * channels]
            out += bytes((px[2], px[1], px[0], px[3] if channels == 4 else 255))
    return w, h, bytes(out)


def decode_png(data, where):
    return png_rows(data, where)


def decode_icon(path):
    with open(path, "rb") as f:
        data = f.read()
    reserved, itype, count = struct.unpack("<HHH", data[:6])
    if reserved != 0 or itype != 1 or count == 0:
        raise RcError(f"{path}: not an icon file")
    entries = []
    for i in range(count):
        w, h, _, _, _, bits, size, offset = struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
        entries.append((w or 256, h or 256, bits, data[offset:offset + size]))
    chosen = next((e for e in entries if e[0] == 32), None) or max(entries, key=lambda e: e[0] * e[1])
    w, h, _, img = chosen
    if img[:8] == b"\x89PNG\r\n\x1a\n":
        return png_rows(img, path)
    hsize, bw, bh, _, bpp, compression = struct.unpack("<IiiHHI", img[:20])
    if bpp != 32 or compression != 0:
        raise RcError(f"{path}: only 32-bpp icon images are read")
    bh //= 2
    pixels = img[hsize:hsize + bw * bh * 4]
    mask = img[hsize + bw * bh * 4:]
    mask_stride = ((bw + 31) // 32) * 4
    any_alpha = any(pixels[i + 3] for i in range(0, len(pixels), 4))
    out = bytearray()
    for y in range(bh):
        src = bh - 1 - y  # bottom-up
        for x in range(bw):
            b, g, r, a = pixels[(src * bw + x) * 4:(src * bw + x) * 4 + 4]
            if not any_alpha:
                transparent = mask[src * mask_stride + x // 8] >> (7 - x % 8) & 1 if mask else 0
                a = 0 if transparent else 255
            out += bytes((b, g, r, a))
    return bw, bh, bytes(out)


# ---- output ---------------------------------------------------------------------------------------

def cxx_wide(text):
    if text is None:
        return "NULL"
    out = []
    for ch in text:
        o = ord(ch)
        escapes = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"}
        if ch in escapes:
            out.append(escapes[ch])
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        elif o < 0x100:
            out.append(f"\\{o:03o}")  # octal escapes end after three digits
        else:
            out.append(f"\\u{o:04x}")
    return 'TEXT("' + "".join(out) + '")'


def cxx_name(name):
    if isinstance(name, tuple):
        return f"MAKEINTRESOURCEW({name[1]})"
    return cxx_wide(name)


def cxx_bytes(ident, data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 24]) + ",")
    return f"alignas(8) const BYTE {ident}[] = {{\n" + "\n".join(lines) + "\n};\n"


def short(v):
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def generate(resources, script):
    out = [f"// Generated from {os.path.basename(script)} by platform/rc/rc_table.py: do not edit.",
           "#include <windows.h>", "#include <winresrc.h>", "", "namespace {", ""]
    entries = []
    for n, (rtype, name, kind, payload, lang) in enumerate(resources):
        ident = f"kResource{n}"
        if kind == "dialog":
            d = payload
            out.append(f"const RCDLGITEM {ident}Items[] = {{")
            for it in d["items"]:
                text = cxx_wide(it["text"]) if isinstance(it["text"], str) or it["text"] is None else \
                    f"MAKEINTRESOURCEW({it['text']})"
                out.append(f"    {{{it['id']}, {cxx_wide(it['cls'])}, {text}, 0x{it['style']:08x}u, "
                           f"0x{it['exStyle']:08x}u, {short(it['x'])}, {short(it['y'])}, {short(it['cx'])}, "
                           f"{short(it['cy'])}}},")
            out.append("};")
            out.append(f"const RCDIALOG {ident} = {{0x{d['style']:08x}u, 0x{d['exStyle']:08x}u, {short(d['x'])}, "
                       f"{short(d['y'])}, {short(d['cx'])}, {short(d['cy'])}, {cxx_wide(d['caption'])}, "
                       f"{d['pointSize']}, {d['weight']}, {d['italic']}, {d['charset']}, {cxx_wide(d['typeface'])}, "
                       f"{len(d['items'])}, {ident}Items}};")
            size = f"sizeof({ident})"
            data = f"&{ident}"
        elif kind == "string":
            out.append(f"const WCHAR {ident}[] = {cxx_wide(payload)};")
            size, data = f"sizeof({ident})", ident
        elif kind == "image":
            w, h, pixels = payload
            header = struct.pack("<IiiHH", 0x474D494B, w, h, 32, 1)
            out.append(cxx_bytes(ident, header + pixels))
            size, data = f"sizeof({ident})", ident
        else:
            out.append(cxx_bytes(ident, payload))
            size, data = f"sizeof({ident})", ident
        rt = rtype if isinstance(rtype, str) and rtype.startswith("RT_") else \
            (f"MAKEINTRESOURCEW({rtype[1]})" if isinstance(rtype, tuple) else cxx_wide(rtype))
        entries.append(f"    {{{rt}, {cxx_name(name)}, {data}, (DWORD){size}}},  // language 0x{lang:04x}")
        out.append("")
    out.append("const RCENTRY kResources[] = {")
    out += entries
    out += ["};", "", "}  // namespace", "", "RESOURCE_TABLE(kResources);", ""]
    return "\n".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("script")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--include", required=True, help="the platform's header folder")
    ap.add_argument("-I", dest="dirs", action="append", default=[])
    ap.add_argument("-D", dest="defines", action="append", default=[])
    ap.add_argument("--target", choices=sorted(TARGETS), default="x86_64",
                    help="the processor whose names the preprocessor defines (the platform's: x86_64)")
    ap.add_argument("--depfile")
    a = ap.parse_args(argv)
    defines = {}
    for d in a.defines:
        k, _, v = d.partition("=")
        defines[k] = v or "1"
    try:
        pp = Preprocessor(a.dirs, a.include, defines, a.target)
        tokens = pp.tokens(a.script)
        parser = Parser(tokens, pp.macros, os.path.dirname(os.path.abspath(a.script)), a.dirs)
        parser.parse()
        text = generate(parser.resources, a.script)
    except RcError as e:
        print(f"rc_table: {e}", file=sys.stderr)
        return 1
    tmp = a.output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, a.output)
    if a.depfile:
        deps = sorted(set(pp.files + parser.files))
        with open(a.depfile, "w", encoding="utf-8") as f:
            f.write(a.output.replace(" ", "\\ ") + ": " + " ".join(p.replace(" ", "\\ ") for p in deps) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
