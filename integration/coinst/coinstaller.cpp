// The device co-installer's entry point and its driver-node walk.
#include "coinstaller.h"

#include <strsafe.h>

#include "coinst_trace.h"

// The own driver's descriptions. The empty entry ends the list for IsOwnDriverNode's loop, so new
// names must go before it.
const WCHAR *const OwnDriverDescriptions[] = {
    TEXT("KESTRAVO N-2 USB Audio (Bulk)"),
    TEXT(""),
};

// Set by the first walk in CoInstallerEntryPoint and cleared again at the start of each
// DIF_SELECTBESTCOMPATDRV.
DWORD OwnDriverPresent = 0;

// The driver date as the user's long date and time; empty when it cannot be converted.
static void FormatDriverDate(const FILETIME *date, WCHAR *text, int count)
{
    FILETIME local;
    SYSTEMTIME when;
    text[0] = 0;
    if (!FileTimeToLocalFileTime(date, &local) || !FileTimeToSystemTime(&local, &when)) return;
    int used = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &when, NULL, text, count);
    // The count includes the terminating null. If it fills the buffer, there is no room left for
    // the time, so the text is dropped.
    if (used <= 0 || used >= count) {
        text[0] = 0;
        return;
    }
    // The date's null becomes a space and the time is written right after it. For example, a date
    // of 19 characters gives used = 20, a space at 19 and the time from 20. If the time fails, the
    // text is cut back to the date alone.
    text[used - 1] = TEXT(' ');
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &when, NULL, text + used, count - used) <= 0) text[used - 1] = 0;
}

// Calls Callback for each driver node in the device's compatible list, or in the class list when
// no device element is given. ERROR_NO_MORE_ITEMS ends the walk normally. Any other enumeration or
// parameter failure stops it and is returned. A callback's nonzero result is kept but the walk
// goes on, so the last nonzero result is the one returned.
DWORD EnumDriverNodes(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DriverNodeCallback Callback,
                      PVOID Context)
{
    DWORD driverType = DeviceInfoData ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
    DWORD result = 0;
    for (DWORD index = 0;; ++index) {
        SP_DRVINFO_DATA_V2_W driverInfo;
        ZeroMemory(&driverInfo, sizeof(driverInfo));
        driverInfo.cbSize = sizeof(driverInfo);
        if (!SetupDiEnumDriverInfoW(DeviceInfoSet, DeviceInfoData, driverType, index, &driverInfo)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS) {
                DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_COINST, "SetupDiEnumDriverInfoW(%u) failed: 0x%08x",
                                    index, error);
                result = error;
            }
            break;
        }

        // The device install parameters are read only to trace DriverPath, yet a failure here
        // still ends the walk.
        SP_DEVINSTALL_PARAMS_W deviceParams;
        ZeroMemory(&deviceParams, sizeof(deviceParams));
        deviceParams.cbSize = sizeof(deviceParams);
        if (!SetupDiGetDeviceInstallParamsW(DeviceInfoSet, DeviceInfoData, &deviceParams)) {
            DWORD error = GetLastError();
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_COINST, "SetupDiGetDeviceInstallParamsW failed: 0x%08x", error);
            result = error;
            break;
        }

        WCHAR date[128];
        FormatDriverDate(&driverInfo.DriverDate, date, ARRAYSIZE(date));
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_COINST,
                            "node %u: path \"%ws\" description \"%ws\" manufacturer \"%ws\" provider \"%ws\" "
                            "date %ws version %u.%u.%u.%u",
                            index, deviceParams.DriverPath, driverInfo.Description, driverInfo.MfgName,
                            driverInfo.ProviderName, date, (unsigned)((driverInfo.DriverVersion >> 48) & 0xFFFF),
                            (unsigned)((driverInfo.DriverVersion >> 32) & 0xFFFF),
                            (unsigned)((driverInfo.DriverVersion >> 16) & 0xFFFF),
                            (unsigned)(driverInfo.DriverVersion & 0xFFFF));

        SP_DRVINSTALL_PARAMS driverParams;
        ZeroMemory(&driverParams, sizeof(driverParams));
        driverParams.cbSize = sizeof(driverParams);
        if (!SetupDiGetDriverInstallParamsW(DeviceInfoSet, DeviceInfoData, &driverInfo, &driverParams)) {
            result = GetLastError();
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_COINST, "SetupDiGetDriverInstallParamsW failed: 0x%08x", result);
            break;
        }
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_COINST, "node %u: rank 0x%08x flags 0x%08x", index,
                            driverParams.Rank, driverParams.Flags);
        DWORD callbackResult = Callback(DeviceInfoSet, DeviceInfoData, &driverInfo, &driverParams, Context);
        if (callbackResult != 0) result = callbackResult;
    }
    return result;
}

// Both comparisons are exact and case-sensitive: the manufacturer must match, and the description
// must be one listed before the empty entry.
BOOL IsOwnDriverNode(const SP_DRVINFO_DATA_V2_W *DriverInfoData)
{
    if (wcscmp(DriverInfoData->MfgName, OWN_DRIVER_MANUFACTURER) != 0) return FALSE;
    for (const WCHAR *const *own = OwnDriverDescriptions; (*own)[0] != 0; ++own)
        if (wcscmp(DriverInfoData->Description, *own) == 0) return TRUE;
    return FALSE;
}

// The context must point to a DWORD flag. This only ever sets it to 1 and never clears it, so one
// own node anywhere in the list is enough.
DWORD MarkOwnDriverPresent(HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_V2_W DriverInfoData, PSP_DRVINSTALL_PARAMS,
                           PVOID Context)
{
    if (!Context) return ERROR_INVALID_PARAMETER;
    if (IsOwnDriverNode(DriverInfoData)) *static_cast<DWORD *>(Context) = 1;
    return 0;
}

// Leaves own nodes alone and writes WORST_DRIVER_RANK back for every other node. A failed write is
// returned, and the walk records it and carries on.
DWORD DemoteForeignDriverNode(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                              PSP_DRVINFO_DATA_V2_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams, PVOID)
{
    if (IsOwnDriverNode(DriverInfoData)) return 0;
    DriverInstallParams->Rank = WORST_DRIVER_RANK;
    if (!SetupDiSetDriverInstallParamsW(DeviceInfoSet, DeviceInfoData, DriverInfoData, DriverInstallParams)) {
        DWORD error = GetLastError();
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_COINST, "SetupDiSetDriverInstallParamsW failed: 0x%08x", error);
        return error;
    }
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_COINST, "demoted \"%ws\" of \"%ws\"", DriverInfoData->Description,
                        DriverInfoData->MfgName);
    return 0;
}

// Acts only on DIF_SELECTBESTCOMPATDRV. One walk looks for the own driver, and only if it is found
// does a second walk demote every other node, so with no own node the ranks stay as they were. The
// walk results are only traced, and every function returns NO_ERROR.
extern "C" DWORD CALLBACK CoInstallerEntryPoint(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (InstallFunction == DIF_SELECTBESTCOMPATDRV) {
        DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_COINST, "DIF_SELECTBESTCOMPATDRV");
        // Cleared each time so that a previous device's result does not carry over.
        OwnDriverPresent = 0;
        EnumDriverNodes(DeviceInfoSet, DeviceInfoData, MarkOwnDriverPresent, &OwnDriverPresent);
        if (OwnDriverPresent) EnumDriverNodes(DeviceInfoSet, DeviceInfoData, DemoteForeignDriverNode, NULL);
        return NO_ERROR;
    }
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_COINST, "install function 0x%x", InstallFunction);
    return NO_ERROR;
}
