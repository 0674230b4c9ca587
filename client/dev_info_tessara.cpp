#include <new>

#include "client_trace.h"
#include "dev_info.h"

ULONG CDevInfoTessara::GetRangeCount()
{
    ULONG direction = 0;  // render
    ULONG count = 0;
    DWORD n = 0;
    if (!DeviceIoctl(IOCTL_BLK_GET_RANGE_COUNT, &direction, sizeof(direction), &count, sizeof(count), &n)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "range count not read");
        return 0;
    }
    return count;
}

BOOL CDevInfoTessara::GetRateRange(ULONG *)
{
    // The range is always taken into the record's own pair.
    ULONG count = GetRangeCount();
    if (count == 0) return FALSE;
    if (count > MAXDWORD / BLK_RANGE_RECORD_SIZE) return FALSE;
    DWORD size = count * BLK_RANGE_RECORD_SIZE;
    BYTE *ranges = new (std::nothrow) BYTE[size];
    if (!ranges) return FALSE;
    // Zeroed, and only what the driver returned is read: a short reply never exposes stale bytes.
    ZeroMemory(ranges, size);
    ULONG direction = 0;
    DWORD n = 0;
    BOOL ok = DeviceIoctl(IOCTL_BLK_GET_RANGES, &direction, sizeof(direction), ranges, size, &n);
    if (ok) {
        DWORD records = (n > size ? size : n) / BLK_RANGE_RECORD_SIZE;
        if (records == 0) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "range reply of %u bytes holds no record", n);
            ok = FALSE;
        } else {
            ULONG low = 0xFFFFFFFF, high = 0;
            for (DWORD i = 0; i < records; ++i) {
                const BYTE *record = ranges + i * BLK_RANGE_RECORD_SIZE;
                ULONG minimum, maximum;
                CopyMemory(&minimum, record + BLK_RANGE_MIN_RATE_OFFSET, sizeof(ULONG));
                CopyMemory(&maximum, record + BLK_RANGE_MAX_RATE_OFFSET, sizeof(ULONG));
                if (maximum > high) high = maximum;
                if (minimum < low) low = minimum;
            }
            minRate = low;
            maxRate = high;
        }
    } else {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "ranges not read");
    }
    delete[] ranges;
    return ok;
}

BOOL CDevInfoTessara::GetDsdSupport(ULONG *supported)
{
    ULONG word = 0;
    DWORD n = 0;
    if (ReadWord(IOCTL_BLK_GET_DSD_SUPPORT, &word, &n) && n == sizeof(word)) {
        *supported = word;
        return TRUE;
    }
    DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "DSD capability not read (%u bytes)", n);
    *supported = 0;
    return FALSE;
}

ULONG CDevInfoTessara::GetCurrentRate()
{
    ULONG rate = 0;
    DWORD n = 0;
    if (ReadWord(IOCTL_BLK_GET_SAMPLE_RATE, &rate, &n)) return rate;
    return 0;
}

BOOL CDevInfoTessara::SetSampleRate(ULONG rate)
{
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_CLIENT, "set sample rate %u", rate);
    return SendWord(IOCTL_BLK_SET_SAMPLE_RATE, rate);
}
