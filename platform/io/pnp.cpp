// The Plug and Play and power managers: device nodes and their PDOs, driver choice, AddDevice and the
// PnP IRP sequences, surprise and orderly removal, system and device power, device interfaces and
// their notifications, device registry keys and device properties.
#include <atomic>
#include <cstdio>

#include "io/device_install.h"
#include "io/io_internal.h"
#include "standin/usermode.h"
#include "winuser.h"

namespace standin {

// One device instance, kept in Impl::nodes under its instance path. The node stays in the map
// after an unplug, so its service, driver key, class and install choice carry over to the next
// Plug of the same path. pdo, present, started, openFiles and the interface states describe the
// current incarnation only. An incarnation whose removal is still waiting for handles to close
// moves to Impl::retired, and a fresh node takes its slot.
struct DeviceNode {
    // Built by Plug as deviceId + "\" + instanceId. It names the Enum registry key and is the
    // source of every interface link of the node.
    std::u16string instancePath;
    DeviceDescription desc;
    // PdoDispatch copies this under the lock before each IRP, so a FinishRemoval that resets it
    // cannot free the BusDevice during a dispatch. Once it is reset, the PDO answers every IRP
    // with STATUS_NO_SUCH_DEVICE.
    std::shared_ptr<BusDevice> bus;
    // Created by Plug and deleted by FinishRemoval (only once the device is absent) or by Stop. A
    // null value means the node has no stack, which FinishRemoval takes as removal already done.
    PDEVICE_OBJECT pdo = nullptr;
    // Read by device queries from any thread (a notification's callback among them) while PnP
    // changes them.
    std::atomic<bool> present{false};
    // Set only after START succeeds, and never earlier, because PnpBeginOpen refuses opens until
    // then. Cleared by removal and by a failed restart.
    std::atomic<bool> started{false};
    bool removePending = false;  // surprise-removed, REMOVE_DEVICE waits for the last close
    // The last failure of StartNode: STATUS_NO_MATCH, STATUS_UNSUCCESSFUL for a failed
    // installation, or the load, AddDevice or START status. Reset to STATUS_SUCCESS only by a
    // start that went all the way.
    std::atomic<NTSTATUS> problem{STATUS_SUCCESS};
    // The service of the chosen driver node. It is empty until the first installation. An empty
    // value makes DevicePropertyClassGuid absent and lets UnloadIfUnused do nothing.
    std::u16string service;
    GUID classGuid{};
    std::u16string className;
    // A path relative to kClassPath of the form "{class}\NNNN". It is allocated once and kept
    // across incarnations unless the chosen class changes.
    std::u16string driverKey;
    // Raised by PnpBeginOpen and lowered by PnpFileClosed, both under the lock. A nonzero count
    // vetoes an orderly Remove and, after a surprise removal, delays FinishRemoval until the last
    // close.
    int openFiles = 0;
    // One registered interface instance. A second registration with the same class and reference
    // (compared case-insensitively) returns the same link, so the vector holds no duplicates.
    struct Interface {
        GUID classGuid;
        std::u16string reference;
        std::u16string link;
        bool enabled = false;
    };
    std::vector<Interface> interfaces;
    bool starting = false;                     // START on its way: interface arrivals wait for it
    std::vector<DeviceNotification> arrivals;  // held until START completes
    std::vector<UCHAR> pdoSaw;                 // PnP minors that reached the PDO (the PnP manager's checks)
    // Keyed by the UTF-8 text of fmtid plus pid. GetPropertyData looks here before the registry.
    // FinishRemoval clears it, so these properties last only as long as one stack.
    std::map<std::pair<std::string, ULONG>, std::pair<DEVPROPTYPE, std::vector<uint8_t>>> volatileProps;
    // SuspendStacks records the sleep state here. ResumeStacks sends a working-state IRP only to
    // nodes whose value differs from PowerSystemWorking.
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    // What device installation chose from, and chose: the choice stands until the candidates change.
    std::vector<std::u16string> installedFrom;
    // The NodeKey of the candidate that installation picked. It is reused only while installedFrom
    // equals the current candidate list.
    std::u16string installedNode;
};

namespace {

// Zero-pads to four digits in decimal (%04u). For example, index 12 gives "0012" and 123456 gives
// "123456". The result names the numbered subkeys of a class key.
std::u16string Hex4(ULONG v)
{
    char16_t b[16];
    swprintf_s(b, 16, u"%04u", v);
    return b;
}

// The lowercase GUID text in UTF-8. IoSetDevicePropertyData builds the same text with GuidToString
// and ToUtf8, so volatile properties written there are found by GetPropertyData.
std::string GuidKey(const GUID &g) { return ToUtf8(GuidToString(g)); }

// One IoRegisterPlugPlayNotification registration. Its address is both the entry handed to the
// caller and the key in kernelListeners. Interface-change entries match by classGuid;
// target-device entries match by node.
struct KernelNotification {
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
    GUID classGuid;
    IO_NOTIFICATION_EVENT_CATEGORY category;
    DeviceNode *node = nullptr;  // target device notifications: the device the file object is open on
    bool armed = false;  // in the delivery order: sees only what was queued after its registration
    // Cleared at unregistration under the lock. Every delivery path checks it again just before
    // calling, so a delivery already snapshotted or queued is skipped.
    bool active = true;
};

}  // namespace

// State shared by the whole PnP manager. `lock` guards the maps and the per-node fields. `qlock`
// guards the delivery queue and its counters. `operations` serializes Plug, Unplug, Remove,
// Restart, Rebalance, the stack power changes and FinishRemoval. Listener callbacks and IRPs run
// with `lock` released, after a snapshot taken under it.
struct PnpManager::Impl {
    std::mutex lock;
    // Case-insensitive on the instance path. Plug adds entries, and no code in this file erases
    // one, so a DeviceNode pointer taken from here stays valid.
    std::map<std::u16string, std::unique_ptr<DeviceNode>, CaseInsensitiveLess> nodes;
    std::vector<std::unique_ptr<DeviceNode>> retired;  // earlier incarnations still being removed
    // An earlier incarnation whose stack is being removed now (under `operations`): the interface
    // links its drivers name are the device instance's, shared with the node there now.
    DeviceNode *removingRetired = nullptr;
    KMUTEX operations;  // one PnP operation at a time, as on the PnP manager's own thread
    // The pool that Candidates matches against. AddDriverNode appends without checking for
    // duplicates, and RemoveDriverNodes drops entries by service.
    std::vector<DriverNode> driverNodes;
    // `listeners` hear every DeviceNotification. `queryRemove` callbacks vote in Remove. Both take
    // ids from the one nextListener counter, so an id never names entries in both maps.
    std::map<NotificationId, std::function<void(const DeviceNotification &)>> listeners;
    std::map<NotificationId, std::function<bool(const std::u16string &)>> queryRemove;
    // Owns each registration. The key is the raw pointer, so unregistration finds an entry by the
    // handle the caller got back.
    std::map<KernelNotification *, std::unique_ptr<KernelNotification>> kernelListeners;
    NotificationId nextListener = 1;

    // ordered delivery of notifications on a worker thread
    std::mutex qlock;
    // Closures run strictly in posting order, one at a time, by the single Drain that `draining`
    // allows.
    std::deque<std::function<void()>> queue;
    // True while a work item owns the queue. Post queues a new drain only when this is false, so
    // deliveries never overlap.
    bool draining = false;
    // Initialized signalled by the constructor because nothing is pending. Post clears it when it
    // starts a drain, and Drain sets it again when it finds the queue empty.
    KEVENT idle;
    // Notifications posted and delivered, in order: a wait covers what was posted before it, not a
    // queue that others keep filling.
    ULONGLONG posted = 0, delivered = 0;
    // Pulsed by Drain after each closure finishes. WaitForNotifications clears it under qlock and
    // sleeps on it.
    KEVENT advanced;
    // Initialized and queued only by the Post that turned `draining` on.
    WORK_QUEUE_ITEM drainItem;

    // Appends under qlock and counts the closure as posted. Only the caller that finds no drain
    // running queues the work item, and it does so outside the lock. For example, three Posts made
    // while a drain is busy queue nothing new; that drain's loop picks all three up.
    void Post(std::function<void()> f)
    {
        bool start = false;
        {
            std::lock_guard<std::mutex> g(qlock);
            queue.push_back(std::move(f));
            posted++;
            if (!draining) {
                draining = true;
                start = true;
                KeClearEvent(&idle);
            }
        }
        if (start) {
            ExInitializeWorkItem(&drainItem, [](PVOID p) { static_cast<Impl *>(p)->Drain(); }, this);
            ExQueueWorkItem(&drainItem, DelayedWorkQueue);
        }
    }

