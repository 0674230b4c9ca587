#include "margin_formula.h"

#include <string.h>

namespace blk {

namespace {

// The top band serves buffers up to 32768 frames, the largest the mode driver asks for (index 31 at
// 705.6 and 768 kHz; 16384 at 352.8 and 384 kHz): with no row there the margin would be 0, and a
// client's write would land where the device already plays as soon as the host spends any time in
// its switch. Above 4096 frames the margin is a quarter of the buffer, and at high speed (whose
// capture reads complete later) the row below carried on up to 6144 frames. Up to 8192 frames margin
// + buffer stays within the 11264 frames the mode driver's stop waits for at least; it waits for
// longer buffers and their margin at the device's rate. At SuperSpeed a capture transfer carries 128
// stereo frames: below 50 kHz the smallest buffer is half of that, its reads complete in pairs, and
// the second half's margin must reach past the whole transfer.
constexpr MarginFormula kSuperSpeed = {{
    {{64, 2, 1, 0}, {4096, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{4096, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {{4096, 1, 1, 0}, {32768, 1, 4, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
}};

constexpr MarginFormula kHighSpeed = {{
    {{64, 1, 4, 32}, {224, 1, 2, 32}, {4096, 3, 4, 80}, {0, 0, 0, 32}},
    {{96, 1, 4, 0}, {992, 1, 2, 0}, {4096, 3, 4, 128}, {0, 0, 0, 0}},
    {{352, 1, 2, 8}, {4096, 3, 4, 324}, {6144, 3, 4, 324}, {32768, 1, 4, 0}},
}};

}  // namespace

const MarginFormula &DefaultSuperSpeedFormula() { return kSuperSpeed; }
const MarginFormula &DefaultHighSpeedFormula() { return kHighSpeed; }

bool MarginFormulaFromValue(const void *data, size_t length, MarginFormula *table)
{
    if (!data || !table || length > kMarginFormulaBytes) return false;
    unsigned char bytes[kMarginFormulaBytes] = {};
    memcpy(bytes, data, length);
    // Stored little-endian, as the hosts that write it are.
    memcpy(table, bytes, sizeof bytes);
    return true;
}

uint32_t MarginBand(uint32_t rate)
{
    if (rate < 50000) return 0;
    if (rate < 100000) return 1;
    return 2;
}

uint32_t ComputeMarginFrom(const MarginFormula &table, uint32_t rate, uint32_t frames)
{
    const MarginRow *band = table.bands[MarginBand(rate)];
    for (int r = 0; r < 4; ++r) {
        const MarginRow &row = band[r];
        if (row.limit == 0 || row.divisor == 0) return 0;
        if (row.limit < frames) continue;
        uint32_t margin = (uint32_t)(frames * row.multiplier) / row.divisor + row.addend;
        return margin > kMaxMarginFrames ? kMaxMarginFrames : margin;
    }
    return 0;
}

}  // namespace blk
