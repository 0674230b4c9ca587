// The Plug and Play manager's face to the platform's bus drivers, the user-mode side (SetupAPI,
// RegisterDeviceNotification) and tests: plugging and removing devices, the installed driver nodes,
// device interfaces, device node properties and notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standin/machine.h"

namespace standin {

// What a bus driver reports for a device it found.
struct DeviceDescription {
    std::u16string deviceId;    // "USB\VID_1234&PID_5678" (enumerator\device)
    std::u16string instanceId;  // "SN0001" or "5&1a2b3c4d&0&1"; unique per deviceId
    std::vector<std::u16string> hardwareIds;  // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // device text
    std::u16string location;     // location information, "Port_#0001.Hub_#0001"
    ULONG address = 0;           // DevicePropertyAddress (the port)
    bool removable = true;
    bool surpriseRemovalOK = false;
};

// The bus driver's side of one physical device object (PDO). The PnP manager answers the standard PnP
// and power IRPs at the PDO itself (ids, text, capabilities, relations, start, remove, power) and calls
// these hooks; every other IRP reaching the PDO goes to DispatchIrp.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    // Any IRP the PnP manager does not answer (IRP_MJ_INTERNAL_DEVICE_CONTROL with URBs...). The bus
    // completes it now or later (IoMarkIrpPending + STATUS_PENDING). The default fails it with
    // STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS DispatchIrp(PDEVICE_OBJECT pdo, PIRP irp)
    {
        (void)pdo;
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // IRP_MN_QUERY_INTERFACE: fill stack->Parameters.QueryInterface.Interface and return success, or
    // return STATUS_NOT_SUPPORTED for an interface the bus does not know.
    virtual NTSTATUS QueryInterface(PDEVICE_OBJECT, PIO_STACK_LOCATION) { return STATUS_NOT_SUPPORTED; }
    // After the PnP manager filled the capabilities from the description.
    virtual void QueryCapabilities(PDEVICE_OBJECT, PDEVICE_CAPABILITIES) {}
    virtual NTSTATUS Start(PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    // The device is gone: fail outstanding and new requests with STATUS_DEVICE_NOT_CONNECTED...
    virtual void SurpriseRemoved(PDEVICE_OBJECT) {}
    // IRP_MN_REMOVE_DEVICE reached the PDO; the PDO is deleted after this when the device is gone. A PDO
    // can see it more than once (a failed start tears the stack down, the unplug comes later).
    virtual void Removed(PDEVICE_OBJECT) {}
    virtual void PowerChanged(PDEVICE_OBJECT, DEVICE_POWER_STATE) {}
};

// A node of the device tree as user mode and tests see it.
struct DeviceNodeInfo {
    std::u16string instancePath;  // "USB\VID_1234&PID_5678\SN0001" (the device instance id)
    std::u16string service;       // the function driver's service, empty when none matched
    std::u16string description;
    std::u16string friendlyName;  // the "FriendlyName" value of the device's Enum key, if set
    std::u16string location;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    GUID classGuid{};
    std::u16string driverKey;  // "{class guid}\0000" under ...\Control\Class
    bool present = false;      // plugged in
    bool started = false;      // its stack started successfully
    NTSTATUS problem = STATUS_SUCCESS;  // why the stack did not start
    PDEVICE_OBJECT pdo = nullptr;       // while present
};

// An installed driver node: a hardware or compatible id served by a service.
struct DriverNode {
    std::u16string hardwareId;  // matched case-insensitively
    std::u16string service;
    GUID classGuid{};
    std::u16string className;    // "MEDIA", "USB"
    std::u16string description;  // becomes the device's description when set
    ULONG rank = 0;              // lower is better; hardware-id matches beat compatible ones
    // What SetupAPI reports of the node (the INF's manufacturer, provider and DriverVer).
    std::u16string manufacturer{};
    std::u16string provider{};
    ULONGLONG driverDate = 0;     // FILETIME: 100 ns since 1601, UTC
    ULONGLONG driverVersion = 0;  // four 16-bit words, most significant first
    std::u16string infPath{};     // the package's INF, "C:\Windows\INF\oem3.inf"
};

// A driver node that matches a device, with the rank device installation gives the match (lower is
// better): hardware-id matches 0x0000-0x0FFF, compatible-id matches 0x2000-0x2FFF, the device's
// earlier ids first (0x100 per id), then the node's own rank.
struct DriverCandidate {
    DriverNode node;
    ULONG rank = 0;
};
// Whether candidate a is preferred to b when ranks tie or not: lower rank, then newer date, then
// higher version.
inline bool BetterDriver(ULONG rankA, const DriverNode &a, ULONG rankB, const DriverNode &b)
{
    if (rankA != rankB) return rankA < rankB;
    if (a.driverDate != b.driverDate) return a.driverDate > b.driverDate;
    return a.driverVersion > b.driverVersion;
}

struct InterfaceInfo {
    std::u16string symbolicLink;  // kernel form "\??\USB#VID_...#SN0001#{guid}\ref"
    std::u16string userPath;      // user form "\\?\USB#VID_...#SN0001#{guid}\ref"
    GUID classGuid{};
    std::u16string reference;
    std::u16string instancePath;
    bool enabled = false;
};

// DeviceRemoval comes when the stack is gone (for a surprise removal: after the last handle closed);
// SurpriseRemoval comes at once, so that handle holders can close their handles.
enum class DeviceEvent { InterfaceArrival, InterfaceRemoval, DeviceArrival, DeviceRemoval, SurpriseRemoval };
struct DeviceNotification {
    DeviceEvent event;
    GUID classGuid{};            // interface events
    std::u16string symbolicLink; // interface events (kernel form)
    std::u16string instancePath;
};

class PnpManager : public Service {
public:
    PnpManager();
    ~PnpManager() override;
    void Stop() override;

    // ---- bus drivers ----
    // Creates the PDO (owned by the platform's bus driver object "\Driver\<busName>"), finds or creates
    // the device node (same instance path = same node, so its keys and properties persist), chooses the
    // service from the driver nodes, loads the driver, calls AddDevice and starts the stack. Runs on the
    // calling machine thread at PASSIVE_LEVEL. The PDO's extension has extensionSize bytes.
    // Returns the PDO (also when no driver matched or the start failed: see DeviceNodeInfo::problem).
    // Plugged again while its last incarnation still waits for handles to close, the device gets a fresh
    // stack at once; the old one is removed when its last handle goes. PnP operations run one at a time.
    NTSTATUS Plug(const DeviceDescription &description, std::shared_ptr<BusDevice> bus, PDEVICE_OBJECT *pdo,
                  ULONG extensionSize = 0, std::u16string_view busName = u"usb");
    // The device is gone: IRP_MN_SURPRISE_REMOVAL, then (after the last handle on the stack closes)
    // IRP_MN_REMOVE_DEVICE; the PDO is deleted.
    void Unplug(PDEVICE_OBJECT pdo);
    // Orderly removal: IRP_MN_QUERY_REMOVE_DEVICE (a failure vetoes and IRP_MN_CANCEL_REMOVE_DEVICE
    // follows) then IRP_MN_REMOVE_DEVICE. The device stays present but stopped (disabled).
    NTSTATUS Remove(PDEVICE_OBJECT pdo);
    // Starts a present but stopped device again (after Remove, or once a driver node was added).
    NTSTATUS Restart(PDEVICE_OBJECT pdo);
    // Resource rebalance: IRP_MN_QUERY_STOP_DEVICE (a failure vetoes and IRP_MN_CANCEL_STOP_DEVICE
    // follows), IRP_MN_STOP_DEVICE, then the start sequence again.
    NTSTATUS Rebalance(PDEVICE_OBJECT pdo);
    // System sleep and wake for every started device: IRP_MN_QUERY_POWER and IRP_MN_SET_POWER with
    // SystemPowerState (S3, then S0), sent to the top of each stack; each returns once the device
    // power IRPs that the power policy owners requested meanwhile (D3, or D0 after the wake) completed.
    NTSTATUS Suspend(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS Resume();
    // System sleep as one machine operation, in Windows' order: PBT_APMSUSPEND to every top-level
    // window, then Suspend. Wake: Resume (D0 follows the system IRP), then PBT_APMRESUMEAUTOMATIC.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS Wake();
    // Waits until the device power IRPs requested with PoRequestPowerIrp have completed.
    void WaitForPowerRequests();
    // A device power IRP (IRP_MN_SET_POWER, DevicePowerState) sent to the top of the stack.
    NTSTATUS SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    DEVICE_POWER_STATE DevicePower(PDEVICE_OBJECT pdo);

    // ---- installed driver nodes ----
    void AddDriverNode(const DriverNode &node);
    void RemoveDriverNodes(std::u16string_view service);
    std::vector<DriverNode> DriverNodes();
    // The installed nodes that match a device's hardware and compatible ids, ranked, in the order the
    // device's ids and the nodes were listed.
    std::vector<DriverCandidate> CompatibleDrivers(std::u16string_view instancePath);

    // ---- the device tree for user mode and tests ----
    std::vector<DeviceNodeInfo> Devices();
    bool FindDevice(std::u16string_view instancePath, DeviceNodeInfo *info);
    bool DeviceOf(PDEVICE_OBJECT pdo, DeviceNodeInfo *info);
    // Device properties of a node, present or not (IoGetDevicePropertyData's store).
    NTSTATUS GetPropertyData(std::u16string_view instancePath, const DEVPROPKEY &key, DEVPROPTYPE *type,
                             std::vector<uint8_t> *data);
    NTSTATUS SetPropertyData(std::u16string_view instancePath, const DEVPROPKEY &key, DEVPROPTYPE type,
                             const void *data, ULONG size);
    // The Enum key of a node ("\Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instance path>").
    std::u16string EnumKeyPath(std::u16string_view instancePath);
    // The driver (software) key of a node, created when the node got a driver.
    std::u16string DriverKeyPath(std::u16string_view instancePath);

    // ---- device interfaces ----
    std::vector<InterfaceInfo> Interfaces(const GUID &classGuid, bool enabledOnly = true);
    std::vector<InterfaceInfo> AllInterfaces();
    // Resolves a path that starts with an enabled interface's link (kernel or user form, any case);
    // remainder receives what follows the link ("\asio"). Returns the PDO of the interface's device.
    bool ResolveInterfacePath(std::u16string_view path, PDEVICE_OBJECT *pdo, std::u16string *remainder);

    // ---- notifications ----
    using NotificationId = uint64_t;
    NotificationId RegisterNotification(std::function<void(const DeviceNotification &)> callback);
    void UnregisterNotification(NotificationId id);
    // Orderly removal (Remove) asks these first, on the removing thread, before it looks at open handles:
    // user mode can ask its handle holders (DBT_DEVICEQUERYREMOVE) to close them; false vetoes.
    NotificationId RegisterQueryRemove(std::function<bool(const std::u16string &instancePath)> callback);
    void UnregisterQueryRemove(NotificationId id);
    // Notifications (these and the kernel's IoRegisterPlugPlayNotification callbacks) are delivered in
    // order on a system worker thread; this waits until every one queued so far was delivered.
    void WaitForNotifications();

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    NTSTATUS SuspendStacks(SYSTEM_POWER_STATE state);
    NTSTATUS ResumeStacks();
    std::unique_ptr<Impl> impl_;
};

PnpManager &ThePnpManager();

// Class GUID helpers: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (lower case).
std::u16string GuidToString(const GUID &guid, bool upper = false);
bool GuidFromString(std::u16string_view text, GUID *guid);

}  // namespace standin
