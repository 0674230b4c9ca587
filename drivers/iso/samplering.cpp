// A direction's ring of ASIO frames: silence for what was lost, drops for what was missing, and the
// balance of the two rings' deficits.
#include "asiosession.h"
#include "iso.h"
#include "isotrace.h"

namespace {

// Keeps the deficit pinned at the LONG limits instead of wrapping. For example, 0x7FFFFFF0 + 0x20
// gives 0x7FFFFFFF.
LONG Saturate(LONGLONG value)
{
    if (value > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (value < -0x80000000LL) return (LONG)0x80000000;
    return (LONG)value;
}

// Computed in 64 bits so that the most negative LONG yields 2^31 without overflow.
LONGLONG Magnitude(LONG value) { return value < 0 ? -(LONGLONG)value : (LONGLONG)value; }

}  // namespace

// Leaves the ring empty and without storage. The capture flag decides which side may run unarmed:
// a capture ring reads while unarmed, a render ring writes while unarmed.
VOID SampleRing::Init(BOOLEAN capture)
{
    KeInitializeSpinLock(&m_Lock);
    m_Size = m_Filled = m_FrameBytes = 0;
    m_Deficit = 0;
    m_WritePosition = m_ReadPosition = 0;
    m_Buffer = nullptr;
    m_Prefill = 0;
    m_Armed = 0;
    m_Silence = 0;
    m_Capture = capture ? 1 : 0;
}

NTSTATUS SampleRing::Allocate(ULONG frameBytes, ULONG frames, UCHAR silence)
{
    // The product is taken in 64 bits so large frame counts cannot wrap. The allocation is rounded
    // up to 4 bytes, but m_Size keeps the exact size. For example, 6 * 3 = 18 bytes allocates 20.
    ULONGLONG size = (ULONGLONG)frameBytes * frames;
    if (size == 0 || size > 0x7FFFFFF0ULL) return STATUS_INVALID_PARAMETER;
    ULONG rounded = (ULONG)((size + 3) & ~3ULL);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    // Existing storage is checked under the lock, and then the allocation and fill run with the
    // lock released. A ring that already has storage fails rather than being replaced.
    BOOLEAN exists = m_Buffer != nullptr;
    KeReleaseInStackQueuedSpinLock(&h);
    if (exists) return STATUS_UNSUCCESSFUL;
    auto *buffer = (PUCHAR)ExAllocatePoolWithTag(g_IsoNonPagedPool, rounded, USBA_POOL_TAG);
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    RtlFillMemory(buffer, rounded, silence);
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    m_Buffer = buffer;
    m_Size = (ULONG)size;
    m_FrameBytes = frameBytes;
    m_Silence = silence;
    m_Filled = m_WritePosition = m_ReadPosition = m_Prefill = 0;
    m_Deficit = 0;
    m_Armed = 0;
    KeReleaseInStackQueuedSpinLock(&h);
    return STATUS_SUCCESS;
}

VOID SampleRing::Free()
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    // The buffer is detached under the lock and freed after the lock is released. Readers and
    // writers then see null and return 0.
    PUCHAR buffer = m_Buffer;
    m_Buffer = nullptr;
    m_Size = m_Filled = m_FrameBytes = 0;
    m_WritePosition = m_ReadPosition = m_Prefill = 0;
    m_Deficit = 0;
    m_Armed = 0;
    KeReleaseInStackQueuedSpinLock(&h);
    if (buffer) ExFreePoolWithTag(buffer, USBA_POOL_TAG);
}

VOID SampleRing::Prefill(ULONG bytes)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    if (bytes > m_Size) bytes = m_Size;
    m_ReadPosition = 0;
    m_Deficit = 0;
    m_Armed = 0;
    // The first bytes count as filled with silence, and m_Prefill is kept so that Reset can return
    // to this level. Prefilling the whole ring wraps the write position to 0.
    m_Prefill = m_WritePosition = m_Filled = bytes;
    if (m_WritePosition == m_Size) m_WritePosition = 0;
    if (m_Buffer) RtlFillMemory(m_Buffer, m_Size, m_Silence);
    KeReleaseInStackQueuedSpinLock(&h);
}

