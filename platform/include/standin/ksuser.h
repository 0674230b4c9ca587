// RtlGetLastNtStatus (ntdll, declared by no public header): the NTSTATUS that the last failing call's
// Win32 error was mapped from. KsCreatePin is declared in ks.h.
#pragma once

#include "../windows.h"
#include "../ks.h"

extern "C" NTSTATUS NTAPI RtlGetLastNtStatus(void);