    // Takes one closure at a time under qlock and runs it with the lock released. Closures may
    // therefore Post again (TargetEvent, unregistration), which only appends to the queue this
    // loop is already emptying.
    void Drain()
    {
        // No closure has run yet on the first turn, so delivered is counted only from the second
        // turn on. It then counts closures that finished, not closures that merely started.
        for (bool first = true;; first = false) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> g(qlock);
                if (!first) {
                    delivered++;
                    KeSetEvent(&advanced, IO_NO_INCREMENT, FALSE);
                }
                if (queue.empty()) {
                    // Idle follows draining under the queue lock: a drain that ends just as the next one
                    // starts must not mark the next one's work done.
                    draining = false;
                    KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
                    return;
                }
                f = std::move(queue.front());
                queue.pop_front();
            }
            f();
        }
    }

    // The listener snapshot is taken when the closure runs, not when Notify is called. A listener
    // registered in between still hears the event, and one unregistered in between does not.
    void Notify(const DeviceNotification &n)
    {
        Post([this, n]() {
            std::vector<std::function<void(const DeviceNotification &)>> ls;
            {
                std::lock_guard<std::mutex> g(lock);
                for (auto &l : listeners) ls.push_back(l.second);
            }
            for (auto &l : ls) l(n);
            // Device arrival, removal and surprise removal stop here. Kernel registrations only
            // ever receive interface changes, and only registrations that are active, armed and of
            // the same interface class.
            if (n.event != DeviceEvent::InterfaceArrival && n.event != DeviceEvent::InterfaceRemoval) return;
            std::vector<KernelNotification *> ks;
            {
                std::lock_guard<std::mutex> g(lock);
                for (auto &k : kernelListeners)
                    if (k.first->active && k.first->armed && k.first->category == EventCategoryDeviceInterfaceChange &&
                        k.first->classGuid == n.classGuid)
                        ks.push_back(k.first);
            }
            for (KernelNotification *k : ks) DeliverInterface(k, n);
        });
    }

    // Checks again that the registration exists and is active, because it may have been
    // unregistered after the snapshot. The notification and its UNICODE_STRING live on this frame,
    // so they are valid only for the callback's duration.
    void DeliverInterface(KernelNotification *k, const DeviceNotification &n)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (!kernelListeners.count(k) || !k->active) return;
        }
        std::u16string link = n.symbolicLink;
        // Lengths are in bytes and MaximumLength equals Length, so the buffer carries no counted
        // terminator. A 40-character link gives Length 80.
        UNICODE_STRING us{(USHORT)(link.size() * 2), (USHORT)(link.size() * 2), link.data()};
        DEVICE_INTERFACE_CHANGE_NOTIFICATION dn{};
        dn.Version = 1;
        dn.Size = sizeof dn;
        dn.Event = n.event == DeviceEvent::InterfaceArrival ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
        dn.InterfaceClassGuid = n.classGuid;
        dn.SymbolicLinkName = &us;
        k->callback(&dn, k->context);
    }

    // Target device notifications for the file objects open on a node: query-remove runs here and now
    // (a failure vetoes), the others go through the delivery order.
    NTSTATUS TargetEvent(DeviceNode *node, const GUID &event, bool now)
    {
        // Snapshots the target-device registrations for this node under the lock. The other
        // categories and other nodes are not included.
        std::vector<KernelNotification *> ks;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto &k : kernelListeners)
                if (k.first->active && k.first->category == EventCategoryTargetDeviceChange && k.first->node == node)
                    ks.push_back(k.first);
        }
        // Each call checks again that the registration is still active. An entry unregistered
        // meanwhile counts as success, so it cannot veto anything.
        auto deliver = [this, event](KernelNotification *k) -> NTSTATUS {
            {
                std::lock_guard<std::mutex> g(lock);
                if (!kernelListeners.count(k) || !k->active) return STATUS_SUCCESS;
            }
            TARGET_DEVICE_REMOVAL_NOTIFICATION n{};
            n.Version = 1;
            n.Size = sizeof n;
            n.Event = event;
            return k->callback(&n, k->context);
        };
        // Queued deliveries are posted one closure per registration, and the callbacks' statuses
        // are thrown away. The caller always gets STATUS_SUCCESS back.
        if (!now) {
            for (KernelNotification *k : ks) Post([deliver, k]() { deliver(k); });
            return STATUS_SUCCESS;
        }
        // Registrations are asked in map order, and the first failure is returned at once, so the
        // registrations after it are not asked.
        for (KernelNotification *k : ks) {
            NTSTATUS st = deliver(k);
            if (!NT_SUCCESS(st)) return st;
        }
        return STATUS_SUCCESS;
    }

    // Returns null for a null pointer, a non-object or an object that is not a device. Otherwise
    // it returns the extension's node link, which is null for devices that are not PDOs and for
    // PDOs already cut loose from their node.
    DeviceNode *NodeOf(PDEVICE_OBJECT pdo)
    {
        if (!pdo || !ObIsObject(pdo) || ObTypeOf(pdo) != *IoDeviceObjectType) return nullptr;
        return ExtOf(pdo)->node;
    }
};

namespace {

// Builds a copy for callers outside the manager. FriendlyName and DeviceDesc are read from the
// Enum key, so a DeviceDesc written by StartNode from the chosen driver node replaces the
// bus-supplied description.
DeviceNodeInfo InfoOf(DeviceNode &n)
{
    DeviceNodeInfo i;
    i.instancePath = n.instancePath;
    i.service = n.service;
    i.description = n.desc.description;
    TheRegistry().GetString(kEnumPath + n.instancePath, u"FriendlyName", &i.friendlyName);
    std::u16string desc;
    if (TheRegistry().GetString(kEnumPath + n.instancePath, u"DeviceDesc", &desc)) i.description = desc;
    i.location = n.desc.location;
    i.hardwareIds = n.desc.hardwareIds;
    i.compatibleIds = n.desc.compatibleIds;
    i.classGuid = n.classGuid;
    i.driverKey = n.driverKey;
    i.present = n.present;
    i.started = n.started;
    i.problem = n.problem;
    i.pdo = n.pdo;
    return i;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// Leaves the IRP's status as it came (a PDO's answer to what it does not handle).
NTSTATUS CompleteAsIs(PIRP irp)
{
    // Unhandled PnP minors keep whatever status the upper drivers set, or the initial status if
    // none did.
    NTSTATUS st = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// The buffer is handed to the IRP's sender as Information, and the sender owns and frees it. It is
// sized for one terminator, or for two when multi is set. For example, "A\0B" (3 chars) as multi
// gives 5 chars: A, 0, B, 0, 0.
PWSTR PoolString(const std::u16string &s, bool multi)
{
    size_t chars = s.size() + (multi ? 2 : 1);
    auto *p = (PWSTR)ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), 'dIpP');
    if (!p) return nullptr;
    memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    for (size_t i = s.size(); i < chars; ++i) p[i] = 0;
    return p;
}

// Joins the entries with single nulls and drops the last one, because PoolString supplies the
// final terminators. An empty vector gives an empty string, which PoolString turns into a list of
// two nulls.
std::u16string JoinMulti(const std::vector<std::u16string> &v)
{
    std::u16string s;
    for (auto &x : v) {
        s += x;
        s += u'\0';
    }
    if (!s.empty()) s.pop_back();  // PoolString adds the terminators
    return s;
}

// Plays the bus driver for the node's PDO. START and the removal minors are forwarded to the
// BusDevice. Identity and text queries are answered from the descriptor. Minors it does not handle
// are completed with their status unchanged, which is what SendPassedDown checks against.
NTSTATUS PdoPnp(DeviceNode *node, std::shared_ptr<BusDevice> bus, PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    {
        std::lock_guard<std::mutex> g(ThePnpManager().impl().lock);
        // Each minor that reaches the PDO is recorded here. SendPassedDown clears this list before
        // sending and looks for its minor afterwards.
        node->pdoSaw.push_back(s->MinorFunction);
    }
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return CompleteWith(irp, bus->Start(pdo));
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        bus->SurpriseRemoved(pdo);
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        bus->Removed(pdo);
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES c = s->Parameters.DeviceCapabilities.Capabilities;
        // A capabilities block of the wrong version or size is refused before any field is
        // written.
        if (!c || c->Version != 1 || c->Size < sizeof(DEVICE_CAPABILITIES)) return CompleteWith(irp, STATUS_UNSUCCESSFUL);
        c->Removable = node->desc.removable;
        c->SurpriseRemovalOK = node->desc.surpriseRemovalOK;
        c->UniqueID = TRUE;
        c->Address = node->desc.address;
        c->UINumber = 0xFFFFFFFF;
        // Defaults are D0 while the system works and D3 for each sleep state through shutdown. The
        // BusDevice below may override any of them, since it is called last.
        c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int i = PowerSystemSleeping1; i <= PowerSystemShutdown; ++i) c->DeviceState[i] = PowerDeviceD3;
        c->SystemWake = PowerSystemUnspecified;
        c->DeviceWake = PowerDeviceUnspecified;
        bus->QueryCapabilities(pdo, c);
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_INTERFACE: {
        NTSTATUS st = bus->QueryInterface(pdo, s);
        // STATUS_NOT_SUPPORTED from the bus means it exposes no such interface. The IRP then keeps
        // its incoming status, as for any minor the PDO does not know.
        if (st == STATUS_NOT_SUPPORTED) return CompleteAsIs(irp);
        return CompleteWith(irp, st);
    }
    case IRP_MN_QUERY_ID: {
        std::u16string v;
        bool multi = false;
        // Only the device, instance, hardware and compatible ids are answered. Any other id type
        // completes unchanged.
        switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: v = node->desc.deviceId; break;
        case BusQueryInstanceID: v = node->desc.instanceId; break;
        case BusQueryHardwareIDs: v = JoinMulti(node->desc.hardwareIds); multi = true; break;
        case BusQueryCompatibleIDs: v = JoinMulti(node->desc.compatibleIds); multi = true; break;
        default: return CompleteAsIs(irp);
        }
        PWSTR p = PoolString(v, multi);
        if (!p) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        return CompleteWith(irp, STATUS_SUCCESS, (ULONG_PTR)p);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        const std::u16string &v = s->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                      ? node->desc.description
                                      : node->desc.location;
        // An empty description or location is not answered, which leaves the incoming status in
        // place.
        if (v.empty()) return CompleteAsIs(irp);
        PWSTR p = PoolString(v, false);
        if (!p) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        return CompleteWith(irp, STATUS_SUCCESS, (ULONG_PTR)p);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only the target relation is answered by the PDO. Bus and other relations complete as
        // they came, so the PDO reports no children of its own.
        if (s->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return CompleteAsIs(irp);
        auto *r = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'lRpP');
        if (!r) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        r->Count = 1;
        r->Objects[0] = pdo;
        // The list holds a reference to the PDO, which whoever frees the list must release.
        ObfReferenceObject(pdo);
        return CompleteWith(irp, STATUS_SUCCESS, (ULONG_PTR)r);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // Keeps the PNP_DEVICE_STATE flags the upper drivers put in Information, and succeeds.
        return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        // A USB device has no hardware resources: the list stays as the function drivers leave it.
        return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    default:
        return CompleteAsIs(irp);
    }
}

// Supplies names for the fatal message of SendPassedDown, covering the minors this file sends
// through it. Any other minor prints as "a PnP IRP".
const char *MinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: return "IRP_MN_FILTER_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "IRP_MN_QUERY_PNP_DEVICE_STATE";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "IRP_MN_QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_STOP_DEVICE: return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_STOP_DEVICE: return "IRP_MN_STOP_DEVICE";
    default: return "a PnP IRP";
    }
}

NTSTATUS PdoDispatch(PDEVICE_OBJECT pdo, PIRP irp)
{
    // Every major function of the bus driver object comes here (Plug sets them all). The bus is
    // copied under the lock so that FinishRemoval cannot release it during this call.
    DeviceNode *node = ExtOf(pdo)->node;
    std::shared_ptr<BusDevice> bus;
    {
        std::lock_guard<std::mutex> g(ThePnpManager().impl().lock);
        if (node) bus = node->bus;
    }
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    // With no node or bus, the device is gone, and every IRP fails, including PnP and power IRPs.
    if (!bus) return CompleteWith(irp, STATUS_NO_SUCH_DEVICE);
    switch (s->MajorFunction) {
    case IRP_MJ_PNP:
        return PdoPnp(node, bus, pdo, irp);
    case IRP_MJ_POWER: {
        // Device-power SET updates the state recorded in the extension and tells the bus.
        // System-power SET and QUERY succeed with no further action.
        PoStartNextPowerIrp(irp);
        if (s->MinorFunction == IRP_MN_SET_POWER) {
            if (s->Parameters.Power.Type == DevicePowerState) {
                PoSetPowerState(pdo, DevicePowerState, s->Parameters.Power.State);
                bus->PowerChanged(pdo, s->Parameters.Power.State.DeviceState);
            }
            return CompleteWith(irp, STATUS_SUCCESS);
        }
        if (s->MinorFunction == IRP_MN_QUERY_POWER) return CompleteWith(irp, STATUS_SUCCESS);
        // Wait-wake is refused at the PDO. PoRequestPowerIrp still delivers the requester's
        // callback through its completion routine.
        if (s->MinorFunction == IRP_MN_WAIT_WAKE) return CompleteWith(irp, STATUS_NOT_SUPPORTED);
        return CompleteAsIs(irp);
    }
    case IRP_MJ_SYSTEM_CONTROL:
        return CompleteAsIs(irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        // Opens and closes on the PDO itself succeed here without reaching the bus. Every other
        // major goes to the BusDevice's dispatch.
        return CompleteWith(irp, STATUS_SUCCESS);
    default:
        return bus->DispatchIrp(pdo, irp);
    }
}

// Sends a PnP IRP to the top of the PDO's stack and waits for it to finish. The reference to the
// top device is held only for the duration of the send.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> more = {})
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS st = SendIrpAndWait(top, [&](PIRP, PIO_STACK_LOCATION s) {
        s->MajorFunction = IRP_MJ_PNP;
        s->MinorFunction = minor;
        if (more) more(s);
    });
    ObfDereferenceObject(top);
    return st;
}

