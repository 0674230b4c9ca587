// The render position estimate: learns the real completion interval from the performance counter,
// ignores outliers, follows the device's rate and interpolates between completions.
#include "positionclock.h"
#include "blktrace.h"

PositionClock::PositionClock()
{
    KeInitializeSpinLock(&m_Lock);
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    m_Frequency = frequency.QuadPart;
}

VOID PositionClock::Restart(ULONG rate, ULONG framesPerPeriod)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    m_Stopped = TRUE;
    m_LastRead = 0;
    m_PreviousRead = 0;
    m_Estimate = m_Deficit = m_Drift = m_TruePosition = 0;
    m_FirstUpdate = TRUE;
    m_Held = FALSE;
    m_LastUpdateTime = KeQueryPerformanceCounter(nullptr).QuadPart;
    m_FramesPerPeriod = framesPerPeriod;
    if (rate == 0) {
        // Nothing to interpolate with: keep still rather than divide by the rate.
        m_Rate = 0;
        m_SmoothedInterval = m_NominalInterval = 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        BLK_TRACE_ERROR("position clock restarted without a rate: stays stopped");
        return;
    }
    m_Rate = rate;
    m_SmoothedInterval = m_NominalInterval = m_Frequency * (LONGLONG)framesPerPeriod / (LONGLONG)rate;
    m_Stopped = FALSE;
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID PositionClock::Stop()
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    m_Stopped = TRUE;
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID PositionClock::Hold()
{
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    if (!m_Held) {
        m_Held = TRUE;
        m_HeldAt = now;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID PositionClock::Continue()
{
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    if (m_Held) {
        // As if the last update had come the held time later.
        m_LastUpdateTime += now - m_HeldAt;
        m_Held = FALSE;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID PositionClock::Update(LONGLONG a)
{
    if (m_Frequency == 0) {
        BLK_TRACE_ERROR("position clock without a counter frequency");
        return;
    }
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    if (m_Stopped) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return;
    }
    if (m_Held) now = m_HeldAt;
    LONGLONG e = m_SmoothedInterval;
    LONGLONG f = now - m_LastUpdateTime;
    LONGLONG diff = f - e;
    if (diff < 0) diff = -diff;
    LONGLONG elapsed = f;
    if (diff * 100 > e * 3) {
        BLK_TRACE_VERBOSE("completion interval %lld ticks against a mean of %lld", f, e);
        f = e;
    } else {
        m_SmoothedInterval = (f + 99 * e) / 100;
    }
    LONGLONG g = f * m_Rate / m_Frequency;
    m_TruePosition += a;
    // No more can have played since the start than its time holds: a first block that the device's
    // buffer takes early (at the highest rates its period is short enough for that to be an
    // outlier) leaves the estimate where reads have put it instead of jumping it ahead.
    LONGLONG played = elapsed * m_Rate / m_Frequency;
    m_Estimate += m_FirstUpdate && played < g ? played : g;
    if (m_FirstUpdate) {
        m_FirstUpdate = FALSE;
    } else {
        m_Deficit += a - g;
    }
    if (m_SmoothedInterval != 0) {
        m_Rate = m_Frequency * (m_Deficit + a) / m_SmoothedInterval;
    } else {
        BLK_TRACE_ERROR("position clock without a mean interval");
    }
    LONGLONG b = m_Estimate - m_TruePosition;
    m_Drift = (b + 127 * m_Drift) / 128;
    m_LastUpdateTime = now;
    m_Estimate -= m_Drift / 4;
    KeReleaseInStackQueuedSpinLock(&lock);
}

LONGLONG PositionClock::Read()
{
    LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    // Readers on several threads (the audio engine's position calls, the clients') share the
    // previous reads: they change under the lock with everything else.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    if (m_Frequency == 0) {
        LONGLONG last = m_LastRead;
        KeReleaseInStackQueuedSpinLock(&lock);
        BLK_TRACE_ERROR("position clock without a counter frequency");
        return last;
    }
    if (m_Held) now = m_HeldAt;
    LONGLONG p = m_Estimate + m_Rate * (now - m_LastUpdateTime) / m_Frequency;
    const LONGLONG estimate = p;
    // An update set the estimate back (a late completion, the drift correction): what was told
    // stands until the estimate passes it. Readers on any processor see the position only grow.
    if (p < m_LastRead) p = m_LastRead;
    m_PreviousRead = m_LastRead;
    m_LastRead = p;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (estimate < p) BLK_TRACE_VERBOSE("position %lld behind the previous read %lld", estimate, p);
    return p;
}

LONGLONG PositionClock::MeasuredRate()
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
    LONGLONG interval = m_SmoothedInterval;
    KeReleaseInStackQueuedSpinLock(&lock);
    return interval ? (LONGLONG)m_FramesPerPeriod * m_Frequency / interval : 0;
}

BOOLEAN ProgressCounter::Start(ULONG rate, ULONG framesPerTransfer)
{
    UNREFERENCED_PARAMETER(rate);
    UNREFERENCED_PARAMETER(framesPerTransfer);
    Reset();
    return TRUE;
}

LONGLONG ProgressCounter::Advance(ULONG frames)
{
    return InterlockedExchangeAdd64(&m_Frames, frames) + frames;
}

ULONG ProgressCounter::FramesOfBytes(ULONG bytes, ULONG frameBytes)
{
    if (!frameBytes) return 0;
    // Completions may run side by side: each takes its own bytes off the total and counts the
    // frame ends that lie in them.
    LONGLONG before = InterlockedExchangeAdd64(&m_Bytes, bytes);
    return (ULONG)((before + bytes) / frameBytes - before / frameBytes);
}

BOOLEAN RenderProgressCounter::Start(ULONG rate, ULONG framesPerTransfer)
{
    ProgressCounter::Start(rate, framesPerTransfer);
    m_Clock.Restart(rate, framesPerTransfer);
    return TRUE;
}

LONGLONG RenderProgressCounter::Advance(ULONG frames)
{
    InterlockedExchangeAdd64(&m_Frames, frames);
    m_Clock.Update(frames);
    return m_Clock.MeasuredRate();
}
