// A tiny program: signals the session's "TestProgramStarted" event, records its command line and
// module path on the debugger output, and exits with the code its command line asks for.
#include "windows.h"
#include "strsafe.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR cmdLine, int)
{
    HANDLE started = OpenEventW(EVENT_MODIFY_STATE, FALSE, TEXT("TestProgramStarted"));
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    WCHAR line[400];
    StringCchPrintfW(line, ARRAYSIZE(line), TEXT("test program: %s pid %u"), path, (unsigned)GetCurrentProcessId());
    OutputDebugStringW(line);
    if (started) {
        SetEvent(started);
        CloseHandle(started);
    }
    // A handle left open: the end of the process closes it.
    CreateEventW(nullptr, TRUE, FALSE, TEXT("TestProgramLeftOpen"));
    return cmdLine && *cmdLine ? _wtoi(cmdLine) : 0;
}