// A query every driver of the stack passes down (handling it on the way, or not at all): one that keeps
// it from the bus driver mishandles a minor it does not know.
NTSTATUS SendPassedDown(DeviceNode *node, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> more = {},
                        ULONG_PTR *information = nullptr)
{
    // Empties pdoSaw so that only this IRP's path is checked. The IRP starts with
    // STATUS_NOT_SUPPORTED, which drivers that do not handle the minor must pass down unchanged.
    // If the IRP was sent but the PDO never saw the minor, some driver above completed it, and the
    // run stops with Fatal. `information` receives the IRP's final Information.
    PnpManager::Impl &impl = ThePnpManager().impl();
    {
        std::lock_guard<std::mutex> g(impl.lock);
        node->pdoSaw.clear();
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    bool sent = false;
    NTSTATUS st = SendIrpAndWait(top, [&](PIRP, PIO_STACK_LOCATION s) {
        s->MajorFunction = IRP_MJ_PNP;
        s->MinorFunction = minor;
        if (more) more(s);
    }, information, STATUS_NOT_SUPPORTED, &sent);
    bool reached;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        reached = std::find(node->pdoSaw.begin(), node->pdoSaw.end(), minor) != node->pdoSaw.end();
    }
    // An IRP that could not be allocated (injected pool failure) reached no driver at all.
    if (sent && !reached)
        Fatal("%s (%s) completed %s with 0x%08X without passing it down: a driver passes down the PnP IRPs it does "
              "not handle, with their status unchanged", ToUtf8(ToU16(&top->DriverObject->DriverName)).c_str(),
              ToUtf8(node->instancePath).c_str(), MinorName(minor), (unsigned)st);
    ObfDereferenceObject(top);
    return st;
}

// Synchronous power IRP to the top of the stack. The action travels in ShutdownType, and the state
// type and state are set as given.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS st = SendIrpAndWait(top, [&](PIRP, PIO_STACK_LOCATION s) {
        s->MajorFunction = IRP_MJ_POWER;
        s->MinorFunction = minor;
        s->Parameters.Power.Type = type;
        s->Parameters.Power.State = state;
        s->Parameters.Power.ShutdownType = action;
    });
    ObfDereferenceObject(top);
    return st;
}

std::u16string InterfaceLink(const std::u16string &instancePath, const GUID &g, const std::u16string &ref)
{
    std::u16string p = instancePath;
    for (auto &c : p)
        if (c == u'\\') c = u'#';
    std::u16string link = u"\\??\\" + p + u"#" + GuidToString(g);
    if (!ref.empty()) link += u"\\" + ref;
    return link;
}

// "\??\X" or "\\?\X" -> "X"
std::u16string_view LinkBody(std::u16string_view s)
{
    if (StartsWithCI(s, u"\\??\\") || StartsWithCI(s, u"\\\\?\\") || StartsWithCI(s, u"\\\\.\\")) return s.substr(4);
    return s;
}

bool UnloadIfUnused(const std::u16string &service)
{
    // An empty service means the device was never installed, so nothing is unloaded. A driver
    // object that still owns device objects stays loaded.
    if (service.empty()) return false;
    PDRIVER_OBJECT drv = IoFindDriver(service);
    if (!drv || drv->DeviceObject) return false;
    return NT_SUCCESS(IoUnloadDriver(service));
}

}  // namespace

std::u16string GuidToString(const GUID &g, bool upper)
{
    // Lowercase by default, the form used in links, registry paths and property keys. Uppercase
    // only for the ClassGUID value in the Enum key. For example, Data1 0x1A gives "{0000001a-..."
    // or "{0000001A-...".
    char16_t b[64];
    swprintf_s(b, 64, upper ? u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : u"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
               g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
               g.Data4[6], g.Data4[7]);
    return b;
}

bool GuidFromString(std::u16string_view text, GUID *guid)
{
    // The UNICODE_STRING points straight into `text` without copying, so `text` must outlive the
    // call.
    UNICODE_STRING us{(USHORT)(text.size() * 2), (USHORT)(text.size() * 2), const_cast<char16_t *>(text.data())};
    return NT_SUCCESS(RtlGUIDFromString(&us, guid));
}

PnpManager::PnpManager() : impl_(std::make_unique<Impl>())
{
    // The idle event starts signalled because the queue starts empty. The advanced event starts
    // clear. Operations is the mutex that Serialized takes.
    KeInitializeEvent(&impl_->idle, NotificationEvent, TRUE);
    KeInitializeEvent(&impl_->advanced, NotificationEvent, FALSE);
    KeInitializeMutex(&impl_->operations, 0);
}

namespace {
// Holds the PnP operations mutex (recursive for its owner) for a scope.
class Serialized {
public:
    // Waits without a timeout. Nested Serialized scopes on one thread pass through, because a
    // kernel mutex is recursive for its owner.
    explicit Serialized(PnpManager::Impl &impl) : m_(&impl.operations)
    {
        KeWaitForSingleObject(m_, Executive, KernelMode, FALSE, nullptr);
    }
    ~Serialized() { KeReleaseMutex(m_, FALSE); }
    Serialized(const Serialized &) = delete;
    Serialized &operator=(const Serialized &) = delete;

private:
    PKMUTEX m_;
};
}  // namespace
PnpManager::~PnpManager() = default;

PnpManager &ThePnpManager()
{
    // The registry and the I/O manager services are created before the PnP manager, whose creation
    // and use depend on both.
    Machine &m = Machine::Get();
    if (auto *p = m.FindService<PnpManager>()) return *p;
    TheRegistry();
    TheIoManager();
    return m.GetService<PnpManager>();
}

void PnpManager::Stop()
{
    // The machine goes down: every stack still there is removed.
    std::vector<DeviceNode *> nodes;
    {
        // Current and retired incarnations that still own a PDO are both taken.
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto &n : impl_->nodes)
            if (n.second->pdo) nodes.push_back(n.second.get());
        for (auto &n : impl_->retired)
            if (n->pdo) nodes.push_back(n.get());
    }
    // Only started stacks get IRP_MN_REMOVE_DEVICE, without RemoveStack's checks. Every PDO is
    // then cut from its node and deleted, even with files still open.
    for (DeviceNode *n : nodes) {
        if (n->started) SendPnp(n->pdo, IRP_MN_REMOVE_DEVICE);
        n->started = false;
        n->removePending = false;
        PDEVICE_OBJECT pdo = n->pdo;
        n->pdo = nullptr;
        n->present = false;
        ExtOf(pdo)->node = nullptr;
        IoDeleteDevice(pdo);
    }
    // Notifications posted during the teardown are delivered before the listeners are dropped.
    WaitForNotifications();
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->kernelListeners.clear();
    impl_->listeners.clear();
    impl_->queryRemove.clear();
}

void PnpManager::WaitForNotifications()
{
    // Only what was posted before this point is waited for. For example, with posted 10 and
    // delivered 7 at the start, the call returns after three more closures finish, even if others
    // post five more meanwhile.
    RequireIrqlAtMost(PASSIVE_LEVEL, "WaitForNotifications");
    // What was posted before the call is delivered: another thread that keeps posting cannot hold
    // this wait, as it would a wait for an empty queue.
    ULONGLONG target;
    {
        std::lock_guard<std::mutex> g(impl_->qlock);
        target = impl_->posted;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(impl_->qlock);
            if (impl_->delivered >= target) break;
            // The event is cleared under qlock after the count check. Drain sets it under the same
            // lock, so a delivery that finishes between the check and the wait still wakes this
            // thread.
            KeClearEvent(&impl_->advanced);
        }
        KeWaitForSingleObject(&impl_->advanced, Executive, KernelMode, FALSE, nullptr);
    }
    // A drain counts what it delivered and ends under the queue lock: once we hold it, a drain that
    // delivered the last of ours is done with it.
    std::lock_guard<std::mutex> g(impl_->qlock);
}

// ---- driver nodes ----
void PnpManager::AddDriverNode(const DriverNode &node)
{
    // Appends without checking for duplicates. The same driver node added twice yields two
    // candidates for every device it matches.
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->driverNodes.push_back(node);
}

void PnpManager::RemoveDriverNodes(std::u16string_view service)
{
    // Drops every driver node of the service, matched case-insensitively. The candidate lists of
    // affected devices change, so their next StartNode runs installation again.
    std::lock_guard<std::mutex> g(impl_->lock);
    auto &v = impl_->driverNodes;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const DriverNode &d) { return EqualsCI(d.service, service); }), v.end());
}

std::vector<DriverNode> PnpManager::DriverNodes()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->driverNodes;
}

// Walks each hardware id and then each compatible id in order, adding one candidate for each
// driver node whose hardwareId equals that id, case-insensitively. A node matching two ids appears
// twice.
static std::vector<DriverCandidate> Candidates(const DeviceDescription &desc, const std::vector<DriverNode> &dns)
{
    std::vector<DriverCandidate> out;
    // The score packs the id list, the position and the node's rank. Position is capped at 15 and
    // rank at 255. For example, hardware id 0 with rank 3 gives 0x0003, and compatible id 1 with
    // rank 0 gives 0x2100.
    auto consider = [&](const std::vector<std::u16string> &ids, ULONG base) {
        for (size_t i = 0; i < ids.size(); ++i)
            for (auto &dn : dns)
                if (EqualsCI(dn.hardwareId, ids[i]))
                    out.push_back(DriverCandidate{dn, base + (ULONG)std::min<size_t>(i, 0xF) * 0x100 + std::min<ULONG>(dn.rank, 0xFF)});
    };
    consider(desc.hardwareIds, 0x0000);
    consider(desc.compatibleIds, 0x2000);
    return out;
}

static std::u16string NodeKey(const DriverNode &dn)
{
    // The identity of a driver node when comparing install choices: hardware id, service,
    // description and manufacturer joined by '|'.
    return dn.hardwareId + u"|" + dn.service + u"|" + dn.description + u"|" + dn.manufacturer;
}

std::vector<DriverCandidate> PnpManager::CompatibleDrivers(std::u16string_view instancePath)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    // An unknown instance path gives an empty list.
    auto it = impl_->nodes.find(std::u16string(instancePath));
    if (it == impl_->nodes.end()) return {};
    return Candidates(it->second->desc, impl_->driverNodes);
}

