// SetupAPI device information sets over the Plug and Play manager's devices and interfaces, and
// RegisterDeviceNotificationW: interface arrival and removal sent to windows as WM_DEVICECHANGE.
#include <algorithm>

#include "dbt.h"
#include "setupapi.h"
#include "standin/pnp.h"
#include "win32/setupapi_internal.h"
#include "win32/win32_internal.h"

namespace standin::win32 {

// g_setsLock guards g_sets, which holds every set handed out by NewSet and not yet destroyed.
// SetOf, NewSet, SetupDiDestroyDeviceInfoList and OpenDeviceInfoSets take it before touching the
// registry.
std::mutex g_setsLock;
std::set<DevInfoSet *> g_sets;

// Turns a caller's HDEVINFO into a set only when NewSet registered it and it has not since been
// erased. Any other value, including INVALID_HANDLE_VALUE or an already destroyed handle, yields
// null, which the API functions report as ERROR_INVALID_HANDLE.
DevInfoSet *SetOf(HDEVINFO h)
{
    std::lock_guard<std::mutex> g(g_setsLock);
    auto *s = static_cast<DevInfoSet *>(h);
    return g_sets.count(s) ? s : nullptr;
}

HDEVINFO NewSet(std::unique_ptr<DevInfoSet> set)
{
    std::lock_guard<std::mutex> g(g_setsLock);
    // Ownership passes from the unique_ptr to g_sets here; only SetupDiDestroyDeviceInfoList
    // deletes the set.
    DevInfoSet *s = set.release();
    g_sets.insert(s);
    return s;
}

// Returns the index of the instance path in the set, appending it with its class when absent. The
// comparison ignores case, so "PCI\X" and "pci\x" share one element. For example, in a set holding
// A and B, adding b returns 1 and adding C returns 2. devices and deviceClasses grow together, so
// an index valid for one is valid for the other.
DWORD AddDevice(DevInfoSet &set, const std::u16string &path, const GUID &cls)
{
    for (size_t i = 0; i < set.devices.size(); ++i)
        if (_wcsicmp(set.devices[i].c_str(), path.c_str()) == 0) return (DWORD)i;
    set.devices.push_back(path);
    set.deviceClasses.push_back(cls);
    return (DWORD)set.devices.size() - 1;
}

// The device a SP_DEVINFO_DATA names in the set (index + 1 in DevInst).
bool DeviceOfData(DevInfoSet &set, PSP_DEVINFO_DATA data, DeviceNodeInfo *info)
{
    // Reports ERROR_INVALID_USER_BUFFER for a null structure, or for a cbSize that is anything but
    // the exact structure size.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    // DevInst is 1-based, so 0 never names an element. With three devices, DevInst 3 names
    // devices[2] and DevInst 4 fails.
    if (data->DevInst == 0 || data->DevInst > set.devices.size()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    // The device is looked up again in the Plug and Play manager. A device it no longer knows
    // fails here even though its element stays in the set.
    if (!ThePnpManager().FindDevice(set.devices[data->DevInst - 1], info)) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    return true;
}

// Writes the 1-based element number into both DevInst and Reserved, which DeviceOfData reads back.
// The caller must pass an index below devices.size().
void FillDevInfo(DevInfoSet &set, DWORD index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = set.deviceClasses[index];
    data->DevInst = index + 1;
    data->Reserved = index + 1;
}

namespace {

std::u16string UserForm(const std::u16string &link)
{
    if (link.rfind(u"\\??\\", 0) == 0) return u"\\\\?\\" + link.substr(4);
    return link;
}

// The Plug and Play manager calls this for each notification. Only interface arrival and removal
// go on to windows as WM_DEVICECHANGE; every other event is dropped here.
void Deliver(const DeviceNotification &n)
{
    if (n.event != DeviceEvent::InterfaceArrival && n.event != DeviceEvent::InterfaceRemoval) return;
    State *s = FindS();
    // If FindS yields no state, there are no registrations to notify.
    if (!s) return;
    std::vector<HWND> targets;
    {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        for (auto &r : s->deviceNotify)
            if (r->allClasses || r->classGuid == n.classGuid) targets.push_back(r->hwnd);
    }
    if (targets.empty()) return;
    std::u16string name = UserForm(n.symbolicLink);
    // The size is the header fields before dbcc_name plus the name and its terminator in WCHARs.
    // For example, a 10-character name adds 22 bytes. dbcc_size reports this full length.
    std::vector<uint8_t> buffer(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR));
    auto *b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(buffer.data());
    b->dbcc_size = (DWORD)buffer.size();
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_reserved = 0;
    b->dbcc_classguid = n.classGuid;
    std::copy(name.begin(), name.end(), b->dbcc_name);
    b->dbcc_name[name.size()] = 0;
    // Arrival maps to DBT_DEVICEARRIVAL and removal to DBT_DEVICEREMOVECOMPLETE.
    WPARAM what = n.event == DeviceEvent::InterfaceArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    for (HWND h : targets) {
        bool timedOut;
        // Each window receives the same buffer synchronously, with a 30000 ms limit per send. The
        // timeout result is ignored, so a window that does not answer only delays the windows
        // after it. The buffer outlives the loop, so it is valid for every send.
        SendMessageInternal(h, WM_DEVICECHANGE, what, (LPARAM)b, 30000, &timedOut);
    }
}

}  // namespace
}  // namespace standin::win32

