// The package's devices present on the machine, found through their audio interfaces and filtered
// by the driver services the owner registers.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "dev_info.h"

#define SERVICE_NAME_ISO TEXT("KESTRAVO_N2")
#define SERVICE_NAME_BLK TEXT("KESTRAVO_N2_BLK")

class DeviceList {
public:
    DeviceList();
    ~DeviceList();
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    void AddServiceName(const WCHAR *name);
    // Rebuilds the list; `current` is kept as it is.
    BOOL EnumerateDevices();

    BOOL SelectByIndex(LONG index);
    BOOL SelectByInstanceId(const WCHAR *id);
    BOOL FindByInstanceId(const WCHAR *id) const;
    CDevInfo *GetCurrentDevice() const;
    CDevInfo *GetDeviceAt(LONG index) const;
    LONG GetCurrentIndex() const { return current; }
    LONG GetCount() const { return (LONG)devices.size(); }

    HDEVNOTIFY RegisterAudioInterfaceNotification(HWND window);

    BOOL MatchServiceName(HDEVINFO set, PSP_DEVINFO_DATA device, CDevInfo **record);
    BOOL ReadDeviceDescription(HDEVINFO set, PSP_DEVINFO_DATA device, std::basic_string<WCHAR> *text);
    static CDevInfo *CreateDevInfo(const WCHAR *serviceName);
    // The private channel's path for an audio interface path; FALSE when the interface is not a wave
    // subdevice of the package's drivers.
    static BOOL ChannelPathFromInterface(const WCHAR *interfacePath, WCHAR *channelPath, size_t channelChars);

private:
    void Clear();

    LONG current;
    std::vector<CDevInfo *> devices;
    std::vector<std::basic_string<WCHAR>> serviceNames;
};
