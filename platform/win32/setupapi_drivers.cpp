// SetupAPI driver nodes and device installation: driver lists of a device information set (built
// from the installed driver nodes), their install parameters, the selected driver, the co-installer
// chain behind SetupDiCallClassInstaller, and the device installer the Plug and Play manager asks for
// a new device's driver.
#include <algorithm>

#include "io/device_install.h"
#include "standin/machine.h"
#include "standin/usermode.h"
#include "win32/setupapi_internal.h"
#include "win32/win32_internal.h"

namespace standin::win32 {

namespace {

// Values under this key are named by a class GUID string and list that class's co-installers.
constexpr const char16_t *kCoDeviceInstallersKey = u"SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
// The device's driver key is appended to this path to reach its own CoInstallers32 value.
constexpr const char16_t *kClassKey = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";

// Both structure versions are accepted; FillDriverInfo writes the date and version only for the V2
// size.
bool ValidDriverInfoSize(DWORD cbSize)
{
    return cbSize == sizeof(SP_DRVINFO_DATA_V2_W) || cbSize == sizeof(SP_DRVINFO_DATA_V1_W);
}

// The install state a request names: the element's, or the set's own without an element.
InstallState *StateOf(DevInfoSet &set, PSP_DEVINFO_DATA data, DeviceNodeInfo *info = nullptr)
{
    if (!data) return &set.setState;
    DeviceNodeInfo local;
    // The element's install state shares the 1-based DevInst with the device list. This relies on
    // elements having an entry for each device that DeviceOfData accepts.
    if (!DeviceOfData(set, data, info ? info : &local)) return nullptr;
    return &set.elements[data->DevInst - 1];
}

// A nonzero cbSize marks the parameters as set up. Values stored by SetupDiSetDeviceInstallParamsW
// are therefore never reset here.
void InitParams(InstallState &st)
{
    if (st.params.cbSize) return;
    st.params.cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
}

void CopyText(WCHAR *to, const std::u16string &from)
{
    // Text is cut to LINE_LEN - 1 characters plus the terminator, so a 300-character description
    // keeps 255.
    size_t n = std::min<size_t>(from.size(), LINE_LEN - 1);
    std::copy(from.begin(), from.begin() + n, to);
    to[n] = 0;
}

void FillDriverInfo(const DriverListEntry &e, size_t index, PSP_DRVINFO_DATA_W out)
{
    DWORD cb = out->cbSize;
    // Everything after cbSize is zeroed, up to the caller's own size. The caller's cbSize is
    // preserved, and a V1 structure is written only within its smaller size.
    std::memset(reinterpret_cast<BYTE *>(out) + sizeof(DWORD), 0, cb - sizeof(DWORD));
    out->DriverType = e.type;
    // Reserved holds the 1-based list index, which EntryOf tries first.
    out->Reserved = index + 1;
    CopyText(out->Description, e.node.description);
    CopyText(out->MfgName, e.node.manufacturer);
    CopyText(out->ProviderName, e.node.provider);
    if (cb == sizeof(SP_DRVINFO_DATA_V2_W)) {
        // The 64-bit date is split into the FILETIME halves.
        out->DriverDate.dwLowDateTime = (DWORD)e.node.driverDate;
        out->DriverDate.dwHighDateTime = (DWORD)(e.node.driverDate >> 32);
        out->DriverVersion = e.node.driverVersion;
    }
}

std::vector<DriverListEntry> *ListOf(InstallState &st, DWORD type)
{
    // Any other type, including SPDIT_NODRIVER, has no list and yields null.
    if (type == SPDIT_CLASSDRIVER) return &st.classDrivers;
    if (type == SPDIT_COMPATDRIVER) return &st.compatDrivers;
    return nullptr;
}

bool SameText(const WCHAR *a, const std::u16string &b)
{
    // The stored text is cut the same way CopyText cut it, so text read from a filled structure
    // matches its entry.
    return std::u16string(a) == b.substr(0, LINE_LEN - 1);
}

// The list entry a SP_DRVINFO_DATA names: by its Reserved index when that still fits, otherwise by
// type, description, manufacturer and provider, as SetupAPI matches a caller-built structure.
DriverListEntry *EntryOf(InstallState &st, PSP_DRVINFO_DATA_W info, size_t *indexOut = nullptr)
{
    if (!info || !ValidDriverInfoSize(info->cbSize)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    std::vector<DriverListEntry> *list = ListOf(st, info->DriverType);
    if (!list) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto matches = [&](const DriverListEntry &e) {
        return SameText(info->Description, e.node.description) && SameText(info->MfgName, e.node.manufacturer) &&
               SameText(info->ProviderName, e.node.provider);
    };
    size_t r = info->Reserved;
    // The fast path works only if the entry at Reserved still has the same texts; a rebuilt list
    // can leave Reserved pointing elsewhere.
    if (r >= 1 && r <= list->size() && matches((*list)[r - 1])) {
        if (indexOut) *indexOut = r - 1;
        return &(*list)[r - 1];
    }
    // The first entry whose type, description, manufacturer and provider match wins.
    for (size_t i = 0; i < list->size(); ++i)
        if (matches((*list)[i])) {
            if (indexOut) *indexOut = i;
            return &(*list)[i];
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// Co-installers registered as "module,entry" (entry defaults to CoInstallerEntryPoint).
struct CoInstaller {
    // The DLL name as registered, passed to LoadLibraryW unchanged.
    std::u16string module;
    // A narrow name, because GetProcAddress takes char.
    std::string entry;
};

void ReadCoInstallers(const std::u16string &keyPath, const std::u16string &value, std::vector<CoInstaller> *out)
{
    HKEY key;
    // A missing key, a missing value or a value of another type adds nothing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, size = 0;
    std::vector<char16_t> data;
    if (RegQueryValueExW(key, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        // The buffer gets size/2 characters plus two zeroed extras, so the walk below finds a
        // double NUL even if the stored data lacks terminators.
        data.resize(size / 2 + 2);
        if (RegQueryValueExW(key, value.c_str(), nullptr, &type, (LPBYTE)data.data(), &size) != ERROR_SUCCESS) data.clear();
    }
    RegCloseKey(key);
    // Items are NUL-terminated, and an empty item ends the list. For example,
    // "a.dll,Fn\0b.dll\0\0" gives {a.dll, Fn} and {b.dll, CoInstallerEntryPoint}.
    for (size_t i = 0; i < data.size() && data[i];) {
        std::u16string item(&data[i]);
        i += item.size() + 1;
        size_t comma = item.find(u',');
        CoInstaller c;
        c.module = item.substr(0, comma);
        c.entry = "CoInstallerEntryPoint";
        if (comma != std::u16string::npos) {
            c.entry.clear();
            // Non-ASCII characters become '?', so GetProcAddress finds no such export and that
            // co-installer is skipped.
            for (char16_t ch : item.substr(comma + 1)) c.entry += (char)(ch < 0x80 ? ch : '?');  // export names are ASCII
        }
        while (!c.entry.empty() && c.entry.front() == ' ') c.entry.erase(0, 1);
        if (!c.module.empty()) out->push_back(c);
    }
}

// Class co-installers of the element's class (or, for a device not yet installed, of the classes its
// compatible drivers belong to), then the device's own from its driver key.
std::vector<CoInstaller> CoInstallersFor(DevInfoSet &set, PSP_DEVINFO_DATA data)
{
    // Order matters: class co-installers come first, then the device's own, and
    // SetupDiCallClassInstaller calls them in that order.
    std::vector<CoInstaller> out;
    std::vector<GUID> classes;
    DeviceNodeInfo info;
    InstallState *st = nullptr;
    if (data) {
        // An element that does not resolve gets no co-installers at all.
        if (!DeviceOfData(set, data, &info)) return out;
        st = &set.elements[data->DevInst - 1];
        // Each class is read once, even when several compatible drivers share it.
        if (info.classGuid != GUID_NULL) classes.push_back(info.classGuid);
        else
            for (auto &e : st->compatDrivers)
                if (std::find(classes.begin(), classes.end(), e.node.classGuid) == classes.end())
                    classes.push_back(e.node.classGuid);
    } else if (set.classGuid != GUID_NULL) {
        classes.push_back(set.classGuid);
    }
    for (auto &c : classes) ReadCoInstallers(kCoDeviceInstallersKey, GuidToString(c), &out);
    // The device's own list applies only with an element that has a driver key.
    if (data && !info.driverKey.empty()) ReadCoInstallers(kClassKey + info.driverKey, u"CoInstallers32", &out);
    return out;
}

}  // namespace

// ---- the device installer of the Plug and Play manager ----
}  // namespace standin::win32

namespace standin {

// Returns an index into candidates, or -1 when the SetupAPI path chooses none or installation
// fails. Systems from Windows 10 build 15063 on skip SetupAPI and take the candidate BetterDriver
// prefers.
int InstallDevice(const std::u16string &instancePath, const std::vector<DriverCandidate> &candidates)
{
    // Starts from candidate 0 and moves only when BetterDriver prefers a later one, so ties keep
    // the earlier candidate.
    auto best = [&]() {
        size_t b = 0;
        for (size_t i = 1; i < candidates.size(); ++i)
            if (BetterDriver(candidates[i].rank, candidates[i].node, candidates[b].rank, candidates[b].node)) b = i;
        return (int)b;
    };
    const OsVersion &os = Machine::Get().Options().os;
    // For example, 6.1 and 10.0.14393 take the SetupAPI path, and 10.0.15063 does not.
    bool sendsSelectBest = os.major < 10 || (os.major == 10 && os.build < 15063);
    if (!sendsSelectBest) return best();

    // Device installation runs in a system process of its own, as DrvInst does.
    ProcessOptions o;
    o.imagePath = u"C:\\Windows\\System32\\drvinst.exe";
    o.sessionId = 0;
    o.userSid = kLocalSystem;
    o.admin = true;
    Process *process = CreateUserProcess(o);
    int chosen = -1;
    {
        // Every SetupAPI call, including destroying the set, happens inside this scope, before
        // EndUserProcess.
        ProcessScope scope(process);
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        // Each step runs only if the one before it succeeded.
        if (set != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(set, instancePath.c_str(), nullptr, 0, &dev) &&
            SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER) &&
            SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &dev)) {
            win32::DevInfoSet *s = win32::SetOf(set);
            win32::InstallState &st = s->elements[dev.DevInst - 1];
            // Co-installers may change or clear the selection, so its type and range are checked
            // again before it is read.
            if (st.selectedType == SPDIT_COMPATDRIVER && st.selected < st.compatDrivers.size()) {
                const DriverNode &n = st.compatDrivers[st.selected].node;
                for (size_t i = 0; i < candidates.size(); ++i) {
                    const DriverNode &c = candidates[i].node;
                    // The SetupAPI list holds copies of the nodes, not candidate positions, so a
                    // candidate is found by these four fields. The first match is taken.
                    if (c.hardwareId == n.hardwareId && c.service == n.service && c.description == n.description &&
                        c.manufacturer == n.manufacturer) {
                        chosen = (int)i;
                        break;
                    }
                }
            }
            // A selection whose DIF_INSTALLDEVICE call fails counts as no choice.
            if (chosen >= 0 && !SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &dev)) chosen = -1;
        }
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
    EndUserProcess(process, 0);
    return chosen;
}

}  // namespace standin

using namespace standin;
using namespace standin::win32;

extern "C" {

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND)
{
    auto set = std::make_unique<DevInfoSet>();
    // A set made with a class accepts only devices of that class in SetupDiOpenDeviceInfoW.
    if (ClassGuid) set->classGuid = *ClassGuid;
    HDEVINFO s = NewSet(std::move(set));
    SetLastError(ERROR_SUCCESS);
    return s;
}

BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, LPCWSTR DeviceInstanceId, HWND, DWORD,
                                   PSP_DEVINFO_DATA DeviceInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstanceId) return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    DeviceNodeInfo node;
    if (!ThePnpManager().FindDevice(DeviceInstanceId, &node)) return Fail(ERROR_NO_SUCH_DEVINST);
    if (set->classGuid != GUID_NULL && node.classGuid != set->classGuid) return Fail(ERROR_CLASS_MISMATCH);
    // Opening a device already in the set returns its existing element.
    DWORD index = AddDevice(*set, node.instancePath, node.classGuid);
    if (DeviceInfoData) FillDevInfo(*set, index, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (DriverType != SPDIT_CLASSDRIVER && DriverType != SPDIT_COMPATDRIVER) return Fail(ERROR_INVALID_PARAMETER);
    // A compatible list needs an element; a class list can also belong to the set itself.
    if (DriverType == SPDIT_COMPATDRIVER && !DeviceInfoData) return Fail(ERROR_INVALID_PARAMETER);
    DeviceNodeInfo info;
    // info is filled only when DeviceInfoData is given; without it, the class list uses the set's
    // class.
    InstallState *st = StateOf(*set, DeviceInfoData, &info);
    if (!st) return FALSE;
    InitParams(*st);
    if (DriverType == SPDIT_COMPATDRIVER) {
        // Lists are built once. Later calls succeed without rebuilding until
        // SetupDiDestroyDriverInfoList clears the flag.
        if (st->compatBuilt) return TRUE;
        for (auto &c : ThePnpManager().CompatibleDrivers(info.instancePath)) {
            DriverListEntry e;
            e.node = c.node;
            e.type = SPDIT_COMPATDRIVER;
            e.params.cbSize = sizeof(SP_DRVINSTALL_PARAMS);
            // The rank comes from the Plug and Play manager; class drivers get rank 0.
            e.params.Rank = c.rank;
            e.params.Flags = DNF_COMPATIBLE_DRIVER;
            st->compatDrivers.push_back(e);
        }
        st->compatBuilt = true;
        return TRUE;
    }
    if (st->classBuilt) return TRUE;
    // The class list: every installed node of the element's class (or the set's), or all without one.
    GUID cls = DeviceInfoData ? info.classGuid : set->classGuid;
    for (auto &n : ThePnpManager().DriverNodes()) {
        // A class of GUID_NULL lets every installed node into the list.
        if (cls != GUID_NULL && n.classGuid != cls) continue;
        DriverListEntry e;
        e.node = n;
        e.type = SPDIT_CLASSDRIVER;
        e.params.cbSize = sizeof(SP_DRVINSTALL_PARAMS);
        e.params.Rank = 0;
        e.params.Flags = DNF_CLASS_DRIVER;
        st->classDrivers.push_back(e);
    }
    st->classBuilt = true;
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    std::vector<DriverListEntry> *list = ListOf(*st, DriverType);
    if (!list) return Fail(ERROR_INVALID_PARAMETER);
    list->clear();
    (DriverType == SPDIT_CLASSDRIVER ? st->classBuilt : st->compatBuilt) = false;
    // A selection from the cleared list is dropped, so SetupDiGetSelectedDriverW then reports
    // ERROR_NO_DRIVER_SELECTED.
    if (st->selectedType == DriverType) st->selectedType = SPDIT_NODRIVER;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DriverInfoData || !ValidDriverInfoSize(DriverInfoData->cbSize)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (DriverType == SPDIT_COMPATDRIVER && !DeviceInfoData) return Fail(ERROR_INVALID_PARAMETER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    std::vector<DriverListEntry> *list = ListOf(*st, DriverType);
    if (!list) return Fail(ERROR_INVALID_PARAMETER);
    // A list that was never built is empty, so even index 0 gives ERROR_NO_MORE_ITEMS.
    if (MemberIndex >= list->size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDriverInfo((*list)[MemberIndex], MemberIndex, DriverInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    InitParams(*st);
    *DeviceInstallParams = st->params;
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // DriverPath must have a terminator within its MAX_PATH characters.
    if (std::find(DeviceInstallParams->DriverPath, DeviceInstallParams->DriverPath + MAX_PATH, 0) ==
        DeviceInstallParams->DriverPath + MAX_PATH)
        return Fail(ERROR_INVALID_PARAMETER);  // an unterminated path
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    // The whole structure replaces the stored one.
    st->params = *DeviceInstallParams;
    return TRUE;
}

BOOL WINAPI SetupDiGetDriverInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DriverInstallParams || DriverInstallParams->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    DriverListEntry *e = EntryOf(*st, DriverInfoData);
    if (!e) return FALSE;
    *DriverInstallParams = e->params;
    return TRUE;
}

BOOL WINAPI SetupDiSetDriverInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DRVINFO_DATA_W DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DriverInstallParams || DriverInstallParams->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
        return Fail(ERROR_INVALID_USER_BUFFER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    DriverListEntry *e = EntryOf(*st, DriverInfoData);
    if (!e) return FALSE;
    // Whether a node came from the class or the compatible list is SetupAPI's to say.
    DWORD kept = e->params.Flags & (DNF_CLASS_DRIVER | DNF_COMPATIBLE_DRIVER);
    e->params.Rank = DriverInstallParams->Rank;
    // Only Rank, Flags and PrivateData are taken from the caller, and the class/compatible origin
    // flags keep their old values. For example, DNF_CLASS_DRIVER | DNF_BAD_DRIVER given for a
    // compatible entry is stored as DNF_COMPATIBLE_DRIVER | DNF_BAD_DRIVER.
    e->params.Flags = (DriverInstallParams->Flags & ~(DNF_CLASS_DRIVER | DNF_COMPATIBLE_DRIVER)) | kept;
    e->params.PrivateData = DriverInstallParams->PrivateData;
    return TRUE;
}

BOOL WINAPI SetupDiGetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DriverInfoData || !ValidDriverInfoSize(DriverInfoData->cbSize)) return Fail(ERROR_INVALID_USER_BUFFER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    std::vector<DriverListEntry> *list = ListOf(*st, st->selectedType);
    // SPDIT_NODRIVER has no list, and an index past a rebuilt or cleared list also fails.
    if (!list || st->selected >= list->size()) return Fail(ERROR_NO_DRIVER_SELECTED);
    FillDriverInfo((*list)[st->selected], st->selected, DriverInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiSetSelectedDriverW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                      PSP_DRVINFO_DATA_W DriverInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    // A null driver clears the selection.
    if (!DriverInfoData) {  // no driver selected
        st->selectedType = SPDIT_NODRIVER;
        return TRUE;
    }
    size_t index;
    if (!EntryOf(*st, DriverInfoData, &index)) return FALSE;
    st->selectedType = DriverInfoData->DriverType;
    st->selected = index;
    // Reserved is written back so the caller's structure names the exact entry on later calls.
    DriverInfoData->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI SetupDiSelectBestCompatDrv(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!DeviceInfoData) return Fail(ERROR_INVALID_PARAMETER);
    InstallState *st = StateOf(*set, DeviceInfoData);
    if (!st) return FALSE;
    // The list is built through the same handle and element, so it lands in st.
    if (!st->compatBuilt && !SetupDiBuildDriverInfoList(DeviceInfoSet, DeviceInfoData, SPDIT_COMPATDRIVER)) return FALSE;
    const DriverListEntry *best = nullptr;
    size_t bestIndex = 0;
    for (size_t i = 0; i < st->compatDrivers.size(); ++i) {
        const DriverListEntry &e = st->compatDrivers[i];
        // Entries flagged bad or excluded, for example by SetupDiSetDriverInstallParamsW, never
        // win.
        if (e.params.Flags & (DNF_BAD_DRIVER | DNF_EXCLUDEFROMLIST)) continue;
        // The first eligible entry is kept until BetterDriver prefers a later one.
        if (!best || BetterDriver(e.params.Rank, e.node, best->params.Rank, best->node)) {
            best = &e;
            bestIndex = i;
        }
    }
    // An empty list, or one where every entry is excluded, reports ERROR_NO_COMPAT_DRIVERS.
    if (!best) return Fail(ERROR_NO_COMPAT_DRIVERS);
    st->selectedType = SPDIT_COMPATDRIVER;
    st->selected = bestIndex;
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    DevInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    // An element that does not resolve fails with the error DeviceOfData set, before any
    // co-installer loads.
    if (DeviceInfoData && !StateOf(*set, DeviceInfoData)) return FALSE;
    struct Called {
        HMODULE module;
        PCOINSTALLER_PROC proc;
        COINSTALLER_CONTEXT_DATA context;
    };
    std::vector<Called> loaded;
    std::vector<size_t> post;
    DWORD result = NO_ERROR;
    for (auto &c : CoInstallersFor(*set, DeviceInfoData)) {
        HMODULE m = LoadLibraryW(c.module.c_str());
        if (!m) continue;  // a co-installer that does not load is skipped (SetupAPI logs it)
        auto proc = (PCOINSTALLER_PROC)GetProcAddress(m, c.entry.c_str());
        if (!proc) {
            FreeLibrary(m);
            continue;
        }
        // Each co-installer keeps its own context in loaded, which its post-processing call
        // receives again along with any PrivateData it stored. The reference k is used only before
        // the next push_back.
        loaded.push_back(Called{m, proc, COINSTALLER_CONTEXT_DATA{FALSE, NO_ERROR, nullptr}});
        Called &k = loaded.back();
        DWORD r = k.proc(InstallFunction, DeviceInfoSet, DeviceInfoData, &k.context);
        // Post-processing requests are recorded. Any other error stops the chain, but the requests
        // already recorded still run below.
        if (r == ERROR_DI_POSTPROCESSING_REQUIRED) {
            post.push_back(loaded.size() - 1);
        } else if (r != NO_ERROR) {
            result = r;
            break;
        }
    }
    // No class installer of its own: the default handler does the work.
    if (result == NO_ERROR && InstallFunction == DIF_SELECTBESTCOMPATDRV && DeviceInfoData) {
        if (!SetupDiSelectBestCompatDrv(DeviceInfoSet, DeviceInfoData)) result = GetLastError();
    }
    // Post-processing in reverse order, told the result so far.
    for (auto it = post.rbegin(); it != post.rend(); ++it) {
        Called &k = loaded[*it];
        k.context.PostProcessing = TRUE;
        k.context.InstallResult = result;
        // Each post-processor's return replaces the result. The co-installer called first runs
        // last, so its return decides.
        result = k.proc(InstallFunction, DeviceInfoSet, DeviceInfoData, &k.context);
    }
    // Libraries stay loaded until every post-processing call has returned.
    for (auto &k : loaded) FreeLibrary(k.module);
    if (result != NO_ERROR) return Fail(result);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