VOID SampleRing::Reset()
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    m_WritePosition = m_Filled = m_Prefill;
    if (m_WritePosition == m_Size) m_WritePosition = 0;
    m_ReadPosition = 0;
    m_Deficit = 0;
    m_Armed = 0;
    if (m_Buffer) RtlFillMemory(m_Buffer, m_Size, m_Silence);
    KeReleaseInStackQueuedSpinLock(&h);
}

VOID SampleRing::Arm()
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    // A ring without storage stays unarmed: nothing could flow through it.
    if (m_Buffer) m_Armed = 1;
    KeReleaseInStackQueuedSpinLock(&h);
}

// Callers already hold m_Lock. A positive deficit is silence owed to the reader; a negative one is
// incoming bytes still to be dropped.
VOID SampleRing::AddDeficit(LONGLONG bytes) { m_Deficit = Saturate((LONGLONG)m_Deficit + bytes); }

ULONG SampleRing::ReadLocked(PVOID destination, ULONG length, BOOLEAN partialOk)
{
    // A render ring yields nothing until armed.
    if (!m_Buffer || (!m_Armed && !m_Capture)) return 0;
    auto *out = (PUCHAR)destination;
    ULONG silence = 0;
    // Owed silence is emitted before any data. Example: length 100, deficit 30 and 50 filled give
    // 30 silence bytes and 50 data bytes, returning 80. If partialOk is false, the 20 missing
    // bytes make the deficit -20, so the next 20 written bytes are dropped.
    if (m_Deficit > 0) {
        silence = length < (ULONG)m_Deficit ? length : (ULONG)m_Deficit;
        // A null destination consumes the bytes without copying; Skip relies on this.
        if (out) {
            RtlFillMemory(out, silence, m_Silence);
            out += silence;
        }
        m_Deficit -= (LONG)silence;
    }
    ULONG remaining = length - silence;
    ULONG n = remaining < m_Filled ? remaining : m_Filled;
    // The copy wraps in at most two pieces. With size 100, read position 90 and n = 20, 10 bytes
    // come from the end and 10 from the start, leaving the read position at 10.
    ULONG first = m_Size - m_ReadPosition;
    if (first > n) first = n;
    if (out) {
        RtlCopyMemory(out, m_Buffer + m_ReadPosition, first);
        RtlCopyMemory(out + first, m_Buffer, n - first);
    }
    m_ReadPosition += n;
    if (m_ReadPosition >= m_Size) m_ReadPosition -= m_Size;
    m_Filled -= n;
    if (!partialOk && n < remaining) AddDeficit(-(LONGLONG)(remaining - n));
    return silence + n;
}

ULONG SampleRing::WriteLocked(const VOID *source, ULONG length, BOOLEAN partialOk)
{
    // A capture ring accepts data only once armed.
    if (!m_Buffer || (!m_Armed && m_Capture)) return 0;
    auto *in = (const UCHAR *)source;
    ULONG dropped = 0;
    if (m_Deficit < 0) {
        LONGLONG owed = -(LONGLONG)m_Deficit;
        // A negative deficit discards that many leading bytes of the input before anything is
        // stored.
        dropped = (LONGLONG)length < owed ? length : (ULONG)owed;
        if (in) in += dropped;
        m_Deficit += (LONG)dropped;
    }
    ULONG remaining = length - dropped;
    ULONG space = m_Size - m_Filled;
    ULONG n = remaining < space ? remaining : space;
    ULONG first = m_Size - m_WritePosition;
    if (first > n) first = n;
    if (in) {
        RtlCopyMemory(m_Buffer + m_WritePosition, in, first);
        RtlCopyMemory(m_Buffer, in + first, n - first);
    } else {
        RtlFillMemory(m_Buffer + m_WritePosition, first, m_Silence);
        RtlFillMemory(m_Buffer, n - first, m_Silence);
    }
    m_WritePosition += n;
    if (m_WritePosition >= m_Size) m_WritePosition -= m_Size;
    m_Filled += n;
    // Bytes that did not fit become owed silence. With 10 free and 25 remaining, the deficit grows
    // by 15.
    if (!partialOk && n < remaining) AddDeficit(remaining - n);
    return dropped + n;
}

