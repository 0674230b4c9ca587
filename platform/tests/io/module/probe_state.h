// State the test driver module keeps in a library linked into it.
#pragma once

#include <wdm.h>

// {5B0E9C31-7D2A-4F1E-9A63-1C2D3E4F5A6B}
DEFINE_GUID(GUID_IO_TEST_PROBE, 0x5b0e9c31, 0x7d2a, 0x4f1e, 0x9a, 0x63, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b);

// Counts the module's DriverEntry calls; back to zero only when the module image is really unloaded.
ULONG ProbeEnter();
// The probe's GUID object as the library sees it.
const GUID *ProbeGuid();
