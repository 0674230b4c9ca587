// Offsets in a WaveRT cyclic buffer: the arithmetic of the stream's position, queue-ahead and
// notification checks, free of any object state so that each rule can be checked on its own.
#pragma once

#include <wdm.h>

// Bytes of the stream from the start position to `position` (frames), not reduced to the buffer:
// they only grow while the clock moves on, so a clock that stepped back reads as smaller, however
// far it went and however small the buffer is.
inline LONGLONG WaveStreamBytes(LONGLONG position, LONGLONG start, ULONG blockAlign)
{
    return (position - start) * (LONGLONG)blockAlign;
}

// Where stream bytes lie in a buffer of `size` bytes; never negative.
inline ULONG WaveOffsetOf(LONGLONG bytes, ULONG size)
{
    if (!size) return 0;
    LONGLONG rest = bytes % (LONGLONG)size;
    if (rest < 0) rest += (LONGLONG)size;
    return (ULONG)rest;
}

// Byte offset in the buffer of a position (frames), counted from the start position; never negative,
// also when the clock stepped back behind the start.
inline ULONG WaveBufferOffset(LONGLONG position, LONGLONG start, ULONG blockAlign, ULONG size)
{
    return WaveOffsetOf(WaveStreamBytes(position, start, blockAlign), size);
}

// Floor division for stream bytes (which are negative while the clock is behind the start).
inline LONGLONG WaveFloorDiv(LONGLONG value, LONGLONG divisor)
{
    LONGLONG q = value / divisor;
    return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? q - 1 : q;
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

// Frames that play in one 1 ms tick of the engine, rounded up.
inline ULONG WaveTickFrames(ULONG rate)
{
    return (ULONG)(((ULONGLONG)rate + 999) / 1000);
}

// Frames that play while a tick runs late on a loaded machine (another driver's DPC or an interrupt
// ahead of it): up to 2 ms, rounded up.
inline ULONG WaveTickLatenessFrames(ULONG rate)
{
    return (ULONG)(((ULONGLONG)rate * 2 + 999) / 1000);
}

// Frames the render position may trail what the device has already taken: the position follows
// the render completions, and a loaded machine handles one as late as a tick, which holds the
// position's rate down for the period after it. Windows render data keeps them on top of its margin.
inline ULONG WaveLateCompletionFrames(ULONG rate) { return WaveTickLatenessFrames(rate); }

// The shortest render buffer, in frames, the engine can play from. Every tick reads the buffer a
// queue lead ahead of the position, so the client must have written that far by then. A client
// refills the half of its buffer that played (told so by a notification, or at its polling period,
// half the buffer), and a tick may read just before it does, up to a tick after the half passed and
// later still when that tick runs late: each half must hold a lead, a tick and a late tick's delay.
inline ULONG WaveMinRenderFrames(ULONG rate)
{
    return 2 * (WaveQueueLeadFrames(rate) + WaveTickFrames(rate) + WaveTickLatenessFrames(rate));
}

// Bytes to queue so that the queue, `queued` stream bytes so far, reaches `leadBytes` past `played`
// stream bytes: 0 while it is there already (also after a clock that stepped back, by any amount).
inline LONGLONG WaveQueueAheadBytes(LONGLONG played, ULONG leadBytes, LONGLONG queued)
{
    LONGLONG amount = played + (LONGLONG)leadBytes - queued;
    return amount > 0 ? amount : 0;
}

// Of the `amount` bytes a queue-ahead covers from `queued` stream bytes on, the part the client's
// buffer still holds for this pass: the client writes its next pass behind `reported`, the furthest
// position it was told, and has written at most a whole buffer (`whole` bytes) past it. The part
// starts `*skip` bytes into the span and is `*take` bytes long; the rest of the span is stale.
inline VOID WaveQueueFreshSpan(LONGLONG queued, LONGLONG amount, LONGLONG reported, ULONG whole, LONGLONG *skip,
                               LONGLONG *take)
{
    LONGLONG from = queued > reported ? queued : reported;
    LONGLONG to = queued + amount;
    if (to > reported + (LONGLONG)whole) to = reported + (LONGLONG)whole;
    if (from > queued + amount) from = queued + amount;
    *skip = from - queued;
    *take = to > from ? to - from : 0;
}

// The position to tell a render client, in stream bytes. The client writes its next pass behind
// what it is told, so it is told no further than the queue-ahead has taken from its buffer: a tick
// up to `slack` bytes late then costs no frame. A tick held up longer than that would leave the
// position standing and then jumping, which a client cannot tell from a step back; it is told no
// less than the position less `slack`, and what it writes again in front of the queue is lost.
inline LONGLONG WaveRenderToldBytes(LONGLONG played, LONGLONG queued, LONGLONG slack)
{
    LONGLONG told = played < queued ? played : queued;
    return told < played - slack ? played - slack : told;
}

// Whether moving from `previous` to `current` stream bytes passed a notification point: the buffer
// start (a multiple of the size), and with two notifications also its middle (passed when previous
// <= middle < current). A move of any length passes it once; a step back passes nothing.
inline BOOLEAN WaveNotificationDue(LONGLONG previous, LONGLONG current, ULONG size, ULONG count)
{
    if (!size || (count != 1 && count != 2) || current <= previous) return FALSE;
    if (WaveFloorDiv(current, size) > WaveFloorDiv(previous, size)) return TRUE;  // went round the buffer start
    LONGLONG middle = size / 2;
    return count == 2 && WaveFloorDiv(current - middle - 1, size) > WaveFloorDiv(previous - middle - 1, size);
}
