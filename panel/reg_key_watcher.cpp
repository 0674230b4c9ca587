// The registry watcher: a stop event and a set of threads, each waiting for changes under one key.
#include "reg_key_watcher.h"

#include <afxwin.h>
#include <strsafe.h>

#include "panel_trace.h"

namespace {

void DebugText(const WCHAR *format, ...)
{
    WCHAR text[256];
    va_list args;
    va_start(args, format);
    // Output longer than 255 characters is truncated by StringCchVPrintfW.
    StringCchVPrintfW(text, 256, format, args);
    va_end(args);
    OutputDebugStringW(text);
}

}  // namespace

CRegKeyWatcher::CRegKeyWatcher(HKEY root, const WCHAR *path) : root_(root), path_(NULL)
{
    // The path is copied with its terminator, so the caller's buffer need not outlive the watcher.
    size_t n = wcslen(path) + 1;
    path_ = new WCHAR[n];
    StringCchCopyW(path_, n, path);
}

CRegKeyWatcher::~CRegKeyWatcher()
{
    // Stop joins the threads before path_ is freed, because the threads read path_ and root_.
    Stop();
    delete[] path_;
}

DWORD CRegKeyWatcher::StartWatch()
{
    // threadCount is clamped to 1..WATCH_THREADS_MAX.
    if (threadCount == 0) threadCount = 1;
    if (threadCount > WATCH_THREADS_MAX) threadCount = WATCH_THREADS_MAX;
    // The stop event is manual-reset, so once set it stays signaled for every thread. It is made
    // once and then reused.
    if (!stopEvent_) stopEvent_ = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!stopEvent_) return GetLastError();
    DWORD error = CreateWatchThreads();
    if (error) return error;
    // Threads are created suspended and resumed only after all of them exist, so a failed creation
    // never leaves a running thread behind.
    for (HANDLE thread : threads_) {
        DebugText(TEXT("start: %p\n"), thread);
        ResumeThread(thread);
    }
    return 0;
}

DWORD CRegKeyWatcher::CreateWatchThreads()
{
    for (DWORD i = 0; i < threadCount + 1; ++i) {
        HANDLE thread = CreateThread(NULL, 0, ThreadProc, this, CREATE_SUSPENDED, NULL);
        if (!thread) {
            DWORD error = GetLastError();
            OutputDebugStringW(TEXT("! CreateThread failed.\n"));
            // The threads made so far are suspended: let them see the stop event, end, and be joined.
            SetEvent(stopEvent_);
            for (HANDLE t : threads_) ResumeThread(t);
            for (HANDLE t : threads_) {
                WaitForSingleObject(t, INFINITE);
                CloseHandle(t);
            }
            threads_.clear();
            // The event is reset so that a later StartWatch can reuse it.
            ResetEvent(stopEvent_);
            return error ? error : ERROR_NOT_ENOUGH_MEMORY;
        }
        threads_.push_back(thread);
    }
    return 0;
}

void CRegKeyWatcher::Stop()
{
    // Waiting on every thread before closing any handle ensures no thread still uses stopEvent_
    // when it is closed. A second call finds no threads and no event and does nothing.
    if (stopEvent_) SetEvent(stopEvent_);
    for (HANDLE thread : threads_) WaitForSingleObject(thread, INFINITE);
    for (HANDLE thread : threads_) CloseHandle(thread);
    threads_.clear();
    if (stopEvent_) {
        CloseHandle(stopEvent_);
        stopEvent_ = NULL;
    }
}

