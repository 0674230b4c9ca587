// Kernel safe string functions (counted in characters or bytes), for WCHAR text.
#pragma once

#include "ntdef.h"
#include "strsafe_impl.h"

#include <cstdio>

#define RtlStringCchCopyW StandinStringCchCopyW
#define RtlStringCbCopyW StandinStringCbCopyW
#define RtlStringCchCatW StandinStringCchCatW
#define RtlStringCbCatW StandinStringCbCatW
#define RtlStringCchLengthW StandinStringCchLengthW
#define RtlStringCbLengthW StandinStringCbLengthW
#define RtlStringCchPrintfW StandinStringCchPrintfW
#define RtlStringCbPrintfW StandinStringCbPrintfW
#define RtlStringCchCopyNW StandinStringCchCopyNW

// Narrow text, C printf rules: a result that does not fit is truncated, terminated and reported as
// STATUS_BUFFER_OVERFLOW; a size of 0 (or above the maximum) is STATUS_INVALID_PARAMETER.
inline NTSTATUS RtlStringCbVPrintfA(char *Dest, size_t cbDest, const char *Format, va_list ap)
{
    if (!Dest || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    int n = vsnprintf(Dest, cbDest, Format, ap);
    if (n < 0) {
        Dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return (size_t)n >= cbDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
inline NTSTATUS RtlStringCbPrintfA(char *Dest, size_t cbDest, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = RtlStringCbVPrintfA(Dest, cbDest, Format, ap);
    va_end(ap);
    return s;
}

extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
extern "C" NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
extern "C" NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
extern "C" NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
