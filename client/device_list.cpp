#include "device_list.h"

#include <dbt.h>
#include <ksmedia.h>
#include <strsafe.h>

#include <cstddef>
#include <memory>
#include <new>

#include "client_trace.h"

#define INTERFACE_PATH_CHARS 261

DeviceList::DeviceList() : current(-1) { devices.reserve(8); }

DeviceList::~DeviceList() { Clear(); }

void DeviceList::Clear()
{
    for (CDevInfo *d : devices) delete d;
    devices.clear();
}

void DeviceList::AddServiceName(const WCHAR *name) { serviceNames.emplace_back(name); }

CDevInfo *DeviceList::CreateDevInfo(const WCHAR *serviceName)
{
    if (_wcsicmp(serviceName, SERVICE_NAME_BLK) == 0) return new (std::nothrow) CDevInfoTessara;
    if (_wcsicmp(serviceName, SERVICE_NAME_ISO) == 0) return new (std::nothrow) CDevInfo;
    return nullptr;
}

BOOL DeviceList::ChannelPathFromInterface(const WCHAR *interfacePath, WCHAR *channelPath, size_t channelChars)
{
    WCHAR lower[DEVINFO_PATH_CHARS];
    // At most the field's size; a longer path still names the device when "\zelwave" is inside.
    StringCchCopyNW(lower, DEVINFO_PATH_CHARS, interfacePath, DEVINFO_PATH_CHARS - 1);
    CharLowerW(lower);
    WCHAR *cut = wcsstr(lower, TEXT("\\zelwave"));
    if (!cut) return FALSE;
    // Everything from the reference string on goes, also a rate after "zelwave_".
    *cut = 0;
    if (FAILED(StringCchCopyW(channelPath, channelChars, lower))) return FALSE;
    if (FAILED(StringCchCatW(channelPath, channelChars, TEXT("\\asio")))) return FALSE;
    return TRUE;
}

BOOL DeviceList::MatchServiceName(HDEVINFO set, PSP_DEVINFO_DATA device, CDevInfo **record)
{
    *record = nullptr;
    WCHAR service[256] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_SERVICE, &type, reinterpret_cast<PBYTE>(service),
                                           sizeof(service) - sizeof(WCHAR), nullptr)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "service not read: %u", GetLastError());
        return FALSE;
    }
    for (const auto &name : serviceNames) {
        if (name == service) {  // exact: case and whole length
            *record = CreateDevInfo(service);
            return *record != nullptr;
        }
    }
    return FALSE;
}

BOOL DeviceList::ReadDeviceDescription(HDEVINFO set, PSP_DEVINFO_DATA device, std::basic_string<WCHAR> *text)
{
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
    if (size == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "description size not read: %u", GetLastError());
        return FALSE;
    }
    std::vector<BYTE> buffer(size + sizeof(WCHAR), 0);
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_DEVICEDESC, nullptr, buffer.data(), size, nullptr)) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "description not read: %u", GetLastError());
        return FALSE;
    }
    text->assign(reinterpret_cast<const WCHAR *>(buffer.data()));
    return TRUE;
}

BOOL DeviceList::EnumerateDevices()
{
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_CLIENT, "enumeration starts");
    Clear();
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "device set not obtained: %u", GetLastError());
        return FALSE;
    }
    BOOL result = TRUE;
    const DWORD detailSize =
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + INTERFACE_PATH_CHARS * sizeof(WCHAR);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof(iface);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &iface)) break;

        std::unique_ptr<BYTE[]> detailBuffer(new (std::nothrow) BYTE[detailSize]);
        if (!detailBuffer) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "no memory for the interface detail");
            result = FALSE;
            break;
        }
        ZeroMemory(detailBuffer.get(), detailSize);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBuffer.get());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof(device);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, detailSize, nullptr, &device)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "interface %u detail not read: %u", index,
                                GetLastError());
            continue;
        }
        CDevInfo *raw = nullptr;
        if (!MatchServiceName(set, &device, &raw)) continue;
        // From here the record is owned until it is listed; any failure deletes it.
        std::unique_ptr<CDevInfo> record(raw);
        WCHAR path[DEVINFO_PATH_CHARS];
        if (!ChannelPathFromInterface(detail->DevicePath, path, DEVINFO_PATH_CHARS)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "interface %u is no wave subdevice", index);
            continue;
        }
        std::basic_string<WCHAR> description;
        if (!ReadDeviceDescription(set, &device, &description)) continue;
        WCHAR instance[INTERFACE_PATH_CHARS] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, instance, INTERFACE_PATH_CHARS, nullptr)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "instance id not read: %u", GetLastError());
            continue;
        }
        if (!record->Init(path, description.c_str(), instance)) {
            DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_CLIENT, "device %u left out: no range or DSD answer",
                                index);
            continue;
        }
        devices.push_back(record.release());
    }
    SetupDiDestroyDeviceInfoList(set);
    DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, TRACE_CLIENT, "enumeration ends: %u devices",
                        (unsigned)devices.size());
    return result;
}

BOOL DeviceList::SelectByIndex(LONG index)
{
    if (index < 0 || index >= GetCount()) return FALSE;
    current = index;
    return TRUE;
}

BOOL DeviceList::SelectByInstanceId(const WCHAR *id)
{
    for (LONG i = 0; i < GetCount(); ++i) {
        if (_wcsicmp(devices[i]->instanceId, id) == 0) {
            current = i;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL DeviceList::FindByInstanceId(const WCHAR *id) const
{
    for (CDevInfo *d : devices)
        if (_wcsicmp(d->instanceId, id) == 0) return TRUE;
    return FALSE;
}

CDevInfo *DeviceList::GetCurrentDevice() const { return GetDeviceAt(current); }

CDevInfo *DeviceList::GetDeviceAt(LONG index) const
{
    if (index < 0 || index >= GetCount()) return nullptr;
    return devices[index];
}

HDEVNOTIFY DeviceList::RegisterAudioInterfaceNotification(HWND window)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_AUDIO;
    return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}
