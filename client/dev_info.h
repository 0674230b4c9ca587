// A device of the package's kernel drivers as user mode sees it: its ids, the path of its driver's
// private channel, its cached rate range and DSD capability, and one request per operation.
#pragma once

#include <windows.h>

#include "channel_ioctl.h"

#define DEVINFO_ID_CHARS 260
#define DEVINFO_PATH_CHARS 260
#define DEVINFO_NAME_CHARS 128

// A device of the isochronous driver (service KESTRAVO_N2).
class CDevInfo {
public:
    CDevInfo() = default;
    virtual ~CDevInfo() = default;
    CDevInfo(const CDevInfo &) = delete;
    CDevInfo &operator=(const CDevInfo &) = delete;

    // Fills the record, then asks for the rate range and, when that answered, the DSD capability.
    BOOL Init(const WCHAR *path, const WCHAR *name, const WCHAR *id);

    // Each operation opens the channel, sends one request and closes it again.
    virtual BOOL GetRateRange(ULONG *range);
    virtual BOOL GetDsdSupport(ULONG *supported);
    virtual ULONG GetCurrentRate();
    virtual BOOL SetSampleRate(ULONG rate);
    virtual BOOL SetTransferMode(ULONG mode);
    virtual BOOL IsModeSwitchSupported();

    BOOL DeviceIoctl(DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned);

    WCHAR instanceId[DEVINFO_ID_CHARS] = {};
    WCHAR devicePath[DEVINFO_PATH_CHARS] = {};
    WCHAR friendlyName[DEVINFO_NAME_CHARS] = {};
    // Adjacent, minimum first, so the isochronous range reply lands on them directly.
    ULONG minRate = 0;
    ULONG maxRate = 0;
    ULONG dsdSupported = 0;

protected:
    BOOL SendWord(DWORD code, ULONG value);
    BOOL ReadWord(DWORD code, ULONG *value, DWORD *returned);
};

// A device of the bulk-mode driver (service KESTRAVO_N2_BLK).
class CDevInfoTessara : public CDevInfo {
public:
    ULONG GetRangeCount();
    BOOL GetRateRange(ULONG *range) override;
    BOOL GetDsdSupport(ULONG *supported) override;
    ULONG GetCurrentRate() override;
    BOOL SetSampleRate(ULONG rate) override;
};