// ---- plugging and starting ----
static void DisableInterfacesOf(PnpManager::Impl &impl, DeviceNode *node)
{
    // Flips the flags under the lock and notifies after releasing it. Only interfaces that were
    // enabled produce a removal, so a second call on the same node announces nothing.
    std::vector<DeviceNotification> out;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        for (auto &i : node->interfaces)
            if (i.enabled) {
                i.enabled = false;
                out.push_back(DeviceNotification{DeviceEvent::InterfaceRemoval, i.classGuid, i.link, node->instancePath});
            }
    }
    for (auto &n : out) impl.Notify(n);
}

// IRP_MN_START_DEVICE; interfaces the drivers enable on the way are announced once it completed.
static NTSTATUS StartStack(PnpManager::Impl &impl, DeviceNode *node)
{
    {
        // While `starting` is set, IoSetDeviceInterfaceState holds arrivals in node->arrivals
        // instead of notifying them. Any leftovers from an earlier start are dropped first.
        std::lock_guard<std::mutex> g(impl.lock);
        node->starting = true;
        node->arrivals.clear();
    }
    // The stack is started with no resource lists, both raw and translated.
    NTSTATUS st = SendPnp(node->pdo, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = nullptr;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    std::vector<DeviceNotification> arrivals;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        node->starting = false;
        arrivals.swap(node->arrivals);
        // Whoever hears of an arrival may open the interface at once.
        if (NT_SUCCESS(st)) node->started = true;
    }
    // Arrivals are announced only after started is set, so a listener that opens the interface on
    // hearing of it passes PnpBeginOpen. On failure, the held arrivals are dropped unannounced.
    if (NT_SUCCESS(st))
        for (auto &n : arrivals) impl.Notify(n);
    return st;
}

// IRP_MN_REMOVE_DEVICE: every driver above the bus detaches and deletes its device object.
static void RemoveStack(DeviceNode *node)
{
    // The devices above the PDO are collected, each with a reference, before REMOVE, because
    // afterwards they are detached and no longer reachable through the stack.
    std::vector<PDEVICE_OBJECT> above;
    PDEVICE_OBJECT d = IoGetAttachedDeviceReference(node->pdo);
    while (d && d != node->pdo) {
        above.push_back(d);
        d = IoGetLowerDeviceObject(d);
    }
    if (d) ObfDereferenceObject(d);
    SendPnp(node->pdo, IRP_MN_REMOVE_DEVICE);
    // Any device still attached right above the PDO after REMOVE stops the run with Fatal.
    PDEVICE_OBJECT left = node->pdo->AttachedDevice;
    if (left)
        Fatal("%s kept its device %p in the stack of %s after IRP_MN_REMOVE_DEVICE: a function or filter driver "
              "detaches and deletes its device there", ToUtf8(ToU16(&left->DriverObject->DriverName)).c_str(),
              (void *)left, ToUtf8(node->instancePath).c_str());
    for (PDEVICE_OBJECT d : above) {
        // Each detached device must also be deleted. The reference taken before REMOVE keeps the
        // object readable for this check and is released right after.
        if (!ExtOf(d)->deleted)
            Fatal("%s detached but did not delete its device %p at IRP_MN_REMOVE_DEVICE",
                  ToUtf8(ToU16(&d->DriverObject->DriverName)).c_str(), (void *)d);
        ObfDereferenceObject(d);
    }
}

static NTSTATUS StartNode(PnpManager::Impl &impl, DeviceNode *node)
{
    // The start order is: candidates, choice (kept or newly installed), driver key, registry
    // values, driver load, AddDevice, resource requirements, START, then capabilities, device
    // state and bus relations. Each failure records `problem` and undoes what came before it.
    Registry &reg = TheRegistry();
    std::u16string enumKey = kEnumPath + node->instancePath;
    std::vector<DriverCandidate> candidates;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        candidates = Candidates(node->desc, impl.driverNodes);
    }
    // No driver matches, so the node keeps a PDO with nothing above it.
    if (candidates.empty()) {
        node->problem = STATUS_NO_MATCH;
        return STATUS_NO_MATCH;
    }
    // Device installation runs when the device is new to the machine or its candidates changed (a
    // package was added or removed); otherwise the installed choice stands.
    std::vector<std::u16string> from;
    // Reuse needs the exact same candidate list in the same order. For example, a package added
    // since the last install changes `from`, so InstallDevice runs again even if the earlier
    // choice is still offered.
    for (auto &c : candidates) from.push_back(NodeKey(c.node));
    const DriverNode *best = nullptr;
    if (from == node->installedFrom)
        for (auto &c : candidates)
            if (NodeKey(c.node) == node->installedNode) best = &c.node;
    if (!best) {
        int chosen = InstallDevice(node->instancePath, candidates);
        node->installedFrom.clear();
        node->installedNode.clear();
        // A negative or out-of-range index means installation failed. The previous choice is
        // already cleared, so the next start installs again.
        if (chosen < 0 || (size_t)chosen >= candidates.size()) {
            node->problem = STATUS_UNSUCCESSFUL;  // installation failed: the device has no driver
            return node->problem;
        }
        best = &candidates[chosen].node;
        node->installedFrom = from;
        node->installedNode = NodeKey(*best);
    }
    node->service = best->service;
    if (node->driverKey.empty() || node->classGuid != best->classGuid) {
        std::u16string classKey = kClassPath + GuidToString(best->classGuid);
        KeyRef ck;
        reg.CreateKey(classKey, false, &ck);
        // Takes the first free numbered subkey. For example, with 0000 and 0001 present, the new
        // driver key ends in \0002.
        ULONG index = 0;
        while (reg.Exists(classKey + u"\\" + Hex4(index))) ++index;
        node->driverKey = GuidToString(best->classGuid) + u"\\" + Hex4(index);
        KeyRef dk;
        reg.CreateKey(kClassPath + node->driverKey, false, &dk);
    }
    node->classGuid = best->classGuid;
    node->className = best->className;
    // An empty driver description keeps DeviceDesc as it was, but DriverDesc falls back to the bus
    // description.
    if (!best->description.empty()) reg.SetString(enumKey, u"DeviceDesc", best->description);
    reg.SetString(kClassPath + node->driverKey, u"DriverDesc",
                  best->description.empty() ? node->desc.description : best->description);
    reg.SetString(kClassPath + node->driverKey, u"MatchingDeviceId", best->hardwareId);
    reg.SetString(enumKey, u"Service", node->service);
    reg.SetString(enumKey, u"Driver", node->driverKey);
    reg.SetString(enumKey, u"ClassGUID", GuidToString(node->classGuid, true));
    if (!node->className.empty()) reg.SetString(enumKey, u"Class", node->className);

    PDRIVER_OBJECT drv;
    NTSTATUS st = IoLoadDriver(node->service, &drv);
    if (!NT_SUCCESS(st)) {
        node->problem = st;
        return st;
    }
    // A driver without AddDevice cannot attach to the PDO. It is unloaded again if it owns no
    // devices.
    if (!drv->DriverExtension->AddDevice) {
        node->problem = STATUS_INVALID_DEVICE_REQUEST;
        UnloadIfUnused(node->service);
        return node->problem;
    }
    st = drv->DriverExtension->AddDevice(drv, node->pdo);
    if (!NT_SUCCESS(st)) {
        node->problem = st;
        UnloadIfUnused(node->service);
        return st;
    }
    // As Windows: the resource requirements go round the stack, START, then the queries after it.
    ULONG_PTR requirements = 0;
    SendPassedDown(node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, [](PIO_STACK_LOCATION s) {
        s->Parameters.FilterResourceRequirements.IoResourceRequirementList = nullptr;
    }, &requirements);
    // A list built by a driver is freed here, because nothing consumes it.
    if (requirements) ExFreePool((PVOID)requirements);
    st = StartStack(impl, node);
    if (!NT_SUCCESS(st)) {
        node->problem = st;
        // A failed start tears the stack down again.
        RemoveStack(node);
        DisableInterfacesOf(impl, node);
        UnloadIfUnused(node->service);
        return st;
    }
    // The capabilities block is filled by the stack, but its result is not read here.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    SendPnp(node->pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    SendPassedDown(node, IRP_MN_QUERY_PNP_DEVICE_STATE);
    ULONG_PTR relations = 0;
    NTSTATUS rs = SendPassedDown(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryDeviceRelations.Type = BusRelations;
    }, &relations);
    // Returned child PDOs are not enumerated. Their references are dropped and the list is freed.
    if (NT_SUCCESS(rs) && relations) {
        auto *r = reinterpret_cast<PDEVICE_RELATIONS>(relations);
        for (ULONG i = 0; i < r->Count; ++i) ObfDereferenceObject(r->Objects[i]);
        ExFreePool(r);
    }
    // Set again here because StartStack already set started. This also clears any earlier problem.
    node->problem = STATUS_SUCCESS;
    node->started = true;
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::Plug(const DeviceDescription &description, std::shared_ptr<BusDevice> bus, PDEVICE_OBJECT *pdoOut,
                          ULONG extensionSize, std::u16string_view busName)
{
    // Plug waits for any other PnP operation first. It then validates, finds or creates the node,
    // and retires an old incarnation if there is one. It creates the PDO on a platform bus driver,
    // writes the Enum values, starts the stack and posts DeviceArrival. A failed start still
    // returns STATUS_SUCCESS; `problem` records why it failed.
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Plug");
    Serialized serialized(*impl_);
    if (pdoOut) *pdoOut = nullptr;
    if (description.deviceId.empty() || description.instanceId.empty() || !bus) return STATUS_INVALID_PARAMETER;
    std::u16string path = description.deviceId + u"\\" + description.instanceId;
    DeviceNode *node;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        auto &slot = impl_->nodes[path];
        if (!slot) {
            slot = std::make_unique<DeviceNode>();
            slot->instancePath = path;
        }
        node = slot.get();
        // The same instance path already present is refused, and *pdoOut stays null.
        if (node->pdo && node->present) return STATUS_OBJECT_NAME_COLLISION;
        if (node->pdo) {
            // Plugged again while the last incarnation still waits for its handles to close: that one
            // lives on apart until its removal completes, the device node starts over with what persists.
            auto fresh = std::make_unique<DeviceNode>();
            fresh->instancePath = node->instancePath;
            fresh->service = node->service;
            fresh->classGuid = node->classGuid;
            fresh->className = node->className;
            fresh->driverKey = node->driverKey;
            fresh->installedFrom = node->installedFrom;
            fresh->installedNode = node->installedNode;
            fresh->interfaces = node->interfaces;
            // Interface records, and so their links, carry over because the instance path is the
            // same. Each starts disabled for the new drivers to enable.
            for (auto &i : fresh->interfaces) i.enabled = false;
            impl_->retired.push_back(std::move(slot));
            slot = std::move(fresh);
            node = slot.get();
        }
        node->desc = description;
        node->bus = bus;
    }
    PDRIVER_OBJECT busDriver = IoCreatePlatformDriver(busName);
    if (!busDriver) return STATUS_INSUFFICIENT_RESOURCES;
    // The PDO's driver object routes every major function through PdoDispatch.
    for (auto &f : busDriver->MajorFunction) f = PdoDispatch;
    PDEVICE_OBJECT pdo;
    NTSTATUS st = IoCreateDevice(busDriver, extensionSize, nullptr, FILE_DEVICE_UNKNOWN,
                                 FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(st)) return st;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // Clearing DO_DEVICE_INITIALIZING lets function and filter drivers attach in AddDevice.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    ExtOf(pdo)->node = node;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        node->pdo = pdo;
        node->present = true;
        node->removePending = false;
        // Counters and flags restart for this incarnation. A reused node may still hold values
        // from its last removal.
        node->openFiles = 0;
        node->systemPower = PowerSystemWorking;
    }
    Registry &reg = TheRegistry();
    std::u16string enumKey = kEnumPath + path;
    reg.SetMultiString(enumKey, u"HardwareID", description.hardwareIds);
    reg.SetMultiString(enumKey, u"CompatibleIDs", description.compatibleIds);
    std::u16string existing;
    // An existing DeviceDesc is kept, so a description installed by StartNode survives a replug.
    // LocationInformation is rewritten each time.
    if (!reg.GetString(enumKey, u"DeviceDesc", &existing)) reg.SetString(enumKey, u"DeviceDesc", description.description);
    reg.SetString(enumKey, u"LocationInformation", description.location);
    KeyRef dp;
    reg.CreateKey(enumKey + u"\\Device Parameters", false, &dp);
    // The start result is ignored here; the node's problem field holds it.
    StartNode(*impl_, node);
    impl_->Notify(DeviceNotification{DeviceEvent::DeviceArrival, {}, {}, path});
    if (pdoOut) *pdoOut = pdo;
    return STATUS_SUCCESS;
}

