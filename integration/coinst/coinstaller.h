// The device co-installer: on DIF_SELECTBESTCOMPATDRV, when the package's bulk-mode driver node is
// among the device's candidates, every other candidate gets the worst rank.
#pragma once

#include <windows.h>
#include <setupapi.h>

// Called for each driver node of a walk; a nonzero result becomes the walk's result.
typedef DWORD (*DriverNodeCallback)(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DRVINFO_DATA_V2_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams,
                                    PVOID Context);

#define OWN_DRIVER_MANUFACTURER TEXT("QMB,Inc.")
#define WORST_DRIVER_RANK 0xFFFFFFFF

// The package's own driver-node descriptions, ended by an empty entry.
extern const WCHAR *const OwnDriverDescriptions[];
extern DWORD OwnDriverPresent;

// Walks the element's compatible-driver list (the set's class-driver list without an element).
// Returns the last nonzero callback result or the Win32 error that ended the walk, else 0.
DWORD EnumDriverNodes(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DriverNodeCallback Callback,
                      PVOID Context);
BOOL IsOwnDriverNode(const SP_DRVINFO_DATA_V2_W *DriverInfoData);
DWORD MarkOwnDriverPresent(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                           PSP_DRVINFO_DATA_V2_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams,
                           PVOID Context);
DWORD DemoteForeignDriverNode(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                              PSP_DRVINFO_DATA_V2_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams,
                              PVOID Context);