DWORD WINAPI CRegKeyWatcher::ThreadProc(LPVOID parameter)
{
    // A null parameter ends the thread at once with ERROR_INVALID_PARAMETER.
    if (!parameter) {
        OutputDebugStringW(TEXT("! invalid parameter\n"));
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<CRegKeyWatcher *>(parameter)->WatchLoop();
}

DWORD CRegKeyWatcher::WatchLoop()
{
    // Each thread has its own auto-reset event, which a wait consumes.
    HANDLE changed = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!changed) return GetLastError();
    DWORD result = ERROR_SUCCESS;
    DWORD retryMs = WATCH_RETRY_FIRST_MS;
    HKEY key = NULL;
    // Set while no key is watched after a failure: what was written meanwhile, the key's making
    // included, raised no notification.
    BOOL missed = FALSE;
    for (;;) {
        if (!key) {
            LSTATUS status = RegOpenKeyExW(root_, path_, 0, KEY_NOTIFY, &key);
            if (status != ERROR_SUCCESS) {
                key = NULL;
                missed = TRUE;
                DebugText(TEXT("Error in RegOpenKeyEx (%d).\n"), status);
                // The key may be made again (the panel's next read creates it): look again later.
                if (WaitForSingleObject(stopEvent_, retryMs) != WAIT_TIMEOUT) break;
                // The delay doubles after each failure, up to the cap: 100, 200, 400, 800, 1600,
                // 3200, then 5000 ms.
                retryMs = retryMs * 2 > WATCH_RETRY_MAX_MS ? WATCH_RETRY_MAX_MS : retryMs * 2;
                continue;
            }
        }
        // A notification fires only once, so it is armed again on each pass. Subkeys are watched
        // too, and the call returns at once, signaling changed later.
        LSTATUS status = RegNotifyChangeKeyValue(
            key, TRUE,
            REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                REG_NOTIFY_CHANGE_SECURITY,
            changed, TRUE);
        if (status != ERROR_SUCCESS) {
            DebugText(TEXT("Error in RegNotifyChangeKeyValue (%d).\n"), status);
            // A deleted key cannot be watched: open it again once it exists.
            RegCloseKey(key);
            key = NULL;
            missed = TRUE;
            if (status != ERROR_KEY_DELETED) {
                result = (DWORD)status;
                break;
            }
            if (WaitForSingleObject(stopEvent_, retryMs) != WAIT_TIMEOUT) break;
            retryMs = retryMs * 2 > WATCH_RETRY_MAX_MS ? WATCH_RETRY_MAX_MS : retryMs * 2;
            continue;
        }
        // A successful arm resets the delay, so the next failure starts again at the first wait.
        retryMs = WATCH_RETRY_FIRST_MS;
        if (missed) {
            // Watched again: report once, so the dialog reads what changed while nothing watched.
            missed = FALSE;
            OnChange();
        }
        HANDLE waits[2] = {stopEvent_, changed};
        DWORD wait = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Index 1 is the change event; the loop goes back to arm the next notification.
        if (wait == WAIT_OBJECT_0 + 1) {
            OnChange();
            continue;
        }
        if (wait == WAIT_OBJECT_0) {
            RegCloseKey(key);  // signals the change event
            key = NULL;
            // Waiting here lets the pending notification finish before its event handle is closed
            // below.
            WaitForSingleObject(changed, INFINITE);
            break;
        }
        // A wait that fails once fails again: end the thread rather than spin.
        result = GetLastError();
        DebugText(TEXT("Error in WaitForSingleObject (%d).\n"), result);
        if (!result) result = ERROR_INVALID_HANDLE;
        break;
    }
    if (key) RegCloseKey(key);
    CloseHandle(changed);
    OutputDebugStringW(TEXT("end\n"));
    return result;
}

void CRegistryNotify::OnChange()
{
    // PostMessageW queues WM_APP without waiting, so the watch thread never blocks on the dialog;
    // with no owner nothing is sent.
    if (owner) ::PostMessageW(owner->GetSafeHwnd(), WM_APP, 0, 0);
}

typedef BOOL(WINAPI *GetLogicalProcessorInformationFn)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

DWORD CountLogicalProcessors(DWORD *count)
{
    // The function is looked up at run time, so the program still loads where kernel32 lacks it.
    GetLogicalProcessorInformationFn query = reinterpret_cast<GetLogicalProcessorInformationFn>(
        GetProcAddress(GetModuleHandleW(TEXT("kernel32")), "GetLogicalProcessorInformation"));
    if (!query) {
        OutputDebugStringW(TEXT("\nGetLogicalProcessorInformation is not supported.\n"));
        return 1;
    }
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer = NULL;
    DWORD length = 0;
    for (;;) {
        // The first call, with no buffer and length 0, fails with ERROR_INSUFFICIENT_BUFFER and
        // sets length; the loop allocates that much and calls again.
        if (query(buffer, &length)) break;
        DWORD error = GetLastError();
        free(buffer);
        buffer = NULL;
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            DebugText(TEXT("\nError %d\n"), error);
            return 3;
        }
        buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(malloc(length));
        if (!buffer) {
            OutputDebugStringW(TEXT("\nError: Allocation failure\n"));
            return 2;
        }
    }
    DWORD logical = 0, cores = 0, nodes = 0, packages = 0, caches[3] = {};
    // Only whole records are read; trailing bytes shorter than one record are skipped.
    for (DWORD offset = 0; offset + sizeof(*buffer) <= length; offset += sizeof(*buffer)) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION &r = buffer[offset / sizeof(*buffer)];
        switch (r.Relationship) {
        case RelationProcessorCore:
            cores++;
            // mask &= mask - 1 clears the lowest set bit, so logical counts the bits of each
            // core's mask; e.g. mask 0b1010 adds 2.
            for (ULONG_PTR mask = r.ProcessorMask; mask; mask &= mask - 1) logical++;
            break;
        case RelationNumaNode:
            nodes++;
            break;
        case RelationCache:
            if (r.Cache.Level >= 1 && r.Cache.Level <= 3) caches[r.Cache.Level - 1]++;
            break;
        case RelationProcessorPackage:
            packages++;
            break;
        default:
            OutputDebugStringW(TEXT("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n"));
            break;
        }
    }
    free(buffer);
    OutputDebugStringW(TEXT("\nGetLogicalProcessorInformation results:\n"));
    DebugText(TEXT("Number of NUMA nodes: %d\n"), nodes);
    DebugText(TEXT("Number of physical processor packages: %d\n"), packages);
    DebugText(TEXT("Number of processor cores: %d\n"), cores);
    DebugText(TEXT("Number of logical processors: %d\n"), logical);
    DebugText(TEXT("Number of processor L1/L2/L3 caches: %d/%d/%d\n"), caches[0], caches[1], caches[2]);
    *count = logical;
    return 0;
}
