// RenderProgressCounter: the render frames sent, with the position estimate the tick reads.
#pragma once

#include "progresscounter.h"

class RenderProgressCounter : public ProgressCounter {
public:
    VOID Start(ULONG rate, ULONG framesPerTransfer) override
    {
        ProgressCounter::Start(rate, framesPerTransfer);
        m_Running = TRUE;
    }
    VOID Stop() override { m_Running = FALSE; }
    BOOLEAN Running() const { return m_Running; }

private:
    BOOLEAN m_Running = FALSE;
};
