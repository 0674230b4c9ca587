// Device information sets, shared by the device-interface and the driver-node halves of SetupAPI.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "setupapi.h"
#include "standin/pnp.h"

namespace standin::win32 {

// One node of a driver list with its install parameters.
struct DriverListEntry {
    DriverNode node;
    DWORD type = SPDIT_NODRIVER;
    SP_DRVINSTALL_PARAMS params{};
};

// Installation state of one element (or of the set itself).
struct InstallState {
    SP_DEVINSTALL_PARAMS_W params{};
    bool classBuilt = false;
    bool compatBuilt = false;
    std::vector<DriverListEntry> classDrivers;
    std::vector<DriverListEntry> compatDrivers;
    DWORD selectedType = SPDIT_NODRIVER;
    size_t selected = 0;  // index into the list of selectedType
};

struct DevInfoSet {
    uint32_t magic = 0x49564544;  // "DEVI"
    std::vector<std::u16string> devices;   // instance paths
    std::vector<GUID> deviceClasses;
    std::vector<InterfaceInfo> interfaces;
    std::vector<DWORD> interfaceDevice;    // index into devices
    GUID classGuid{};                      // the set's class (GUID_NULL: none)
    InstallState setState;                 // for requests without an element
    std::map<DWORD, InstallState> elements;  // by device index
};

DevInfoSet *SetOf(HDEVINFO h);
HDEVINFO NewSet(std::unique_ptr<DevInfoSet> set);
DWORD AddDevice(DevInfoSet &set, const std::u16string &path, const GUID &cls);
bool DeviceOfData(DevInfoSet &set, PSP_DEVINFO_DATA data, DeviceNodeInfo *info);
void FillDevInfo(DevInfoSet &set, DWORD index, PSP_DEVINFO_DATA data);

}  // namespace standin::win32
