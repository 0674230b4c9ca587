// The ASIO-activity watch: a thread that follows the named objects with which a mode ASIO driver
// announces that a host uses it, and normalises a stored DSD rate whenever no driver is active.
#pragma once

#include <windows.h>

class CAsioControlPanelDlg;

struct AsioActivityWatch {
    CAsioControlPanelDlg *owner = NULL;
    HANDLE thread = NULL;
    HANDLE stopEvent = NULL;
    HANDLE activeMutex = NULL;
    HANDLE activeEvent = NULL;
};

BOOL StartAsioActivityWatch(AsioActivityWatch &watch, CAsioControlPanelDlg *owner);
void StopAsioActivityWatch(AsioActivityWatch &watch);
DWORD WINAPI AsioActivityWatchThread(LPVOID parameter);

// How long closing the panel waits for the activity thread.
#define ASIO_ACTIVITY_STOP_TIMEOUT_MS 10000