namespace standin {
size_t OpenDeviceInfoSets()
{
    std::lock_guard<std::mutex> g(win32::g_setsLock);
    // The count of sets created and not yet passed to SetupDiDestroyDeviceInfoList.
    return win32::g_sets.size();
}
}  // namespace standin

using namespace standin;
using namespace standin::win32;

extern "C" {

// With DIGCF_DEVICEINTERFACE, ClassGuid names an interface class, and the set holds those
// interfaces plus an element for each device exposing them. Without it, ClassGuid names a device
// class and the set holds devices only.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, LPCWSTR Enumerator, HWND, DWORD Flags)
{
    bool all = (Flags & DIGCF_ALLCLASSES) != 0;
    // A class GUID is required unless DIGCF_ALLCLASSES is given; with that flag, ClassGuid is
    // never read.
    if (!ClassGuid && !all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool present = (Flags & DIGCF_PRESENT) != 0;
    // The enumerator gets a trailing backslash, so "USB" matches "USB\VID_1" but not "USBSTOR\X".
    // Matching ignores case, and a null enumerator matches every path.
    std::u16string prefix = Enumerator ? std::u16string(Enumerator) + u"\\" : u"";
    auto matches = [&](const std::u16string &path) {
        return prefix.empty() || _wcsnicmp(path.c_str(), prefix.c_str(), prefix.size()) == 0;
    };
    auto set = std::make_unique<DevInfoSet>();
    PnpManager &pnp = ThePnpManager();
    if (Flags & DIGCF_DEVICEINTERFACE) {
        std::vector<InterfaceInfo> ifs = all ? pnp.AllInterfaces() : pnp.Interfaces(*ClassGuid, present);
        for (auto &i : ifs) {
            // AllInterfaces is not given the present flag, so disabled interfaces are filtered out
            // here as well.
            if (present && !i.enabled) continue;
            if (!matches(i.instancePath)) continue;
            DeviceNodeInfo node;
            // Interfaces whose device the manager cannot find are skipped, so every
            // interfaceDevice entry names a real element.
            if (!pnp.FindDevice(i.instancePath, &node)) continue;
            // interfaceDevice and interfaces are pushed in step, so interfaceDevice[i] is the
            // element of interfaces[i]. Two interfaces of one device share that device's element,
            // because AddDevice finds the existing path.
            set->interfaceDevice.push_back(AddDevice(*set, node.instancePath, node.classGuid));
            set->interfaces.push_back(i);
        }
    } else {
        for (auto &d : pnp.Devices()) {
            if (present && !d.present) continue;
            if (!all && d.classGuid != *ClassGuid) continue;
            if (!matches(d.instancePath)) continue;
            AddDevice(*set, d.instancePath, d.classGuid);
        }
    }
    HDEVINFO s = NewSet(std::move(set));
    // Success is reported even when no device or interface matched and the set is empty.
    SetLastError(ERROR_SUCCESS);
    return s;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    std::lock_guard<std::mutex> g(g_setsLock);
    auto *s = static_cast<DevInfoSet *>(DeviceInfoSet);
    // The handle is erased from the registry before it is deleted, so SetOf stops accepting it. A
    // handle that is not registered fails without being touched.
    if (!g_sets.erase(s)) return Fail(ERROR_INVALID_HANDLE);
    delete s;
    return TRUE;
}

// MemberIndex counts only interfaces of InterfaceClassGuid, and only those of the given device
// when DeviceInfoData is passed. For example, with interfaces [G1 of element 0, G2 of element 0,
// G1 of element 1] and G1 with no device, index 0 gives interface 0, index 1 gives interface 2,
// and index 2 gives ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid) return Fail(ERROR_INVALID_PARAMETER);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // A wrong cbSize reports ERROR_INVALID_USER_BUFFER; a DevInst outside 1..devices.size()
    // reports ERROR_INVALID_PARAMETER.
    if (DeviceInfoData && (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) || DeviceInfoData->DevInst == 0 ||
                           DeviceInfoData->DevInst > set->devices.size()))
        return Fail(DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ? ERROR_INVALID_USER_BUFFER : ERROR_INVALID_PARAMETER);
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        if (set->interfaces[i].classGuid != *InterfaceClassGuid) continue;
        if (DeviceInfoData && set->interfaceDevice[i] != DeviceInfoData->DevInst - 1) continue;
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = set->interfaces[i].classGuid;
        DeviceInterfaceData->Flags = set->interfaces[i].enabled ? SPINT_ACTIVE : 0;
        // Reserved stores the 1-based position in interfaces, which
        // SetupDiGetDeviceInterfaceDetailW reads back. A structure this function never filled
        // holds 0 and is rejected there.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

// Follows the two-call pattern. A call with a null Detail and size 0 fails with
// ERROR_INSUFFICIENT_BUFFER but still reports RequiredSize.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W Detail, DWORD DetailSize,
                                             PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size())
        return Fail(ERROR_INVALID_PARAMETER);
    size_t index = DeviceInterfaceData->Reserved - 1;
    const std::u16string &path = set->interfaces[index].userPath;
    // The size is the offset of DevicePath plus the path and its terminator. For example, a
    // 40-character path needs that offset plus 82 bytes. Detail->cbSize must still be the fixed
    // structure size, not this total.
    DWORD need = (DWORD)(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (!Detail && DetailSize) return Fail(ERROR_INVALID_USER_BUFFER);
    if (Detail && Detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // RequiredSize is written before the buffer check, so the sizing call receives it.
    if (RequiredSize) *RequiredSize = need;
    if (!Detail || DetailSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(path.begin(), path.end(), Detail->DevicePath);
    Detail->DevicePath[path.size()] = 0;
    // DeviceInfoData is filled only on success, with the element that owns the interface.
    if (DeviceInfoData) FillDevInfo(*set, set->interfaceDevice[index], DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // MemberIndex is the element index itself, so the element it returns carries DevInst
    // MemberIndex + 1.
    if (MemberIndex >= set->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDevInfo(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPWSTR DeviceInstanceId,
                                        DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    DeviceNodeInfo node;
    if (!DeviceOfData(*set, DeviceInfoData, &node)) return FALSE;
    // The size is counted in characters, including the terminator. For example, "ROOT\X\0000" has
    // 11 characters and needs 12.
    DWORD need = (DWORD)node.instancePath.size() + 1;
    if (RequiredSize) *RequiredSize = need;
    if (!DeviceInstanceId || DeviceInstanceIdSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(node.instancePath.begin(), node.instancePath.end(), DeviceInstanceId);
    DeviceInstanceId[node.instancePath.size()] = 0;
    return TRUE;
}

// Single strings are returned as REG_SZ with a terminator, and ID lists as REG_MULTI_SZ.
// RequiredSize and the buffer size are counted in bytes.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    DeviceNodeInfo node;
    if (!DeviceOfData(*set, DeviceInfoData, &node)) return FALSE;
    std::u16string text;
    DWORD type = REG_SZ;
    // Each string is followed by a NUL, and one more NUL ends the list. For example, {"A","BC"}
    // becomes "A\0BC\0\0": 6 characters, or 12 bytes.
    auto multi = [&](const std::vector<std::u16string> &v) {
        for (auto &s : v) text += s + std::u16string(1, u'\0');
        text += std::u16string(1, u'\0');
        type = REG_MULTI_SZ;
    };
    switch (Property) {
    case SPDRP_DEVICEDESC:
        text = node.description;
        break;
    case SPDRP_FRIENDLYNAME:
        text = node.friendlyName;
        break;
    case SPDRP_SERVICE:
        text = node.service;
        break;
    case SPDRP_LOCATION_INFORMATION:
        text = node.location;
        break;
    case SPDRP_DRIVER:
        text = node.driverKey;
        break;
    case SPDRP_CLASSGUID:
        // A device without a class yields empty text, which below becomes ERROR_INVALID_DATA.
        text = node.classGuid == GUID_NULL ? u"" : GuidToString(node.classGuid);
        break;
    case SPDRP_HARDWAREID:
        if (node.hardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
        multi(node.hardwareIds);
        break;
    case SPDRP_COMPATIBLEIDS:
        if (node.compatibleIds.empty()) return Fail(ERROR_INVALID_DATA);
        multi(node.compatibleIds);
        break;
    case SPDRP_MFG:
    case SPDRP_CLASS:
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
    case SPDRP_ENUMERATOR_NAME:
        // The enumerator is the instance path up to its first backslash, for example "PCI" from
        // "PCI\VEN_1\3". A path without a backslash is returned whole. The other three properties
        // in this group leave text empty.
        if (Property == SPDRP_ENUMERATOR_NAME) text = node.instancePath.substr(0, node.instancePath.find(u'\\'));
        break;
    default:
        return Fail(ERROR_INVALID_REG_PROPERTY);
    }
    // Only REG_SZ text gets the emptiness check and an added terminator; multi-string text already
    // ends in two NULs.
    if (type == REG_SZ) {
        if (text.empty()) return Fail(ERROR_INVALID_DATA);  // the device has no such property
        text += std::u16string(1, u'\0');
    }
    DWORD need = (DWORD)(text.size() * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = need;
    // The type and the size are reported even when the call then fails for a short buffer.
    if (PropertyRegDataType) *PropertyRegDataType = type;
    if (!PropertyBuffer || PropertyBufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, text.data(), need);
    return TRUE;
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    auto *hdr = static_cast<DEV_BROADCAST_HDR *>(NotificationFilter);
    // Only window recipients with a device-interface filter are accepted. The filter must reach at
    // least the start of dbcc_name, because dbcc_classguid is read from it; the name itself is
    // never read.
    if (!hdr || (Flags & DEVICE_NOTIFY_SERVICE_HANDLE) || hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!IsWindow((HWND)hRecipient)) {
        Fail(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    auto *filter = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(NotificationFilter);
    auto reg = std::make_unique<DeviceNotify>();
    reg->hwnd = (HWND)hRecipient;
    reg->classGuid = filter->dbcc_classguid;
    // With DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, the filter's class GUID is kept but Deliver does
    // not compare it.
    reg->allClasses = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    DeviceNotify *r = reg.get();
    bool first;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        // One Plug and Play callback serves all registrations. It is set up only when
        // pnpNotification is still 0, and Deliver walks deviceNotify for each event.
        first = S().pnpNotification == 0;
        S().deviceNotify.push_back(std::move(reg));
    }
    if (first) {
        // The manager is called outside the lock, which is taken again to record the id.
        uint64_t id = ThePnpManager().RegisterNotification(Deliver);
        std::lock_guard<std::recursive_mutex> g(S().lock);
        S().pnpNotification = id;
        // When the state stops, the callback is unregistered only if the machine still has a
        // PnpManager service.
        S().onStop.push_back([id] {
            if (auto *p = Machine::Get().FindService<PnpManager>()) p->UnregisterNotification(id);
        });
    }
    // The handle is the DeviceNotify itself, owned by deviceNotify until
    // UnregisterDeviceNotification erases it.
    return r;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto &v = S().deviceNotify;
    // Handles are matched by pointer; an unknown or already removed handle fails. Removing the
    // last registration leaves the Plug and Play callback in place, and Deliver then finds no
    // targets.
    auto it = std::find_if(v.begin(), v.end(), [&](const std::unique_ptr<DeviceNotify> &r) { return r.get() == Handle; });
    if (it == v.end()) return Fail(ERROR_INVALID_HANDLE);
    v.erase(it);
    return TRUE;
}

}  // extern "C"
