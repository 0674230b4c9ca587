// Per-model channel names and latency data, found by a hardware id inside the device's instance id.
#pragma once

#include <windows.h>

struct ModelLatencyEntry {
    ULONG rate;
    ULONG inputAddend;
    ULONG frames0;
    ULONG latency0;
    ULONG frames1;
    ULONG latency1;
};

struct ModelRow {
    const WCHAR *hardwareId;
    ULONG inputCount;
    const WCHAR *const *inputNames;
    ULONG outputCount;
    const WCHAR *const *outputNames;
    ULONG latencyCount;
    const ModelLatencyEntry *latencies;
};

// The row whose hardware id occurs in the instance id (case-sensitive), or none.
const ModelRow *FindModelRow(const WCHAR *instanceId);
// Tests may put another table in place of the configured one (nullptr restores it).
void SetModelTableForTesting(const ModelRow *rows, ULONG count);
