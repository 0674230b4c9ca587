// The bulk mode driver's settings store (its own table, with "bit_depth" in the last row), the
// comparison the settings watch makes, and its four named events.
#pragma once

#include <windows.h>

#include "settings_store.h"

#define BLK_STREAMING_EVENT_NAME TEXT("{B0A97720-7C47-4C2B-96A3-38B8F8EE611C}")
#define BLK_EXCLUSIVE_MUTEX_NAME TEXT("Global\\{DACCB7CC-7018-48C9-A376-FC014BB6CA65}1")

#define SettingBitDepth SettingTransferMode

extern const SettingsSchema BlkSettingsSchema;

class CBlkRegUtil : public CmnRegUtil {
public:
    CBlkRegUtil() : CmnRegUtil(BlkSettingsSchema) {}
    // As ReadValue; a negative id is refused.
    LONG Read(LONG id, void *buffer, DWORD length);
    // 1 when the stored value differs from the cached bytes (length and content), 0 when equal, -1
    // when it cannot be read. A text is compared up to its terminator.
    LONG CompareValue(LONG id, const void *cached, DWORD count);
};

struct BlkSyncHandles {
    HANDLE present;
    HANDLE reload;
    HANDLE stop;
};

struct SYNCOBJ_ASIO {
    HANDLE streaming = nullptr;
    HANDLE reloadPresent = nullptr;
    HANDLE reload = nullptr;
    HANDLE watchStop = nullptr;

    BOOL Create();
    void Close();
    BOOL GetHandles(BlkSyncHandles *out) const;
    BOOL SetStreamingIndicator(BOOL on) const;
};

// Asks a bulk mode driver of this logon session to take over the stored settings.
void NotifyReload();
