// Offsets in a WaveRT cyclic buffer: the arithmetic of the stream's position, queue-ahead and
// notification checks, free of any object state so that each rule can be checked on its own.
#pragma once

#include <wdm.h>

// Byte offset in the buffer of a position (frames), counted from the start position; never negative,
// also when the clock stepped back behind the start.
inline ULONG WaveBufferOffset(LONGLONG position, LONGLONG start, ULONG blockAlign, ULONG size)
{
    if (!size) return 0;
    LONGLONG bytes = (position - start) * (LONGLONG)blockAlign;
    LONGLONG rest = bytes % (LONGLONG)size;
    if (rest < 0) rest += (LONGLONG)size;
    return (ULONG)rest;
}

// Bytes from `from` forward to `to` in a buffer of `size` bytes.
inline ULONG WaveForwardDistance(ULONG from, ULONG to, ULONG size)
{
    if (!size) return 0;
    return (ULONG)(((ULONGLONG)to + size - from % size) % size);
}

// A forward distance of half the buffer or more is a position that stepped back, not one that went
// round: with two periods in the buffer a step back of one period lands exactly on half.
inline BOOLEAN WaveIsBehind(ULONG distance, ULONG size)
{
    return size && distance >= size / 2 && distance != 0;
}

// The offset reported for a buffer offset: render one byte behind it, capture one frame ahead of that.
inline ULONG WaveReportedOffset(ULONG offset, BOOLEAN capture, ULONG blockAlign, ULONG size)
{
    if (!size) return 0;
    ULONG before = offset ? offset - 1 : size - 1;
    if (!capture) return before;
    return (ULONG)(((ULONGLONG)before + blockAlign) % size);
}

// Lead of the render queue: 1.2 ms of frames, rounded up.
inline ULONG WaveQueueLeadFrames(ULONG rate)
{
    return (ULONG)(((ULONGLONG)rate * 6 + 4999) / 5000);
}

// Bytes to queue so that the queue reaches `lead` bytes past `offset`; 0 when the queue is already
// ahead of that (the position stepped back).
inline ULONG WaveQueueAheadBytes(ULONG offset, ULONG leadBytes, ULONG queued, ULONG size)
{
    if (!size) return 0;
    ULONG target = (ULONG)(((ULONGLONG)offset + leadBytes) % size);
    ULONG amount = WaveForwardDistance(queued, target, size);
    return WaveIsBehind(amount, size) ? 0 : amount;
}

// Whether moving from `previous` to `current` passed a notification point: the buffer start, and
// with two notifications also its middle. A step back passes nothing.
inline BOOLEAN WaveNotificationDue(ULONG previous, ULONG current, ULONG size, ULONG count)
{
    if (!size || (count != 1 && count != 2)) return FALSE;
    ULONG moved = WaveForwardDistance(previous, current, size);
    if (moved == 0 || WaveIsBehind(moved, size)) return FALSE;
    ULONGLONG end = (ULONGLONG)previous + moved;
    if (end >= size) return TRUE;  // went round the buffer start
    return count == 2 && previous <= size / 2 && end > size / 2;
}
