// A library's globals inside a driver module, with an inline GUID object of its own.
#include "probe_state.h"

namespace {
LONG g_probeEntries = 0;
}

ULONG ProbeEnter()
{
    return IsEqualGUID(*ProbeGuid(), GUID_IO_TEST_PROBE) ? (ULONG)InterlockedIncrement(&g_probeEntries) : 0;
}

const GUID *ProbeGuid() { return &GUID_IO_TEST_PROBE; }
