// The user-mode Kernel Streaming helper (ksuser): a pin is created relative to its filter's handle,
// the name carrying the pin name, the KSPIN_CONNECT and the data format that follows it in memory.
// Returns ERROR_SUCCESS or a Win32 error. RtlGetLastNtStatus (ntdll) gives the NTSTATUS that the last
// failing call's Win32 error was mapped from.
#pragma once

#include "../windows.h"
#include "../ks.h"

extern "C" DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                    PHANDLE ConnectionHandle);
extern "C" NTSTATUS NTAPI RtlGetLastNtStatus(void);
