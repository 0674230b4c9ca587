// PositionClock: a smooth render position from the bulk completions, which arrive in steps of a
// whole ring block. ProgressCounter / RenderProgressCounter: the frames each direction has moved.
#pragma once

#include <wdm.h>

class PositionClock {
public:
    PositionClock();
    virtual ~PositionClock() = default;

    // A period of frames has been moved (render completion, DISPATCH_LEVEL).
    virtual VOID Update(LONGLONG frames);
    // The interpolated position now, in frames; it never moves back between restarts (after a late
    // completion it stands until the estimate catches up).
    virtual LONGLONG Read();
    virtual VOID Stop();
    // A rate of 0 leaves the clock stopped: there is nothing to interpolate with.
    virtual VOID Restart(ULONG rate, ULONG framesPerPeriod);
    virtual LONGLONG MeasuredRate();
    // While the device is powered down it moves no data: the position stands where it was until
    // Continue, and the time in between counts for nothing (interpolation and the next interval).
    VOID Hold();
    VOID Continue();

    BOOLEAN Stopped()
    {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_Lock, &lock);
        BOOLEAN stopped = m_Stopped;
        KeReleaseInStackQueuedSpinLock(&lock);
        return stopped;
    }

private:
    // All under m_Lock (m_Frequency is set once, at construction).
    LONGLONG m_LastRead = 0;
    LONGLONG m_PreviousRead = 0;
    BOOLEAN m_Stopped = TRUE;
    BOOLEAN m_FirstUpdate = TRUE;
    LONGLONG m_Frequency = 0;
    LONGLONG m_LastUpdateTime = 0;
    LONGLONG m_SmoothedInterval = 0;
    LONGLONG m_Estimate = 0;
    LONGLONG m_Deficit = 0;
    LONGLONG m_NominalInterval = 0;
    LONGLONG m_Rate = 0;
    LONGLONG m_TruePosition = 0;
    LONGLONG m_Drift = 0;
    KSPIN_LOCK m_Lock = 0;
    ULONG m_FramesPerPeriod = 0;
    BOOLEAN m_Held = FALSE;
    LONGLONG m_HeldAt = 0;  // counter value when the hold began
};

class ProgressCounter {
public:
    explicit ProgressCounter(BOOLEAN capture = TRUE) : m_Capture(capture) {}
    virtual ~ProgressCounter() = default;

    virtual BOOLEAN Start(ULONG rate, ULONG framesPerTransfer);
    virtual VOID Stop() {}
    virtual LONGLONG GetPosition() { return GetFrames(); }
    virtual LONGLONG Advance(ULONG frames);
    virtual LONGLONG GetFrames() { return InterlockedCompareExchange64(&m_Frames, 0, 0); }

    // The frames that `bytes` more of the direction's data complete, of `frameBytes` each: a
    // transfer that ends inside a frame leaves its part to the one that completes the frame, so the
    // frames counted since Start are exactly the bytes moved since then.
    ULONG FramesOfBytes(ULONG bytes, ULONG frameBytes);

    VOID Reset()
    {
        InterlockedExchange64(&m_Frames, 0);
        InterlockedExchange64(&m_Bytes, 0);
    }

protected:
    BOOLEAN m_Capture;
    LONGLONG volatile m_Frames = 0;
    LONGLONG volatile m_Bytes = 0;  // bytes moved since Start, for FramesOfBytes
};

class RenderProgressCounter : public ProgressCounter {
public:
    RenderProgressCounter() : ProgressCounter(FALSE) {}

    BOOLEAN Start(ULONG rate, ULONG framesPerTransfer) override;
    VOID Stop() override { m_Clock.Stop(); }
    LONGLONG GetPosition() override { return m_Clock.Read(); }
    LONGLONG Advance(ULONG frames) override;
    LONGLONG GetFrames() override { return ProgressCounter::GetFrames(); }

    VOID Hold() { m_Clock.Hold(); }
    VOID Continue() { m_Clock.Continue(); }
    PositionClock &Clock() { return m_Clock; }

private:
    PositionClock m_Clock;
};
