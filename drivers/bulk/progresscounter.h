// ProgressCounter: the frames a direction has moved since its start.
#pragma once

#include <wdm.h>

// Counts the frames a direction has moved since Start. Every access to the count is interlocked,
// so completions on several processors can add to it while others read it.
class ProgressCounter {
public:
    ProgressCounter() = default;
    virtual ~ProgressCounter() = default;

    virtual VOID Start(ULONG rate, ULONG framesPerTransfer)
    {
        UNREFERENCED_PARAMETER(framesPerTransfer);
        m_Rate = rate;
        InterlockedExchange64(&m_Frames, 0);
    }
    virtual VOID Stop() {}
    // A compare-exchange of 0 with 0 never changes the count but returns all 64 bits in one atomic
    // read.
    virtual LONGLONG GetPosition() { return InterlockedCompareExchange64(&m_Frames, 0, 0); }
    virtual VOID Advance(ULONG frames) { InterlockedExchangeAdd64(&m_Frames, frames); }
    LONGLONG GetFrames() { return InterlockedCompareExchange64(&m_Frames, 0, 0); }
    VOID Reset()
    {
        InterlockedExchange64(&m_Frames, 0);
        m_Rate = 0;
    }

protected:
    LONGLONG volatile m_Frames = 0;
    ULONG m_Rate = 0;
};
