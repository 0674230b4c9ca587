// The registry watcher: threads that wait for changes under one key and report each change.
#pragma once

#include <windows.h>

#include <vector>

class CRegKeyWatcher {
public:
    CRegKeyWatcher(HKEY root, const WCHAR *path);
    virtual ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher &) = delete;
    CRegKeyWatcher &operator=(const CRegKeyWatcher &) = delete;

    DWORD StartWatch();
    DWORD CreateWatchThreads();
    void Stop();
    static DWORD WINAPI ThreadProc(LPVOID parameter);
    DWORD WatchLoop();
    virtual void OnChange() {}

    DWORD threadCount = 0;

protected:
    HANDLE stopEvent_ = NULL;
    HKEY root_;
    WCHAR *path_;
    std::vector<HANDLE> threads_;
};

class CWnd;

// Tells the dialog of every change with WM_APP (wParam 0).
class CRegistryNotify : public CRegKeyWatcher {
public:
    CRegistryNotify(HKEY root, const WCHAR *path) : CRegKeyWatcher(root, path) {}
    void OnChange() override;
    CWnd *owner = NULL;
};

// Counts the machine's logical processors into count; 0 success, 1 no such call, 2 allocation
// failure, 3 another failure.
DWORD CountLogicalProcessors(DWORD *count);

#define WATCH_THREADS_MAX 16
// The first wait before a watcher opens its key again after a failure, and the longest.
#define WATCH_RETRY_FIRST_MS 100
#define WATCH_RETRY_MAX_MS 5000
