// Run-time library: counted Unicode strings, wide-text formatting, safe strings, GUID text, version.
#include <cstdio>
#include <string>

#include "internal.h"
#include "ntstrsafe.h"

using namespace standin;

// ---- wide helpers of standin/wide.h ----
unsigned long long StandinWcsToULL(const char16_t *s, char16_t **end, int base, bool *negative)
{
    const char16_t *p = s;
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r') ++p;
    *negative = false;
    if (*p == u'+' || *p == u'-') {
        *negative = *p == u'-';
        ++p;
    }
    if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        p += 2;
        base = 16;
    } else if (base == 0 && p[0] == u'0') {
        base = 8;
    } else if (base == 0) {
        base = 10;
    }
    unsigned long long v = 0;
    const char16_t *digits = p;
    for (;; ++p) {
        int d;
        if (*p >= u'0' && *p <= u'9') d = *p - u'0';
        else if (*p >= u'a' && *p <= u'z') d = *p - u'a' + 10;
        else if (*p >= u'A' && *p <= u'Z') d = *p - u'A' + 10;
        else break;
        if (d >= base) break;
        v = v * (unsigned)base + (unsigned)d;
    }
    if (end) *end = const_cast<char16_t *>(p == digits ? s : p);
    return v;
}

std::string StandinNarrow(const char16_t *s, size_t count)
{
    std::string out;
    if (!s) return out;
    for (size_t i = 0; i < count; ++i) {
        char16_t c = s[i];
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string StandinNarrow(const char16_t *s) { return s ? StandinNarrow(s, wcslen(s)) : std::string("(null)"); }

std::u16string StandinWiden(const char *s)
{
    std::u16string out;
    if (!s) return out;
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        if (*p < 0x80) {
            out += (char16_t)*p++;
        } else if ((*p & 0xE0) == 0xC0 && p[1]) {
            out += (char16_t)(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
            out += (char16_t)(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            out += u'?';
            ++p;
        }
    }
    return out;
}

size_t StandinFormatW(std::u16string &out, const char16_t *format, va_list ap)
{
    out.clear();
    if (!format) return 0;
    va_list args;
    va_copy(args, ap);
    for (const char16_t *p = format; *p; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == u'%') {
            out += u'%';
            continue;
        }
        // Collect flags, width and precision in narrow form.
        std::string spec = "%";
        while (*p && std::string("-+ #0").find((char)*p) != std::string::npos) spec += (char)*p++;
        if (*p == u'*') {
            spec += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') spec += (char)*p++;
        }
        if (*p == u'.') {
            spec += (char)*p++;
            if (*p == u'*') {
                spec += std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') spec += (char)*p++;
            }
        }
        enum { kInt, kLong, kLongLong, kSize, kShort, kWideForce, kNarrowForce } len = kInt;
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            len = kLongLong;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else if (p[0] == u'l' && p[1] == u'l') {
            len = kLongLong;
            p += 2;
        } else if (*p == u'l' || *p == u'w') {
            len = kWideForce;  // also "long", which is 32-bit here
            ++p;
        } else if (*p == u'h') {
            len = kNarrowForce;
            ++p;
            if (*p == u'h') ++p;
        } else if (*p == u'z' || *p == u'I') {
            len = kSize;
            ++p;
        }
        char conv = (char)*p;
        char buf[128];
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            if (len == kLongLong || len == kSize) {
                unsigned long long v = va_arg(args, unsigned long long);
                spec += "ll";
                spec += conv;
                std::snprintf(buf, sizeof buf, spec.c_str(), v);
            } else {
                unsigned v = va_arg(args, unsigned);
                if (len == kNarrowForce) v &= 0xffff;
                spec += conv;
                if ((conv == 'd' || conv == 'i') && len == kNarrowForce)
                    std::snprintf(buf, sizeof buf, spec.c_str(), (int)(short)v);
                else
                    std::snprintf(buf, sizeof buf, spec.c_str(), v);
            }
            out += StandinWiden(buf);
            break;
        }
        case 'p': {
            void *v = va_arg(args, void *);
            std::snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(uintptr_t)v);
            out += StandinWiden(buf);
            break;
        }
        case 'f':
        case 'g':
        case 'e': {
            double v = va_arg(args, double);
            spec += conv;
            std::snprintf(buf, sizeof buf, spec.c_str(), v);
            out += StandinWiden(buf);
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(args, int);
            out += (char16_t)v;
            break;
        }
        case 's':
        case 'S': {
            bool wide = (conv == 's') ? len != kNarrowForce : len == kWideForce;
            std::u16string text;
            if (wide) {
                const char16_t *s = va_arg(args, const char16_t *);
                text = s ? s : u"(null)";
            } else {
                const char *s = va_arg(args, const char *);
                text = StandinWiden(s ? s : "(null)");
            }
            // Width and precision on strings.
            size_t prec = std::string::npos, width = 0;
            bool left = spec.find('-') != std::string::npos;
            size_t dot = spec.find('.');
            std::string w = spec.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
            while (!w.empty() && std::string("-+ #0").find(w[0]) != std::string::npos) w.erase(0, 1);
            if (!w.empty()) width = std::stoul(w);
            if (dot != std::string::npos) prec = std::stoul("0" + spec.substr(dot + 1));
            if (prec != std::string::npos && text.size() > prec) text.resize(prec);
            if (text.size() < width) {
                std::u16string pad(width - text.size(), u' ');
                text = left ? text + pad : pad + text;
            }
            out += text;
            break;
        }
        default:
            out += u'%';
            if (*p) out += *p;
            if (!*p) --p;
            break;
        }
    }
    va_end(args);
    return out.size();
}