VOID SampleRing::AddShortfall(ULONG bytes)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    // Lost bytes are recorded as bytes to drop, but only while the ring could carry data.
    if (m_Buffer && (m_Armed || m_Capture)) AddDeficit(-(LONGLONG)bytes);
    KeReleaseInStackQueuedSpinLock(&h);
}

ULONG SampleRing::Read(PVOID destination, ULONG length, BOOLEAN partialOk)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    ULONG n = ReadLocked(destination, length, partialOk);
    KeReleaseInStackQueuedSpinLock(&h);
    return n;
}

ULONG SampleRing::Write(const VOID *source, ULONG length, BOOLEAN partialOk)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    ULONG n = WriteLocked(source, length, partialOk);
    KeReleaseInStackQueuedSpinLock(&h);
    return n;
}

ULONG SampleRing::Skip(ULONGLONG frames)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &h);
    // Never more than the ring holds: a long-idle client must not turn into a huge deficit.
    ULONGLONG bytes = frames * m_FrameBytes;
    if (bytes > m_Size) bytes = m_Size;
    // A capture ring discards data and a render ring inserts silence. Because partialOk is false,
    // any shortfall turns into deficit.
    ULONG n = m_Capture ? ReadLocked(nullptr, (ULONG)bytes, FALSE) : WriteLocked(nullptr, (ULONG)bytes, FALSE);
    KeReleaseInStackQueuedSpinLock(&h);
    return n;
}

VOID SampleRing::Balance(SampleRing &capture, SampleRing &render)
{
    KLOCK_QUEUE_HANDLE hc, hr;
    KeAcquireInStackQueuedSpinLock(&capture.m_Lock, &hc);
    // The capture lock is always taken first. The second acquire uses the DPC-level variant
    // because the first one already raised IRQL.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&render.m_Lock, &hr);
    LONG dc = capture.m_Deficit, dr = render.m_Deficit;
    if (capture.m_Buffer && render.m_Buffer && capture.m_FrameBytes && render.m_FrameBytes &&
        ((dc < 0) != (dr < 0)) && (Magnitude(dc) > capture.m_Size || Magnitude(dr) > render.m_Size)) {
        // This acts only on opposite-signed deficits when either exceeds its ring. The smaller
        // frame count is cancelled against the other ring. Example: capture +4000 at 8 bytes per
        // frame is 500 frames, and render -12000 at 6 bytes is 2000 frames. Render becomes -9000
        // and capture becomes 0. A zero deficit counts as non-negative and changes nothing.
        LONGLONG cf = Magnitude(dc) / capture.m_FrameBytes;
        LONGLONG rf = Magnitude(dr) / render.m_FrameBytes;
        if (cf < rf) {
            render.AddDeficit((dc < 0 ? -cf : cf) * render.m_FrameBytes);
            capture.m_Deficit = 0;
        } else {
            capture.AddDeficit((dr < 0 ? -rf : rf) * capture.m_FrameBytes);
            render.m_Deficit = 0;
        }
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&hr);
    KeReleaseInStackQueuedSpinLock(&hc);
}

// Each view reads one field under the lock; the value may be stale once returned.
#define RING_VIEW(type, name, expr)              \
    type SampleRing::name()                      \
    {                                            \
        KLOCK_QUEUE_HANDLE h;                    \
        KeAcquireInStackQueuedSpinLock(&m_Lock, &h); \
        type v = (expr);                         \
        KeReleaseInStackQueuedSpinLock(&h);      \
        return v;                                \
    }
RING_VIEW(BOOLEAN, HasBuffer, m_Buffer ? TRUE : FALSE)
RING_VIEW(BOOLEAN, Armed, m_Armed ? TRUE : FALSE)
RING_VIEW(ULONG, Size, m_Size)
RING_VIEW(ULONG, Filled, m_Filled)
RING_VIEW(ULONG, FrameBytes, m_FrameBytes)
RING_VIEW(LONG, Deficit, m_Deficit)
#undef RING_VIEW
