// Frames per (micro)frame of each rate for render without feedback. With r = rate / 1000 (full
// speed) or rate / 8000 (high speed), a cycle has as many entries as r's denominator in lowest
// terms and entry k is ceil(k r) - ceil((k - 1) r), so a cycle carries exactly its share of frames.
#include "usbaudioiso.h"

namespace {

constexpr ULONG kRates[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200,
                            48000,  44100,  32000,  22050,  16000,  11025,  8000};
constexpr ULONG kRowCount = sizeof(kRates) / sizeof(kRates[0]);
constexpr ULONG kEntryPool = 1024;

constexpr ULONG Gcd(ULONG a, ULONG b)
{
    while (b) {
        ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

constexpr ULONG CeilDiv(ULONGLONG a, ULONG b) { return (ULONG)((a + b - 1) / b); }

struct PatternTable {
    USHORT entries[kEntryPool]{};
    ULONG fullOffset[kRowCount]{};
    ULONG fullCount[kRowCount]{};
    ULONG highOffset[kRowCount]{};
    ULONG highCount[kRowCount]{};

    constexpr PatternTable()
    {
        ULONG used = 0;
        for (ULONG row = 0; row < kRowCount; row++) {
            for (ULONG speed = 0; speed < 2; speed++) {
                ULONG divisor = speed ? 8000 : 1000;
                ULONG rate = kRates[row];
                ULONG n = divisor / Gcd(rate, divisor);
                (speed ? highOffset : fullOffset)[row] = used;
                (speed ? highCount : fullCount)[row] = n;
                for (ULONG k = 1; k <= n; k++)
                    entries[used++] = (USHORT)(CeilDiv((ULONGLONG)k * rate, divisor) -
                                               CeilDiv((ULONGLONG)(k - 1) * rate, divisor));
            }
        }
        // The one row that departs from the rule: full speed at 705600 alternates from the start.
        ULONG at = fullOffset[1];
        const USHORT fixed[5] = {706, 705, 706, 705, 706};
        for (ULONG i = 0; i < 5; i++) entries[at + i] = fixed[i];
    }
};

constexpr PatternTable kTable;
static_assert(kTable.fullCount[9] == 10 && kTable.highCount[9] == 80, "44100 cycles");
static_assert(kTable.highCount[13] == 320, "11025 high-speed cycle");

struct RowTable {
    FramePatternRow rows[kRowCount];
};

#define PATTERN_ROW(i)                                                                          \
    {kRates[i], kTable.fullCount[i], &kTable.entries[kTable.fullOffset[i]], kTable.highCount[i], \
     &kTable.entries[kTable.highOffset[i]]}
constexpr RowTable g_Rows = {{PATTERN_ROW(0), PATTERN_ROW(1), PATTERN_ROW(2), PATTERN_ROW(3), PATTERN_ROW(4),
                              PATTERN_ROW(5), PATTERN_ROW(6), PATTERN_ROW(7), PATTERN_ROW(8), PATTERN_ROW(9),
                              PATTERN_ROW(10), PATTERN_ROW(11), PATTERN_ROW(12), PATTERN_ROW(13), PATTERN_ROW(14)}};
#undef PATTERN_ROW
static_assert(kRowCount == 15, "one initialiser per row");

}  // namespace

const FramePatternRow *FindFramePatternRow(ULONG rate)
{
    for (ULONG i = 0; i < kRowCount; i++)
        if (g_Rows.rows[i].Rate == rate) return &g_Rows.rows[i];
    return nullptr;
}

const FramePatternRow *FramePatternRows(PULONG count)
{
    if (count) *count = kRowCount;
    return g_Rows.rows;
}
