/*
 * Holds the PCM and DSD rate tables with their labels, plus pure arithmetic over them.
 * RateMultiplier scales a 64-frame step to the rate family. BufferSizeFromIndex and
 * BufferIndexFromSize convert between a buffer index and device frames through that multiplier,
 * and HostBufferSize widens DSD sizes by 32 for the host. Rate checks compare doubles to the
 * tables exactly, and the remaining helpers reshape a stored rate or a sample count for registry
 * and ASIO records.
 */
#include "asio_rules.h"

const DWORD kPcmRates[ASIO_PCM_RATE_COUNT] = {32000,  44100,  48000,  88200,  96000, 176400,
                                              192000, 352800, 384000, 705600, 768000};
const DWORD kDsdRates[ASIO_DSD_RATE_COUNT] = {2822400, 5644800, 11289600, 22579200};
const WCHAR *const kPcmRateLabels[ASIO_PCM_RATE_COUNT] = {
    TEXT("32000 Hz"),  TEXT("44100 Hz"),  TEXT("48000 Hz"),  TEXT("88200 Hz"),  TEXT("96000 Hz"), TEXT("176400 Hz"),
    TEXT("192000 Hz"), TEXT("352800 Hz"), TEXT("384000 Hz"), TEXT("705600 Hz"), TEXT("768000 Hz")};
const WCHAR *const kDsdRateLabels[ASIO_DSD_RATE_COUNT] = {TEXT("2.8224MHz"), TEXT("5.6448MHz"), TEXT("11.2896MHz"),
                                                          TEXT("22.5792MHz")};

// Exact double comparison: every table entry converts to double without loss, so 44100.0 matches
// and 44100.5 matches nothing.
static BOOL InTable(double rate, const DWORD *table, int count)
{
    for (int i = 0; i < count; ++i)
        if (rate == (double)table[i]) return TRUE;
    return FALSE;
}

BOOL IsPcmTableRate(double rate) { return InTable(rate, kPcmRates, ASIO_PCM_RATE_COUNT); }
BOOL IsDsdTableRate(double rate) { return InTable(rate, kDsdRates, ASIO_DSD_RATE_COUNT); }

DWORD DeviceRate(DWORD rate, BOOL dsd) { return dsd ? rate >> ASIO_DSD_RATE_SHIFT : rate; }

DWORD RateMultiplier(DWORD rate, BOOL dsd)
{
    DWORD r = DeviceRate(rate, dsd);
    // Examples: 176400 divides by 44100, giving 4; 96000 does not, so 96000 / 48000 gives 2; 50000
    // divides by neither, giving 0. DSD 2822400 is first shifted to 88200, giving 2.
    if (r <= 44099) return 1;
    if (r % 44100 == 0) return r / 44100;
    if (r % 48000 == 0) return r / 48000;
    return 0;
}

DWORD BufferSizeFromIndex(DWORD index, DWORD rate, BOOL dsd)
{
    if (index >= ASIO_BUFFER_INDEX_COUNT) return 0;
    // Index 7 at 96000: 64 x 8 x 2 = 1024 frames. A zero multiplier makes every index give 0.
    return 64 * (index + 1) * RateMultiplier(rate, dsd);
}

DWORD HostBufferSize(DWORD index, DWORD rate, BOOL dsd)
{
    DWORD frames = BufferSizeFromIndex(index, rate, dsd);
    // DSD 2822400 at index 0: 128 device frames x 32 = 4096 host samples.
    return dsd ? frames * 32 : frames;
}

LONG BufferIndexFromSize(DWORD rate, BOOL dsd, DWORD frames)
{
    DWORD m = RateMultiplier(rate, dsd);
    // At 96000 (multiplier 2): 384 frames gives base 192 and index 2. 129 frames does not divide
    // and gives -1. 192 frames gives base 96, not a multiple of 64, so -1.
    if (m == 0 || frames % m != 0) return -1;
    DWORD base = frames / m;
    if (base % 64 != 0 || base < 64 || base > 64 * ASIO_BUFFER_INDEX_COUNT) return -1;
    return (LONG)(base / 64) - 1;
}

LONG SampleTypeFor(LONG formatType, DWORD sampleBits)
{
    // ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB, ASIOSTDSDInt8MSB1
    if (formatType == 0) {
        if (sampleBits == 16) return 16;
        if (sampleBits == 24) return 17;
        if (sampleBits == 32) return 18;
    } else if (formatType == 1 && sampleBits == 32) {
        return 33;
    }
    return -1;
}

BOOL IsRateSupported(double rate, BOOL dsdFormat, DWORD rateMin, DWORD rateMax)
{
    if (dsdFormat) return IsDsdTableRate(rate);
    // PCM needs both table membership and the device's inclusive range.
    return IsPcmTableRate(rate) && rate >= (double)rateMin && rate <= (double)rateMax;
}

DWORD NormalizeStoredRate(DWORD storedRate)
{
    // A DSD stored rate becomes its device rate, for example 5644800 >> 5 = 176400. Values in
    // neither table, such as 0 or 22050, fall back to 44100.
    if (IsDsdTableRate(storedRate)) return storedRate >> ASIO_DSD_RATE_SHIFT;
    if (!IsPcmTableRate(storedRate)) return 44100;
    return storedRate;
}

void SplitSamplePosition(double value, ULONG *hi, ULONG *lo)
{
    const double twoTo32 = 4294967296.0;
    // Below 2^32 the division is skipped and hi stays 0. 3 x 2^32 + 512 gives hi 3 and lo 512; the
    // casts drop any fraction.
    ULONG h = value < twoTo32 ? 0 : (ULONG)(value / twoTo32);
    *hi = h;
    *lo = (ULONG)(value - (double)h * twoTo32);
}

DWORD BufferDurationMs(DWORD hostBufferSize, DWORD sampleRate)
{
    if (hostBufferSize == 0 || sampleRate == 0) return 0;
    // Ceiling division: 512 x 1000 / 44100 is 11.6, so the result is 12 ms.
    return (hostBufferSize * 1000 + sampleRate - 1) / sampleRate;
}