// ---- safe strings ----
NTSTATUS StandinStringCchCopyNW(PWSTR Dest, size_t cchDest, PCWSTR Src, size_t cchToCopy)
{
    if (!Dest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    if (!Src) Src = u"";
    size_t i = 0;
    for (; i < cchToCopy && Src[i]; ++i) {
        if (i + 1 >= cchDest) {
            Dest[i] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        Dest[i] = Src[i];
    }
    Dest[i] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS StandinStringCchCopyW(PWSTR Dest, size_t cchDest, PCWSTR Src)
{
    return StandinStringCchCopyNW(Dest, cchDest, Src, (size_t)-1);
}

NTSTATUS StandinStringCchCatW(PWSTR Dest, size_t cchDest, PCWSTR Src)
{
    if (!Dest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    size_t have = wcsnlen(Dest, cchDest);
    if (have == cchDest) return STATUS_INVALID_PARAMETER;
    return StandinStringCchCopyW(Dest + have, cchDest - have, Src);
}

NTSTATUS StandinStringCchLengthW(PCWSTR Psz, size_t cchMax, size_t *pcchLength)
{
    if (!Psz || cchMax > NTSTRSAFE_MAX_CCH) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = wcsnlen(Psz, cchMax);
    if (n == cchMax) {
        if (pcchLength) *pcchLength = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (pcchLength) *pcchLength = n;
    return STATUS_SUCCESS;
}

NTSTATUS StandinStringCchVPrintfW(PWSTR Dest, size_t cchDest, PCWSTR Format, va_list ap)
{
    if (!Dest || cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    std::u16string text;
    StandinFormatW(text, Format, ap);
    size_t n = text.size() < cchDest ? text.size() : cchDest - 1;
    for (size_t i = 0; i < n; ++i) Dest[i] = text[i];
    Dest[n] = 0;
    return text.size() < cchDest ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

namespace {
OsVersion CurrentVersion()
{
    Machine *m = Machine::Current();
    return m ? m->Options().os : OsVersion{};
}

NTSTATUS SetUnicode(PUNICODE_STRING dst, const std::u16string &text)
{
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > dst->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(dst->Buffer, text.data(), bytes);
    dst->Length = (USHORT)bytes;
    if (bytes + sizeof(WCHAR) <= dst->MaximumLength) dst->Buffer[text.size()] = 0;
    return STATUS_SUCCESS;
}
}  // namespace

extern "C" {

void StandinFatalListCorruption(const LIST_ENTRY *entry)
{
    Fatal("KERNEL_SECURITY_CHECK_FAILURE: corrupted list entry %p", (const void *)entry);
}

SIZE_T RtlCompareMemory(const VOID *a, const VOID *b, SIZE_T length)
{
    auto *x = static_cast<const UCHAR *>(a);
    auto *y = static_cast<const UCHAR *>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    return i;
}

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW v)
{
    if (!v) return STATUS_INVALID_PARAMETER;
    ULONG size = v->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    OsVersion os = CurrentVersion();
    v->dwMajorVersion = os.major;
    v->dwMinorVersion = os.minor;
    v->dwBuildNumber = os.build;
    v->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(v->szCSDVersion, 0, sizeof(v->szCSDVersion));
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto *ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(v);
        ex->wServicePackMajor = ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    OsVersion os = CurrentVersion();
    ULONG have;
    if (os.major >= 10) {
        ULONG sub = os.build >= 22621 ? 0x0E : os.build >= 19041 ? 0x08 : os.build >= 17763 ? 0x06 : 0x00;
        have = 0x0A000000 | sub;
    } else {
        have = (os.major << 24) | (os.minor << 16);
    }
    return Version <= have ? TRUE : FALSE;
}

VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s)
{
    d->Buffer = const_cast<PWSTR>(s);
    if (s) {
        size_t n = wcslen(s) * sizeof(WCHAR);
        if (n > 0xFFFC) n = 0xFFFC;
        d->Length = (USHORT)n;
        d->MaximumLength = (USHORT)(n + sizeof(WCHAR));
    } else {
        d->Length = d->MaximumLength = 0;
    }
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING d, PCWSTR s)
{
    if (s && wcslen(s) * sizeof(WCHAR) > 0xFFFC) return STATUS_NAME_TOO_LONG;
    RtlInitUnicodeString(d, s);
    return STATUS_SUCCESS;
}

VOID RtlInitString(PSTRING d, PCSTR s)
{
    d->Buffer = const_cast<PCHAR>(s);
    d->Length = s ? (USHORT)std::strlen(s) : 0;
    d->MaximumLength = s ? (USHORT)(d->Length + 1) : 0;
}

VOID RtlInitAnsiString(PANSI_STRING d, PCSTR s) { RtlInitString(d, s); }

VOID RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    USHORT n = s->Length < d->MaximumLength ? s->Length : d->MaximumLength;
    std::memmove(d->Buffer, s->Buffer, n);
    d->Length = n;
    if (n + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    if (!s || !s->Length) return STATUS_SUCCESS;
    if ((ULONG)d->Length + s->Length > d->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove((char *)d->Buffer + d->Length, s->Buffer, s->Length);
    d->Length = (USHORT)(d->Length + s->Length);
    if (d->Length + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return RtlAppendUnicodeStringToString(d, &u);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci)
{
    size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (ci) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y) return (LONG)x - (LONG)y;
    }
    return (LONG)na - (LONG)nb;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci)
{
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, ci) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN ci)
{
    if (prefix->Length > s->Length) return FALSE;
    UNICODE_STRING head = *s;
    head.Length = prefix->Length;
    return RtlCompareUnicodeString(prefix, &head, ci) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return towupper(c); }
WCHAR RtlDowncaseUnicodeChar(WCHAR c) { return towlower(c); }

static NTSTATUS ChangeCase(PUNICODE_STRING d, PCUNICODE_STRING s, BOOLEAN allocate, bool up)
{
    if (allocate) {
        d->MaximumLength = s->Length;
        d->Buffer = s->Length ? (PWSTR)ExAllocatePoolWithTag(PagedPool, s->Length, 'rtSU') : nullptr;
        if (s->Length && !d->Buffer) return STATUS_NO_MEMORY;
    } else if (d->MaximumLength < s->Length) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < s->Length / sizeof(WCHAR); ++i)
        d->Buffer[i] = up ? towupper(s->Buffer[i]) : towlower(s->Buffer[i]);
    d->Length = s->Length;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s, BOOLEAN a) { return ChangeCase(d, s, a, true); }
NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s, BOOLEAN a) { return ChangeCase(d, s, a, false); }

VOID RtlFreeUnicodeString(PUNICODE_STRING s)
{
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, 'rtSU');
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING in, PUNICODE_STRING out)
{
    if (!in || !out) return STATUS_INVALID_PARAMETER;
    bool term = Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE;
    if (in->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        out->Buffer = nullptr;
        out->Length = out->MaximumLength = 0;
        return STATUS_SUCCESS;
    }
    USHORT max = (USHORT)(in->Length + (term ? sizeof(WCHAR) : 0));
    out->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, max ? max : sizeof(WCHAR), 'rtSU');
    if (!out->Buffer) return STATUS_NO_MEMORY;
    std::memcpy(out->Buffer, in->Buffer, in->Length);
    if (term) out->Buffer[in->Length / sizeof(WCHAR)] = 0;
    out->Length = in->Length;
    out->MaximumLength = max;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate)
{
    size_t bytes = (size_t)s->Length * sizeof(WCHAR);
    if (allocate) {
        d->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
        d->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, d->MaximumLength, 'rtSU');
        if (!d->Buffer) return STATUS_NO_MEMORY;
    } else if (bytes > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < s->Length; ++i) d->Buffer[i] = (WCHAR)(unsigned char)s->Buffer[i];
    d->Length = (USHORT)bytes;
    if (bytes + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[s->Length] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate)
{
    USHORT n = (USHORT)(s->Length / sizeof(WCHAR));
    if (allocate) {
        d->MaximumLength = (USHORT)(n + 1);
        d->Buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, d->MaximumLength, 'rtSA');
        if (!d->Buffer) return STATUS_NO_MEMORY;
    } else if (n > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < n; ++i) d->Buffer[i] = s->Buffer[i] < 0x80 ? (char)s->Buffer[i] : '?';
    d->Length = n;
    if (n < d->MaximumLength) d->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

VOID RtlFreeAnsiString(PANSI_STRING s)
{
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, 'rtSA');
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    std::u16string digits;
    do {
        ULONG d = Value % Base;
        digits.insert(digits.begin(), (char16_t)(d < 10 ? u'0' + d : u'A' + d - 10));
        Value /= Base;
    } while (Value);
    return SetUnicode(String, digits);
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    std::u16string s(String->Buffer, String->Length / sizeof(WCHAR));
    char16_t *end = nullptr;
    bool neg = false;
    unsigned long long v = StandinWcsToULL(s.c_str(), &end, (int)Base, &neg);
    if (end == s.c_str()) return STATUS_INVALID_PARAMETER;
    *Value = neg ? (ULONG)(-(LONGLONG)v) : (ULONG)v;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID g, PUNICODE_STRING s)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::u16string text = StandinWiden(buf);
    s->MaximumLength = (USHORT)((text.size() + 1) * sizeof(WCHAR));
    s->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, s->MaximumLength, 'rtSU');
    if (!s->Buffer) return STATUS_NO_MEMORY;
    return SetUnicode(s, text);
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING s, GUID *g)
{
    std::string t = StandinNarrow(s->Buffer, s->Length / sizeof(WCHAR));
    unsigned d1, d2, d3, b[8];
    char close = 0;
    if (t.size() != 38 ||
        std::sscanf(t.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}')
        return STATUS_INVALID_PARAMETER;
    g->Data1 = d1;
    g->Data2 = (USHORT)d2;
    g->Data3 = (USHORT)d3;
    for (int i = 0; i < 8; ++i) g->Data4[i] = (UCHAR)b[i];
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING d, PCWSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    std::u16string text;
    StandinFormatW(text, Format, ap);
    va_end(ap);
    size_t max = d->MaximumLength / sizeof(WCHAR);
    size_t n = text.size() < max ? text.size() : max;
    std::memcpy(d->Buffer, text.data(), n * sizeof(WCHAR));
    d->Length = (USHORT)(n * sizeof(WCHAR));
    return text.size() <= max ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    d->Length = 0;
    return RtlUnicodeStringCat(d, s);
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING d, PCUNICODE_STRING s)
{
    size_t room = d->MaximumLength - d->Length;
    size_t n = s->Length < room ? s->Length : room;
    std::memmove((char *)d->Buffer + d->Length, s->Buffer, n);
    d->Length = (USHORT)(d->Length + n);
    return n == s->Length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING d, PCWSTR s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return RtlUnicodeStringCat(d, &u);
}

}  // extern "C"
