// Kernel safe string functions (counted in characters or bytes), for WCHAR text.
#pragma once

#include "ntdef.h"
#include "strsafe_impl.h"

#define RtlStringCchCopyW StandinStringCchCopyW
#define RtlStringCbCopyW StandinStringCbCopyW
#define RtlStringCchCatW StandinStringCchCatW
#define RtlStringCbCatW StandinStringCbCatW
#define RtlStringCchLengthW StandinStringCchLengthW
#define RtlStringCbLengthW StandinStringCbLengthW
#define RtlStringCchPrintfW StandinStringCchPrintfW
#define RtlStringCbPrintfW StandinStringCbPrintfW
#define RtlStringCchCopyNW StandinStringCchCopyNW

extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
extern "C" NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
extern "C" NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
extern "C" NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
