// The application object: common controls, tracing and COM, then either the panel's dialog or, when a
// panel already runs, that panel brought to the front.
#include "panel_app.h"

#include <objbase.h>
#include <psapi.h>

#include "panel_dlg.h"
#include "panel_names.h"
#include "panel_trace.h"

CAsioControlPanelApp theApp;

BEGIN_MESSAGE_MAP(CAsioControlPanelApp, CWinApp)
END_MESSAGE_MAP()

BOOL CAsioControlPanelApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();

    WPP_INIT_TRACING(TEXT("kestravo_n2_asiocpl"));
    if (FAILED(CoInitializeEx(NULL, COINIT_MULTITHREADED))) {
        WPP_CLEANUP();
        return FALSE;
    }

    // Owned by the first panel until its process ends; the handle is never closed before that.
    HANDLE instance = CreateMutexW(NULL, TRUE, PANEL_INSTANCE_MUTEX_NAME);
    if (instance && GetLastError() != ERROR_ALREADY_EXISTS) {
        CAsioControlPanelDlg *dialog = new CAsioControlPanelDlg();
        m_pMainWnd = dialog;
        dialog->DoModal();
        m_pMainWnd = NULL;
        delete dialog;
    } else {
        EnumWindows(ActivateRunningPanel, 0);
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_PANEL, "another control panel runs already (mutex %p, error %u)",
                            instance, GetLastError());
    }

    WPP_CLEANUP();
    CoUninitialize();
    return FALSE;
}

BOOL IsPanelWindowTitle(HWND window)
{
    // Room for one character more than the title, so a longer title never reads back as the panel's.
    WCHAR text[PANEL_TITLE_CHARS + 2] = {};
    GetWindowTextW(window, text, PANEL_TITLE_CHARS + 2);
    return wcscmp(text, PANEL_TITLE) == 0 ? TRUE : FALSE;
}

static const WCHAR *FileNamePart(const WCHAR *path)
{
    const WCHAR *name = path;
    for (const WCHAR *p = path; *p; ++p)
        if (*p == TEXT('\\') || *p == TEXT('/')) name = p + 1;
    return name;
}

BOOL IsSameExecutable(HANDLE process)
{
    WCHAR other[261] = {};
    WCHAR self[261] = {};
    if (!GetProcessImageFileNameW(process, other, 261)) return FALSE;
    if (!GetProcessImageFileNameW(GetCurrentProcess(), self, 261)) return FALSE;
    return wcscmp(FileNamePart(other), FileNamePart(self)) == 0 ? TRUE : FALSE;
}

BOOL CALLBACK ActivateRunningPanel(HWND window, LPARAM)
{
    if (!IsPanelWindowTitle(window)) return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return TRUE;
    BOOL same = IsSameExecutable(process);
    CloseHandle(process);
    if (!same) return TRUE;
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    return FALSE;
}
