// Stands in for the control panel program: each start releases the global semaphore
// "Global\FakePanelStarts" once and records its module path on the debugger output.
#include "windows.h"
#include "strsafe.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    WCHAR line[MAX_PATH + 32];
    StringCchPrintfW(line, ARRAYSIZE(line), TEXT("fake panel: %s"), path);
    OutputDebugStringW(line);
    HANDLE starts = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, TEXT("Global\\FakePanelStarts"));
    if (starts) {
        ReleaseSemaphore(starts, 1, nullptr);
        CloseHandle(starts);
    }
    return 0;
}
