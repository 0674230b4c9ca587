// MFC's common-control classes: the trackbar.
#pragma once

#include "afxwin.h"

// Each member sends one trackbar message to the wrapped control. The const getters call
// ::SendMessageW directly because CWnd::SendMessage is not const.
class CSliderCtrl : public CWnd {
public:
    int GetPos() const { return (int)::SendMessageW(m_hWnd, TBM_GETPOS, 0, 0); }
    void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE)
    {
        SendMessage(TBM_SETRANGEMIN, FALSE, minimum);
        // The minimum is set without a repaint, so only this second message repaints, and only
        // when redraw is set.
        SendMessage(TBM_SETRANGEMAX, redraw, maximum);
    }
    int GetRangeMin() const { return (int)::SendMessageW(m_hWnd, TBM_GETRANGEMIN, 0, 0); }
    int GetRangeMax() const { return (int)::SendMessageW(m_hWnd, TBM_GETRANGEMAX, 0, 0); }
};
