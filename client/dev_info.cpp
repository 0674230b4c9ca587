#include "dev_info.h"

#include <strsafe.h>

#include "client_trace.h"


BOOL CDevInfo::Init(const WCHAR *path, const WCHAR *name, const WCHAR *id)
{
    // Longer texts are cut at the field's size.
    StringCchCopyNW(devicePath, DEVINFO_PATH_CHARS, path, DEVINFO_PATH_CHARS - 1);
    StringCchCopyNW(friendlyName, DEVINFO_NAME_CHARS, name, DEVINFO_NAME_CHARS - 1);
    StringCchCopyNW(instanceId, DEVINFO_ID_CHARS, id, DEVINFO_ID_CHARS - 1);
    BOOL result = GetRateRange(&minRate);
    if (result) result = GetDsdSupport(&dsdSupported);
    return result;
}

BOOL CDevInfo::DeviceIoctl(DWORD code, void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned)
{
    HANDLE h = CreateFileW(devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "channel does not open: %u", GetLastError());
        return FALSE;
    }
    DWORD own = 0;
    BOOL ok = ::DeviceIoControl(h, code, in, inLength, out, outLength, returned ? returned : &own, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "request %#x failed: %u", code, error);
    CloseHandle(h);
    // The request's error stays the thread's last error, not the close's.
    if (!ok) SetLastError(error);
    return ok;
}

BOOL CDevInfo::SendWord(DWORD code, ULONG value)
{
    return DeviceIoctl(code, &value, sizeof(value), nullptr, 0, nullptr);
}

BOOL CDevInfo::ReadWord(DWORD code, ULONG *value, DWORD *returned)
{
    *returned = 0;
    return DeviceIoctl(code, nullptr, 0, value, sizeof(*value), returned);
}

BOOL CDevInfo::GetRateRange(ULONG *range)
{
    DWORD n = 0;
    if (DeviceIoctl(IOCTL_ISO_GET_RATE_RANGE, nullptr, 0, range, sizeof(IsoRateRange), &n) &&
        n == sizeof(IsoRateRange))
        return TRUE;
    DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "rate range not read (%u bytes)", n);
    return FALSE;
}

BOOL CDevInfo::GetDsdSupport(ULONG *supported)
{
    ULONG word = 0;
    DWORD n = 0;
    if (ReadWord(IOCTL_ISO_GET_DSD_SUPPORT, &word, &n) && n == sizeof(word)) {
        *supported = word;
        return TRUE;
    }
    DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "DSD capability not read (%u bytes)", n);
    *supported = 0;
    return FALSE;
}

ULONG CDevInfo::GetCurrentRate()
{
    ULONG rate = 0;
    DWORD n = 0;
    if (ReadWord(IOCTL_ISO_GET_SAMPLE_RATE, &rate, &n) && n == sizeof(rate)) return rate;
    DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "current rate not read (%u bytes)", n);
    return 0;
}

BOOL CDevInfo::SetSampleRate(ULONG rate) { return SendWord(IOCTL_ISO_SET_SAMPLE_RATE, rate); }

BOOL CDevInfo::SetTransferMode(ULONG mode) { return SendWord(IOCTL_ISO_SET_TRANSFER_MODE, mode); }

BOOL CDevInfo::IsModeSwitchSupported()
{
    return DeviceIoctl(IOCTL_ISO_MODE_SWITCH_STATUS, nullptr, 0, nullptr, 0, nullptr);
}
