/*
 * Finds per-model data by scanning a table of rows for one whose hardware id occurs inside a
 * device instance id. The table starts as the built-in one-row array. A test hook can swap in
 * another array and count, and nullptr restores the built-in one.
 */
#include "model_table.h"

#include <string.h>

namespace {

// A 4-input, 4-output interface of another maker; the package's own devices use the rules without a
// row.
const WCHAR *const kInputNames[] = {TEXT("Mic/Line 1"), TEXT("Mic/Line 2"), TEXT("Line 3"), TEXT("Line 4")};
const WCHAR *const kOutputNames[] = {TEXT("Main L"), TEXT("Main R"), TEXT("Line 3"), TEXT("Line 4")};
const ModelLatencyEntry kLatencies[] = {
    {44100, 24, 64, 180, 2048, 2170},  {48000, 26, 64, 186, 2048, 2178},
    {88200, 40, 128, 320, 4096, 4300}, {96000, 44, 128, 330, 4096, 4316},
};
const ModelRow kRows[] = {
    {TEXT("VID_0A4E&PID_4040"), 4, kInputNames, 4, kOutputNames, 4, kLatencies},
};

const ModelRow *g_rows = kRows;
// Must equal the length of kRows; SetModelTableForTesting sets it back to 1 together with the
// table.
ULONG g_rowCount = 1;

// A plain case-sensitive substring search. Example: part "AB" in text "XABY" fails at X and
// matches at the second position. An empty part matches any text, even an empty one.
bool Contains(const WCHAR *text, const WCHAR *part)
{
    size_t n = 0;
    while (part[n]) ++n;
    for (; *text; ++text) {
        size_t i = 0;
        while (i < n && text[i] == part[i]) ++i;
        if (i == n) return true;
    }
    return n == 0;
}

}  // namespace

const ModelRow *FindModelRow(const WCHAR *instanceId)
{
    if (!instanceId) return nullptr;
    for (ULONG i = 0; i < g_rowCount; ++i)
        if (Contains(instanceId, g_rows[i].hardwareId)) return &g_rows[i];
    return nullptr;
}

void SetModelTableForTesting(const ModelRow *rows, ULONG count)
{
    g_rows = rows ? rows : kRows;
    g_rowCount = rows ? count : 1;
}