static void FinishRemoval(PnpManager::Impl &impl, DeviceNode *node)
{
    // Takes the operations mutex itself, because PnpFileClosed calls it from outside any
    // operation. A node whose pdo is already gone has finished removal, so a second call does
    // nothing.
    Serialized serialized(impl);
    if (!node->pdo) return;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        auto it = impl.nodes.find(node->instancePath);
        // A node that is no longer the map's entry for its path is a retired incarnation. While
        // its drivers run REMOVE, IoSetDeviceInterfaceState looks at its interfaces first.
        if (it == impl.nodes.end() || it->second.get() != node) impl.removingRetired = node;
    }
    RemoveStack(node);
    // What the drivers left enabled the PnP manager disables now.
    DisableInterfacesOf(impl, node);
    {
        std::lock_guard<std::mutex> g(impl.lock);
        impl.removingRetired = nullptr;
    }
    PDEVICE_OBJECT gone = nullptr;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        node->started = false;
        node->removePending = false;
        node->volatileProps.clear();
        // A device that is still present (orderly Remove) keeps its PDO and bus, so Restart can
        // start it again. An absent one loses both, and its PDO is deleted.
        if (!node->present) {
            gone = node->pdo;
            node->pdo = nullptr;
            node->bus.reset();
        }
    }
    if (gone) {
        ExtOf(gone)->node = nullptr;
        IoDeleteDevice(gone);
    }
    // Unloading comes after the PDO's deletion and before DeviceRemoval is posted.
    UnloadIfUnused(node->service);
    impl.Notify(DeviceNotification{DeviceEvent::DeviceRemoval, {}, {}, node->instancePath});
}

void PnpManager::Unplug(PDEVICE_OBJECT pdo)
{
    Serialized serialized(*impl_);
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Unplug");
    // Only a present device is handled, so a second Unplug of the same PDO returns at once.
    DeviceNode *node = impl_->NodeOf(pdo);
    if (!node) return;
    bool started;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        if (!node->present) return;
        node->present = false;
        started = node->started;
    }
    // The drivers hear of it with their interfaces still enabled; what they leave is disabled after.
    if (started) SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
    DisableInterfacesOf(*impl_, node);
    // Holders of file objects on the device learn it is gone, so they close them and the removal can end.
    impl_->TargetEvent(node, GUID_TARGET_DEVICE_REMOVE_COMPLETE, false);
    impl_->Notify(DeviceNotification{DeviceEvent::SurpriseRemoval, {}, {}, node->instancePath});
    bool now;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        now = node->openFiles == 0;
        // With files still open, removal waits: PnpFileClosed calls FinishRemoval when the count
        // reaches zero.
        node->removePending = !now;
    }
    if (now) FinishRemoval(*impl_, node);
}

NTSTATUS PnpManager::Remove(PDEVICE_OBJECT pdo)
{
    Serialized serialized(*impl_);
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Remove");
    DeviceNode *node = impl_->NodeOf(pdo);
    // A device that is present but not started counts as removed, and nothing is sent.
    if (!node || !node->present) return STATUS_NO_SUCH_DEVICE;
    if (!node->started) return STATUS_SUCCESS;
    // Holders of file objects on the device hear of it first and may close them, or veto.
    std::vector<std::function<bool(const std::u16string &)>> askers;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto &q : impl_->queryRemove) askers.push_back(q.second);
    }
    bool agreed = true;
    // Every asker is called even after one refuses, because `ask(...)` comes before `&& agreed`.
    for (auto &ask : askers) agreed = ask(node->instancePath) && agreed;
    NTSTATUS st = agreed ? impl_->TargetEvent(node, GUID_TARGET_DEVICE_QUERY_REMOVE, true) : STATUS_DEVICE_BUSY;
    bool busy;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Open handles are counted after the notifications, so holders that closed in their
        // callbacks do not veto.
        busy = node->openFiles > 0;  // open handles veto the removal
    }
    // Each veto sends GUID_TARGET_DEVICE_REMOVE_CANCELLED, now, to the file object holders.
    if (NT_SUCCESS(st) && busy) st = STATUS_DEVICE_BUSY;
    if (!NT_SUCCESS(st)) {
        impl_->TargetEvent(node, GUID_TARGET_DEVICE_REMOVE_CANCELLED, true);
        return st;
    }
    // A failed query gets its cancel, then the holders hear the cancel.
    st = SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(st)) {
        SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
        impl_->TargetEvent(node, GUID_TARGET_DEVICE_REMOVE_CANCELLED, true);
        return st;
    }
    // The device stays present, so FinishRemoval keeps the PDO. The remove-complete event is
    // queued after the DeviceRemoval notification.
    FinishRemoval(*impl_, node);
    impl_->TargetEvent(node, GUID_TARGET_DEVICE_REMOVE_COMPLETE, false);
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::Restart(PDEVICE_OBJECT pdo)
{
    Serialized serialized(*impl_);
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Restart");
    DeviceNode *node = impl_->NodeOf(pdo);
    // Only a present device can be restarted, and a started one is left as it is. StartNode reruns
    // the whole sequence, including the check on whether to reinstall.
    if (!node || !node->present) return STATUS_NO_SUCH_DEVICE;
    if (node->started) return STATUS_SUCCESS;
    return StartNode(*impl_, node);
}

NTSTATUS PnpManager::Rebalance(PDEVICE_OBJECT pdo)
{
    Serialized serialized(*impl_);
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Rebalance");
    DeviceNode *node = impl_->NodeOf(pdo);
    if (!node || !node->present) return STATUS_NO_SUCH_DEVICE;
    // A stop and restart of the running stack. A failed START afterwards tears the stack down as
    // in StartNode.
    if (!node->started) return STATUS_INVALID_DEVICE_STATE;
    // A driver may refuse to stop (and need not pass the query on); stop and its cancel go everywhere.
    NTSTATUS st = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(st)) {
        SendPassedDown(node, IRP_MN_CANCEL_STOP_DEVICE, {}, nullptr);
        return st;
    }
    SendPassedDown(node, IRP_MN_STOP_DEVICE, {}, nullptr);
    ULONG_PTR requirements = 0;
    SendPassedDown(node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, [](PIO_STACK_LOCATION s) {
        s->Parameters.FilterResourceRequirements.IoResourceRequirementList = nullptr;
    }, &requirements);
    if (requirements) ExFreePool((PVOID)requirements);
    st = StartStack(*impl_, node);
    if (!NT_SUCCESS(st)) {
        node->problem = st;
        // StartStack set nothing on failure, but the stack was started before the stop, so started
        // is cleared here.
        node->started = false;
        RemoveStack(node);
        DisableInterfacesOf(*impl_, node);
        UnloadIfUnused(node->service);
    }
    return st;
}

// Device power IRPs requested with PoRequestPowerIrp (SET and QUERY; a wait-wake IRP may stay pending
// for good) that have not completed yet: the system's sleep and wake wait for them.
std::mutex g_powerLock;
// Counts SET and QUERY requests from PoRequestPowerIrp that have not completed. Wait-wake IRPs are
// not counted.
LONG g_powerRequests = 0;
// Events of the threads in WaitForPowerRequests. They are set and dropped when the count reaches
// zero.
std::vector<PKEVENT> g_powerWaiters;

void PowerRequestStarted()
{
    std::lock_guard<std::mutex> g(g_powerLock);
    ++g_powerRequests;
}

void PowerRequestEnded()
{
    std::lock_guard<std::mutex> g(g_powerLock);
    // Each waiter is woken only when no request is left outstanding.
    if (--g_powerRequests > 0) return;
    for (PKEVENT e : g_powerWaiters) KeSetEvent(e, IO_NO_INCREMENT, FALSE);
    g_powerWaiters.clear();
}

void PnpManager::WaitForPowerRequests()
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WaitForPowerRequests");
    // The event lives on this frame. PowerRequestEnded sets it and removes it from the list in the
    // same locked step, so it is not touched after the wait returns.
    KEVENT idle;
    KeInitializeEvent(&idle, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> g(g_powerLock);
        if (g_powerRequests == 0) return;
        g_powerWaiters.push_back(&idle);
    }
    KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS PnpManager::Sleep(SYSTEM_POWER_STATE state)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Sleep");
    // Applications hear of the suspend before the stacks are asked. On Wake they hear of the
    // resume only after the stacks are back.
    BroadcastPowerEvent(PBT_APMSUSPEND);
    return Suspend(state);
}

NTSTATUS PnpManager::Wake()
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::Wake");
    NTSTATUS st = Resume();
    BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
    return st;
}

NTSTATUS PnpManager::Suspend(SYSTEM_POWER_STATE state)
{
    NTSTATUS st = SuspendStacks(state);
    // The power policy owners took their devices to D3 with device power IRPs of their own.
    WaitForPowerRequests();
    return st;
}

