// The isochronous mode driver's settings store with its reload events: the control panel wakes the
// driver's settings watch through them after every settings write.
#pragma once

#include <windows.h>

#include "settings_store.h"

struct SYNCOBJ {};

struct SyncHandles {
    HANDLE reloadPresent;
    HANDLE reload;
    HANDLE watchStop;
};

class SYNCOBJ_ASIO : public SYNCOBJ {
public:
    SYNCOBJ_ASIO() = default;
    ~SYNCOBJ_ASIO() { Close(); }
    SYNCOBJ_ASIO(const SYNCOBJ_ASIO &) = delete;
    SYNCOBJ_ASIO &operator=(const SYNCOBJ_ASIO &) = delete;

    // The two named events live in the host's logon session; the stop event is unnamed.
    BOOL Create();
    void Close();
    BOOL GetHandles(SyncHandles *out) const;

    HANDLE IsoReloadPresentEvent = nullptr;
    HANDLE IsoReloadEvent = nullptr;
    HANDLE watchStopEvent = nullptr;
};

class CRegUtil2 : public CmnRegUtil, public SYNCOBJ_ASIO {
public:
    CRegUtil2() = default;
    ~CRegUtil2() override { SYNCOBJ_ASIO::Close(); }
};

// The writer's side: wakes a listening driver of this session.
void NotifyReload();
