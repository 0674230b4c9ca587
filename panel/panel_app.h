// The control panel's application object and the single-instance rule.
#pragma once

#include <afxwin.h>

class CAsioControlPanelApp : public CWinApp {
public:
    CAsioControlPanelApp() = default;
    ~CAsioControlPanelApp() override = default;
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

BOOL CALLBACK ActivateRunningPanel(HWND window, LPARAM param);
BOOL IsPanelWindowTitle(HWND window);
BOOL IsSameExecutable(HANDLE process);