NTSTATUS PnpManager::SuspendStacks(SYSTEM_POWER_STATE state)
{
    // Asks every started, present device of the current map to accept the sleep state before any
    // is told to sleep. The first refusal aborts with that status, and no SET is sent. Retired
    // incarnations are skipped.
    Serialized serialized(*impl_);
    std::vector<DeviceNode *> started;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto &n : impl_->nodes)
            if (n.second->started && n.second->present) started.push_back(n.second.get());
    }
    POWER_STATE ps;
    ps.SystemState = state;
    for (DeviceNode *n : started) {
        NTSTATUS st = SendPower(n->pdo, IRP_MN_QUERY_POWER, SystemPowerState, ps, PowerActionSleep);
        if (!NT_SUCCESS(st)) return st;
    }
    for (DeviceNode *n : started) {
        // The SET result is not checked. The node records the state, which ResumeStacks later
        // selects on.
        SendPower(n->pdo, IRP_MN_SET_POWER, SystemPowerState, ps, PowerActionSleep);
        n->systemPower = state;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::Resume()
{
    NTSTATUS st = ResumeStacks();
    // D0 comes after the system power IRP, asynchronously: the wake is over when it has.
    WaitForPowerRequests();
    return st;
}

NTSTATUS PnpManager::ResumeStacks()
{
    // Only nodes recorded as asleep get the working-state IRP, so a device started after the
    // suspend is not sent one.
    Serialized serialized(*impl_);
    std::vector<DeviceNode *> asleep;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto &n : impl_->nodes)
            if (n.second->started && n.second->present && n.second->systemPower != PowerSystemWorking)
                asleep.push_back(n.second.get());
    }
    POWER_STATE ps;
    ps.SystemState = PowerSystemWorking;
    for (DeviceNode *n : asleep) {
        SendPower(n->pdo, IRP_MN_SET_POWER, SystemPowerState, ps, PowerActionNone);
        n->systemPower = PowerSystemWorking;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::SetDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state)
{
    Serialized serialized(*impl_);
    DeviceNode *node = impl_->NodeOf(pdo);
    // Only started stacks accept the request. The SET runs synchronously through the whole stack.
    if (!node || !node->started) return STATUS_INVALID_DEVICE_STATE;
    POWER_STATE ps;
    ps.DeviceState = state;
    return SendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, ps, PowerActionNone);
}

// Reads the state PoSetPowerState last recorded in the extension.
DEVICE_POWER_STATE PnpManager::DevicePower(PDEVICE_OBJECT pdo) { return ExtOf(pdo)->devicePower; }

// ---- the device tree ----
std::vector<DeviceNodeInfo> PnpManager::Devices()
{
    // Node pointers are collected under the lock, and the info, which reads the registry, is built
    // after releasing it.
    std::vector<DeviceNode *> nodes;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto &n : impl_->nodes) nodes.push_back(n.second.get());
    }
    std::vector<DeviceNodeInfo> out;
    for (DeviceNode *n : nodes) out.push_back(InfoOf(*n));
    return out;
}

bool PnpManager::FindDevice(std::u16string_view instancePath, DeviceNodeInfo *info)
{
    DeviceNode *n;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        auto it = impl_->nodes.find(std::u16string(instancePath));
        if (it == impl_->nodes.end()) return false;
        n = it->second.get();
    }
    if (info) *info = InfoOf(*n);
    return true;
}

bool PnpManager::DeviceOf(PDEVICE_OBJECT pdo, DeviceNodeInfo *info)
{
    DeviceNode *n = impl_->NodeOf(pdo);
    if (!n) return false;
    if (info) *info = InfoOf(*n);
    return true;
}

std::u16string PnpManager::EnumKeyPath(std::u16string_view instancePath) { return kEnumPath + std::u16string(instancePath); }

// Empty for an unknown path or for a node never installed.
std::u16string PnpManager::DriverKeyPath(std::u16string_view instancePath)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->nodes.find(std::u16string(instancePath));
    if (it == impl_->nodes.end() || it->second->driverKey.empty()) return {};
    return kClassPath + it->second->driverKey;
}

// Persistent properties live under the node's Enum key: value "{fmtid}\pid" = type (4 bytes) + data.
static std::u16string PropertyValueName(const DEVPROPKEY &key)
{
    // The value name is "{fmtid}\pid". For example, pid 2 gives "{...}\2".
    char16_t b[16];
    swprintf_s(b, 16, u"%u", key.pid);
    return GuidToString(key.fmtid) + u"\\" + b;
}

// Volatile properties shadow persistent ones of the same key. A registry value shorter than the
// 4-byte type header counts as absent.
NTSTATUS PnpManager::GetPropertyData(std::u16string_view instancePath, const DEVPROPKEY &key, DEVPROPTYPE *type,
                                     std::vector<uint8_t> *data)
{
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        auto it = impl_->nodes.find(std::u16string(instancePath));
        if (it != impl_->nodes.end()) {
            auto p = it->second->volatileProps.find({GuidKey(key.fmtid), key.pid});
            if (p != it->second->volatileProps.end()) {
                *type = p->second.first;
                *data = p->second.second;
                return STATUS_SUCCESS;
            }
        }
    }
    Registry &reg = TheRegistry();
    KeyRef k;
    RegistryValue v;
    if (!NT_SUCCESS(reg.OpenKey(EnumKeyPath(instancePath) + u"\\Properties", &k)) ||
        !NT_SUCCESS(reg.QueryValue(k, PropertyValueName(key), &v)) || v.data.size() < 4)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The first 4 bytes hold the type and the rest is the data.
    memcpy(type, v.data.data(), 4);
    data->assign(v.data.begin() + 4, v.data.end());
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::SetPropertyData(std::u16string_view instancePath, const DEVPROPKEY &key, DEVPROPTYPE type,
                                     const void *data, ULONG size)
{
    Registry &reg = TheRegistry();
    KeyRef k;
    // The Properties key is created on the first write. The value is REG_BINARY: the 4-byte type,
    // then the data.
    NTSTATUS st = reg.CreateKey(EnumKeyPath(instancePath) + u"\\Properties", false, &k);
    if (!NT_SUCCESS(st)) return st;
    std::vector<uint8_t> v(4 + size);
    memcpy(v.data(), &type, 4);
    if (size) memcpy(v.data() + 4, data, size);
    return reg.SetValue(k, PropertyValueName(key), REG_BINARY, v.data(), (ULONG)v.size());
}

// ---- device interfaces ----
static void CollectInterfaces(PnpManager::Impl &impl, const GUID *cls, bool enabledOnly, std::vector<InterfaceInfo> &out)
{
    // Covers every node in the map, present or not. enabledOnly filters on the interface state
    // alone.
    std::lock_guard<std::mutex> g(impl.lock);
    for (auto &n : impl.nodes)
        for (auto &i : n.second->interfaces) {
            if (cls && i.classGuid != *cls) continue;
            if (enabledOnly && !i.enabled) continue;
            InterfaceInfo info;
            info.symbolicLink = i.link;
            // The user path replaces the link's prefix with "\\?\".
            info.userPath = u"\\\\?\\" + std::u16string(LinkBody(i.link));
            info.classGuid = i.classGuid;
            info.reference = i.reference;
            info.instancePath = n.second->instancePath;
            info.enabled = i.enabled;
            out.push_back(std::move(info));
        }
}

std::vector<InterfaceInfo> PnpManager::Interfaces(const GUID &classGuid, bool enabledOnly)
{
    std::vector<InterfaceInfo> out;
    CollectInterfaces(*impl_, &classGuid, enabledOnly, out);
    return out;
}

std::vector<InterfaceInfo> PnpManager::AllInterfaces()
{
    std::vector<InterfaceInfo> out;
    CollectInterfaces(*impl_, nullptr, false, out);
    return out;
}

bool PnpManager::ResolveInterfacePath(std::u16string_view path, PDEVICE_OBJECT *pdo, std::u16string *remainder)
{
    if (!(StartsWithCI(path, u"\\??\\") || StartsWithCI(path, u"\\\\?\\") || StartsWithCI(path, u"\\\\.\\"))) return false;
    std::u16string_view body = LinkBody(path);
    std::lock_guard<std::mutex> g(impl_->lock);
    size_t bestLen = 0;
    for (auto &n : impl_->nodes) {
        if (!n.second->present || !n.second->pdo) continue;
        for (auto &i : n.second->interfaces) {
            if (!i.enabled) continue;
            // The link object is named without the reference string: an open of the link followed
            // by any name reaches the device with that name (the reference string, or another one
            // such as "\asio") as the file object's FileName.
            std::u16string_view lb = LinkBody(i.link);
            lb = lb.substr(0, lb.find(u'\\'));
            if (lb.size() <= bestLen || !StartsWithCI(body, lb)) continue;
            // The match must end at the path's end or at a backslash, so a path such as "...{g}x"
            // does not match.
            if (body.size() > lb.size() && body[lb.size()] != u'\\') continue;
            bestLen = lb.size();
            *pdo = n.second->pdo;
            *remainder = std::u16string(body.substr(lb.size()));
        }
    }
    return bestLen > 0;
}

// ---- notifications ----
PnpManager::NotificationId PnpManager::RegisterNotification(std::function<void(const DeviceNotification &)> callback)
{
    // Ids come from the counter shared with RegisterQueryRemove.
    std::lock_guard<std::mutex> g(impl_->lock);
    NotificationId id = impl_->nextListener++;
    impl_->listeners[id] = std::move(callback);
    return id;
}

void PnpManager::UnregisterNotification(NotificationId id)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->listeners.erase(id);
}

PnpManager::NotificationId PnpManager::RegisterQueryRemove(std::function<bool(const std::u16string &)> callback)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    NotificationId id = impl_->nextListener++;
    impl_->queryRemove[id] = std::move(callback);
    return id;
}

void PnpManager::UnregisterQueryRemove(NotificationId id)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->queryRemove.erase(id);
}

// ---- hooks for the I/O manager ----
void PnpFileClosed(void *cookie)
{
    // The cookie is the node that PnpBeginOpen returned. Null means the file was not on a PnP
    // device.
    if (!cookie) return;
    Machine *m = Machine::Current();
    PnpManager *pm = m ? m->FindService<PnpManager>() : nullptr;
    if (!pm) return;  // the machine is going down
    PnpManager &p = *pm;
    auto *node = static_cast<DeviceNode *>(cookie);
    bool remove;
    {
        std::lock_guard<std::mutex> g(p.impl().lock);
        // The close that takes the count to zero on a device with a pending removal finishes that
        // removal.
        remove = --node->openFiles == 0 && node->removePending;
    }
    // The last handle on a surprise-removed device: now the stack gets IRP_MN_REMOVE_DEVICE.
    if (remove) FinishRemoval(p.impl(), node);
}

NTSTATUS PnpBeginOpen(PDEVICE_OBJECT device, void **cookie)
{
    *cookie = nullptr;
    PnpManager &p = ThePnpManager();
    // The node is found through the bottom of the device's stack, so an open of a function device
    // still counts on its PDO. Devices without a node open with no cookie.
    DeviceNode *node = ExtOf(BottomOf(device))->node;
    if (!node) return STATUS_SUCCESS;
    std::lock_guard<std::mutex> g(p.impl().lock);
    // A surprise-removed device refuses new opens while its removal is pending, and an unstarted
    // one refuses them too.
    if (!node->present) return STATUS_DELETE_PENDING;
    if (!node->started) return STATUS_NO_SUCH_DEVICE;
    node->openFiles++;
    *cookie = node;
    return STATUS_SUCCESS;
}

}  // namespace standin

using namespace standin;

namespace {

DeviceNode *PdoNode(PDEVICE_OBJECT pdo) { return ThePnpManager().impl().NodeOf(pdo); }

NTSTATUS OpenKeyHandle(const std::u16string &path, bool create, PHANDLE handle, ACCESS_MASK access)
{
    // `create` makes missing keys. The reference from CreateKeyObject is released once the handle
    // has been inserted.
    KeyRef k;
    NTSTATUS st = create ? TheRegistry().CreateKey(path, false, &k) : TheRegistry().OpenKey(path, &k);
    if (!NT_SUCCESS(st)) return st;
    void *body = CreateKeyObject(k, access);
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    *handle = KernelHandles().Insert(body, access ? access : KEY_ALL_ACCESS);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnProperty(const void *data, ULONG size, ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    *ResultLength = size;
    if (BufferLength < size) return STATUS_BUFFER_TOO_SMALL;
    if (size) memcpy(PropertyBuffer, data, size);
    return STATUS_SUCCESS;
}

// The context of one requested power IRP. It carries what the requester's callback gets, plus the
// referenced top device to release.
struct PowerRequest {
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT top;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

NTSTATUS PowerRequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // Returns STATUS_MORE_PROCESSING_REQUIRED because the IRP is freed here, so completion must
    // not touch it again.
    auto *r = static_cast<PowerRequest *>(context);
    // The IRP and the reference go first: a requester woken by its callback may tear the stack down.
    IO_STATUS_BLOCK status = irp->IoStatus;
    IoFreeIrp(irp);
    ObfDereferenceObject(r->top);
    if (r->callback) r->callback(r->device, r->minor, r->state, r->context, &status);
    // Wait-wake IRPs were never counted, so only SET and QUERY lower the count.
    bool counted = r->minor != IRP_MN_WAIT_WAKE;
    delete r;
    if (counted) PowerRequestEnded();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

extern "C" {

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    // Refuses a non-PDO, a missing GUID or output, and a reference string containing a backslash.
    // A repeat registration of the same class and reference returns the existing link. A new one
    // is added disabled.
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    DeviceNode *node = PdoNode(PhysicalDeviceObject);
    if (!node || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string ref = ToU16(ReferenceString);
    if (ref.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string link;
    PnpManager::Impl &impl = ThePnpManager().impl();
    {
        std::lock_guard<std::mutex> g(impl.lock);
        for (auto &i : node->interfaces)
            if (i.classGuid == *InterfaceClassGuid && EqualsCI(i.reference, ref)) link = i.link;
        if (link.empty()) {
            link = InterfaceLink(node->instancePath, *InterfaceClassGuid, ref);
            node->interfaces.push_back(DeviceNode::Interface{*InterfaceClassGuid, ref, link, false});
        }
    }
    std::u16string key = std::u16string(LinkBody(link));
    size_t slash = key.find(u'\\');
    // The base is the link body without its reference. For example, "USB#DEV#1#{g}\x" gives
    // "USB#DEV#1#{g}".
    std::u16string base = slash == std::u16string::npos ? key : key.substr(0, slash);
    Registry &reg = TheRegistry();
    // Layout under DeviceClasses: {class}\##?#<base> holds DeviceInstance, and its
    // #<reference>\Device Parameters subkey is created. IoOpenDeviceInterfaceRegistryKey builds
    // the same path.
    std::u16string ifKey = kDeviceClassesPath + GuidToString(*InterfaceClassGuid) + u"\\##?#" + base + u"\\#" + ref;
    reg.SetString(kDeviceClassesPath + GuidToString(*InterfaceClassGuid) + u"\\##?#" + base, u"DeviceInstance",
                  node->instancePath);
    KeyRef k;
    reg.CreateKey(ifKey + u"\\Device Parameters", false, &k);
    return AllocateUnicodeString(link, SymbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    // The link is matched by its body, case-insensitively, so any of the three prefixes names it.
    std::u16string body(LinkBody(ToU16(SymbolicLinkName)));
    PnpManager::Impl &impl = ThePnpManager().impl();
    DeviceNotification n;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        DeviceNode::Interface *found = nullptr;
        DeviceNode *owner = nullptr;
        auto look = [&](DeviceNode *nd) {
            for (auto &i : nd->interfaces)
                if (EqualsCI(LinkBody(i.link), body)) {
                    found = &i;
                    owner = nd;
                }
        };
        // The drivers of an earlier incarnation, going now, change their own interface instance: the
        // one the device plugged back enabled stays as its drivers set it.
        if (impl.removingRetired) look(impl.removingRetired);
        for (auto &nd : impl.nodes)
            if (!found) look(nd.second.get());
        if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (Enable) {
            // Enabling needs a present owner and a disabled interface. Disabling an interface that
            // is already disabled reports not found.
            if (!owner->present) return STATUS_INVALID_DEVICE_STATE;
            if (found->enabled) return STATUS_OBJECT_NAME_EXISTS;
        } else if (!found->enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        found->enabled = Enable;
        n = DeviceNotification{Enable ? DeviceEvent::InterfaceArrival : DeviceEvent::InterfaceRemoval,
                               found->classGuid, found->link, owner->instancePath};
        // During START an enable is held rather than announced. A disable that finds its held
        // arrival cancels it silently. A disable with no held arrival falls through and is
        // announced.
        if (owner->starting) {
            // Announced when START completes; enabled and disabled again before then: never announced.
            auto &held = owner->arrivals;
            if (Enable) {
                held.push_back(n);
            } else {
                for (auto it = held.begin(); it != held.end(); ++it)
                    if (it->symbolicLink == n.symbolicLink) {
                        held.erase(it);
                        return STATUS_SUCCESS;
                    }
            }
            if (Enable) return STATUS_SUCCESS;
        }
    }
    impl.Notify(n);
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID *InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR *SymbolicLinkList)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceInterfaces");
    // Bit 0 of Flags includes disabled interfaces. A PDO argument that resolves to a node keeps
    // only that device's interfaces.
    std::vector<InterfaceInfo> all = ThePnpManager().Interfaces(*InterfaceClassGuid, !(Flags & 1));
    DeviceNodeInfo only;
    bool filter = PhysicalDeviceObject && ThePnpManager().DeviceOf(PhysicalDeviceObject, &only);
    std::u16string list;
    for (auto &i : all) {
        if (filter && !EqualsCI(i.instancePath, only.instancePath)) continue;
        list += i.symbolicLink;
        list += u'\0';
    }
    // The final null ends the list, so an empty result is a single null character.
    list += u'\0';
    // The caller owns the pool buffer.
    auto *p = (PWSTR)ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), 'lIpP');
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(p, list.data(), list.size() * sizeof(WCHAR));
    *SymbolicLinkList = p;
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey)
{
    std::u16string body(LinkBody(ToU16(SymbolicLinkName)));
    // The first interface whose link body matches is used. The key path mirrors
    // IoRegisterDeviceInterface's and is created if missing.
    for (auto &i : ThePnpManager().AllInterfaces()) {
        if (!EqualsCI(LinkBody(i.symbolicLink), body)) continue;
        std::u16string b = body;
        size_t slash = b.find(u'\\');
        std::u16string base = slash == std::u16string::npos ? b : b.substr(0, slash);
        std::u16string path = kDeviceClassesPath + GuidToString(i.classGuid) + u"\\##?#" + base + u"\\#" + i.reference +
                              u"\\Device Parameters";
        return OpenKeyHandle(path, true, DeviceInterfaceKey, DesiredAccess);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID *NotificationEntry)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterPlugPlayNotification");
    // Interface registrations need a class GUID, and target registrations need a file object on a
    // PnP device. Other categories are stored with no filter, and the deliveries in this file
    // never pick them.
    if (!CallbackRoutine || !NotificationEntry) return STATUS_INVALID_PARAMETER;
    PnpManager::Impl &impl = ThePnpManager().impl();
    auto k = std::make_unique<KernelNotification>();
    k->callback = CallbackRoutine;
    k->context = Context;
    k->category = EventCategory;
    if (EventCategory == EventCategoryDeviceInterfaceChange) {
        if (!EventCategoryData) return STATUS_INVALID_PARAMETER;
        k->classGuid = *static_cast<const GUID *>(EventCategoryData);
    } else if (EventCategory == EventCategoryTargetDeviceChange) {
        auto *f = static_cast<PFILE_OBJECT>(EventCategoryData);
        if (!f || !ObIsObject(f) || ObTypeOf(f) != *IoFileObjectType) return STATUS_INVALID_PARAMETER;
        k->node = ExtOf(BottomOf(f->DeviceObject))->node;
        if (!k->node) return STATUS_INVALID_PARAMETER;  // not a Plug and Play device
    }
    KernelNotification *raw = k.get();
    {
        std::lock_guard<std::mutex> g(impl.lock);
        impl.kernelListeners[raw] = std::move(k);
    }
    bool existing = EventCategory == EventCategoryDeviceInterfaceChange &&
                    (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES);
    // The interfaces there now are delivered first; it is armed in the delivery order, so a change queued
    // before the registration is not delivered twice (once queued, once as an existing interface).
    std::vector<InterfaceInfo> now;
    // Existing interfaces are snapshotted now, before arming.
    if (existing) now = ThePnpManager().Interfaces(raw->classGuid, true);
    // The arming closure runs after everything already queued. Changes queued earlier therefore
    // skip this registration, and the snapshot covers them instead.
    impl.Post([&impl, raw, now]() {
        {
            std::lock_guard<std::mutex> g(impl.lock);
            raw->armed = true;
        }
        for (auto &i : now)
            impl.DeliverInterface(raw, DeviceNotification{DeviceEvent::InterfaceArrival, i.classGuid, i.symbolicLink, i.instancePath});
    });
    *NotificationEntry = raw;
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
    // An unknown entry is refused. A known one is deactivated at once, and its erase is queued
    // behind any deliveries already posted.
    PnpManager::Impl &impl = ThePnpManager().impl();
    std::unique_ptr<KernelNotification> gone;
    {
        std::lock_guard<std::mutex> g(impl.lock);
        auto it = impl.kernelListeners.find(static_cast<KernelNotification *>(NotificationEntry));
        if (it == impl.kernelListeners.end()) return STATUS_INVALID_PARAMETER;
        it->second->active = false;
    }
    // Deliveries already queued for it check the flag; the entry stays until the queue drained past it.
    impl.Post([&impl, NotificationEntry]() {
        std::lock_guard<std::mutex> g(impl.lock);
        impl.kernelListeners.erase(static_cast<KernelNotification *>(NotificationEntry));
    });
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    return IoUnregisterPlugPlayNotificationEx(NotificationEntry);
}

// Relation and state invalidations are accepted and ignored.
VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT, DEVICE_RELATION_TYPE) {}
VOID IoInvalidateDeviceState(PDEVICE_OBJECT) {}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    // The current hardware profile flag is ignored. The device key is the Enum key's Device
    // Parameters. The driver key exists only after installation. Both are created if missing.
    DeviceNode *node = PdoNode(DeviceObject);
    if (!node || !DeviceRegKey) return STATUS_INVALID_PARAMETER;
    ULONG which = DevInstKeyType & ~PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    if (which == PLUGPLAY_REGKEY_DEVICE)
        return OpenKeyHandle(kEnumPath + node->instancePath + u"\\Device Parameters", true, DeviceRegKey, DesiredAccess);
    if (which == PLUGPLAY_REGKEY_DRIVER) {
        if (node->driverKey.empty()) return STATUS_INVALID_DEVICE_REQUEST;
        return OpenKeyHandle(kClassPath + node->driverKey, true, DeviceRegKey, DesiredAccess);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    // Reads from a snapshot of the node. Class GUID, class name, driver key, friendly name and
    // manufacturer report not found when unset.
    DeviceNode *node = PdoNode(DeviceObject);
    if (!node || !ResultLength) return STATUS_INVALID_DEVICE_REQUEST;
    if (BufferLength && !PropertyBuffer) return STATUS_INVALID_PARAMETER;
    DeviceNodeInfo info = InfoOf(*node);
    auto str = [&](const std::u16string &s) {
        auto b = SzBytes(s);
        return ReturnProperty(b.data(), (ULONG)b.size(), BufferLength, PropertyBuffer, ResultLength);
    };
    auto multi = [&](const std::vector<std::u16string> &v) {
        auto b = MultiSzBytes(v);
        return ReturnProperty(b.data(), (ULONG)b.size(), BufferLength, PropertyBuffer, ResultLength);
    };
    auto ulong = [&](ULONG v) { return ReturnProperty(&v, sizeof v, BufferLength, PropertyBuffer, ResultLength); };
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription: return str(info.description);
    case DevicePropertyHardwareID: return multi(info.hardwareIds);
    case DevicePropertyCompatibleIDs: return multi(info.compatibleIds);
    case DevicePropertyClassGuid:
        if (node->service.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return str(GuidToString(info.classGuid));
    case DevicePropertyClassName:
        if (node->className.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return str(node->className);
    case DevicePropertyDriverKeyName:
        if (info.driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return str(info.driverKey);
    case DevicePropertyFriendlyName:
        if (info.friendlyName.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        return str(info.friendlyName);
    case DevicePropertyManufacturer: {
        std::u16string mfg;
        if (!TheRegistry().GetString(kEnumPath + node->instancePath, u"Mfg", &mfg)) return STATUS_OBJECT_NAME_NOT_FOUND;
        return str(mfg);
    }
    case DevicePropertyLocationInformation: return str(info.location);
    case DevicePropertyPhysicalDeviceObjectName: return str(ExtOf(DeviceObject)->name);
    case DevicePropertyEnumeratorName: {
        // The enumerator is the device id up to its first backslash. For example, "USB\DEV" gives
        // "USB", and an id with no backslash is returned whole.
        std::u16string e = node->desc.deviceId.substr(0, node->desc.deviceId.find(u'\\'));
        return str(e);
    }
    case DevicePropertyAddress: return ulong(node->desc.address);
    case DevicePropertyBusNumber: return ulong(0);
    // The install-state and removal-policy values depend only on whether a service was chosen and
    // on the removable flag of the descriptor.
    case DevicePropertyInstallState: return ulong(node->service.empty() ? 3 : 0);
    case DevicePropertyRemovalPolicy: return ulong(node->desc.removable ? 3 : 1);
    default: return STATUS_INVALID_PARAMETER_2;
    }
}

NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY *PropertyKey, LCID, ULONG, ULONG Size,
                                 PVOID Data, PULONG RequiredSize, PDEVPROPTYPE Type)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDevicePropertyData");
    DeviceNode *node = PdoNode(Pdo);
    if (!node) return STATUS_INVALID_PARAMETER_1;
    if (!PropertyKey || !RequiredSize || !Type) return STATUS_INVALID_PARAMETER;
    if (Size && !Data) return STATUS_INVALID_PARAMETER;
    DEVPROPTYPE t;
    std::vector<uint8_t> bytes;
    NTSTATUS st = ThePnpManager().GetPropertyData(node->instancePath, *PropertyKey, &t, &bytes);
    // On failure the outputs are set to zero size and an empty type.
    if (!NT_SUCCESS(st)) {
        *RequiredSize = 0;
        *Type = DEVPROP_TYPE_EMPTY;
        return st;
    }
    *Type = t;
    *RequiredSize = (ULONG)bytes.size();
    // RequiredSize and Type are set before the size check, so a short buffer still reports what is
    // needed.
    if (Size < bytes.size()) return STATUS_BUFFER_TOO_SMALL;
    if (!bytes.empty()) memcpy(Data, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY *PropertyKey, LCID, ULONG Flags,
                                 DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDevicePropertyData");
    DeviceNode *node = PdoNode(Pdo);
    if (!node) return STATUS_INVALID_PARAMETER_1;
    if (!PropertyKey) return STATUS_INVALID_PARAMETER;
    PnpManager &p = ThePnpManager();
    // The fmtid text is converted to UTF-8 below, to match the GuidKey form the volatile map uses.
    auto key = std::make_pair(GuidToString(PropertyKey->fmtid), PropertyKey->pid);
    // An empty type, or null data with zero size, deletes the key from both stores and succeeds
    // even if it did not exist.
    if (Type == DEVPROP_TYPE_EMPTY || (!Data && Size == 0)) {
        // Deletes the property.
        {
            std::lock_guard<std::mutex> g(p.impl().lock);
            node->volatileProps.erase({ToUtf8(key.first), key.second});
        }
        KeyRef k;
        if (NT_SUCCESS(TheRegistry().OpenKey(kEnumPath + node->instancePath + u"\\Properties", &k))) {
            char16_t b[16];
            swprintf_s(b, 16, u"%u", key.second);
            TheRegistry().DeleteValue(k, key.first + u"\\" + b);
        }
        return STATUS_SUCCESS;
    }
    if (Size && !Data) return STATUS_INVALID_PARAMETER;
    ULONG base = Type & DEVPROP_MASK_TYPE;
    ULONG mod = Type & DEVPROP_MASK_TYPEMOD;
    // The unit size of each fixed-size base type, indexed by base type.
    static const ULONG fixed[] = {0, 0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 16, 16, 8, 8, 8, 1};
    if (base <= DEVPROP_TYPE_BOOLEAN && base >= DEVPROP_TYPE_SBYTE) {
        ULONG unit = fixed[base];
        // For an array, Size must be a multiple of the unit. With no modifier it must equal the
        // unit. Other modifiers are not checked.
        if (mod == DEVPROP_TYPEMOD_ARRAY ? (Size % unit) != 0 : (mod == 0 && Size != unit)) return STATUS_INVALID_PARAMETER;
    } else if (base == DEVPROP_TYPE_STRING || base == DEVPROP_TYPE_SECURITY_DESCRIPTOR_STRING ||
               base == DEVPROP_TYPE_STRING_INDIRECT) {
        // Strings (and string lists) are terminated, in whole characters.
        const char16_t *s = static_cast<const char16_t *>(Data);
        ULONG chars = Size / sizeof(WCHAR);
        // Strings must be whole characters ending in a null, and lists must end in two nulls. For
        // example, "a\0\0" (6 bytes) is a valid list.
        if (Size % sizeof(WCHAR) || chars == 0 || s[chars - 1] != 0) return STATUS_INVALID_PARAMETER;
        if (mod == DEVPROP_TYPEMOD_LIST && (chars < 2 || s[chars - 2] != 0)) return STATUS_INVALID_PARAMETER;
    }
    // Persistent values go to the registry, and the rest to the node's volatile map, which
    // FinishRemoval clears.
    if (Flags & PLUGPLAY_PROPERTY_PERSISTENT) return p.SetPropertyData(node->instancePath, *PropertyKey, Type, Data, Size);
    std::lock_guard<std::mutex> g(p.impl().lock);
    node->volatileProps[{ToUtf8(key.first), key.second}] = {Type, std::vector<uint8_t>((uint8_t *)Data, (uint8_t *)Data + Size)};
    return STATUS_SUCCESS;
}

// ---- power ----
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    // Stores the new device or system state in the extension and returns the one it replaced.
    POWER_STATE old;
    _DEVOBJ_EXTENSION *x = ExtOf(DeviceObject);
    if (Type == DevicePowerState) {
        old.DeviceState = x->devicePower;
        x->devicePower = State.DeviceState;
    } else {
        old.SystemState = x->systemPower;
        x->systemPower = State.SystemState;
    }
    return old;
}

// A no-op, so callers may keep the usual call order.
VOID PoStartNextPowerIrp(PIRP) {}

// A stack whose drivers page their power code gets its power IRPs at PASSIVE_LEVEL: from a raised IRQL
// the power manager passes them on from a worker thread.
static bool PowerPageable(PDEVICE_OBJECT device) { return (device->Flags & DO_POWER_PAGABLE) != 0; }

static void CallAtPassive(PDEVICE_OBJECT device, PIRP irp)
{
    // The call block lives on the heap until the worker has called the driver.
    struct Call {
        WORK_QUEUE_ITEM item;
        PDEVICE_OBJECT device;
        PIRP irp;
    };
    auto *c = new Call{{}, device, irp};
    ExInitializeWorkItem(&c->item, [](PVOID p) {
        auto *c = static_cast<Call *>(p);
        IofCallDriver(c->device, c->irp);
        delete c;
    }, c);
    ExQueueWorkItem(&c->item, CriticalWorkQueue);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // A power IRP for a power-pageable device at raised IRQL is deferred to a worker thread, and
    // the caller gets STATUS_PENDING.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && PowerPageable(DeviceObject) &&
        IoGetNextIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER) {
        // Pending for the caller from here: the mark goes on the location the callee gets.
        IoGetNextIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
        CallAtPassive(DeviceObject, Irp);
        return STATUS_PENDING;
    }
    return IofCallDriver(DeviceObject, Irp);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    // Only SET, QUERY and wait-wake are accepted. The IRP gets one extra stack location for the
    // requester. It starts with STATUS_NOT_SUPPORTED and always reports STATUS_PENDING to the
    // caller, whose callback runs from PowerRequestComplete.
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp((CCHAR)(top->StackSize + 1), FALSE);
    if (!irp) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto *r = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    // After skipping into the requester's location, the next location is the top driver's, which
    // the fields below fill in.
    IoSetNextIrpStackLocation(irp);  // the requester's own location
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        s->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        s->Parameters.Power.Type = DevicePowerState;
        s->Parameters.Power.State = PowerState;
    }
    IoSetCompletionRoutine(irp, PowerRequestComplete, r, TRUE, TRUE, TRUE);
    // The count goes up before the IRP is sent, so a fast completion cannot take it below zero.
    if (MinorFunction != IRP_MN_WAIT_WAKE) PowerRequestStarted();
    if (Irp) *Irp = irp;
    // At raised IRQL the IRP is deferred when either the target or its top device pages its power
    // code.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && (PowerPageable(top) || PowerPageable(DeviceObject)))
        CallAtPassive(top, irp);
    else
        IoCallDriver(top, irp);
    return STATUS_PENDING;
}

}  // extern "C"
