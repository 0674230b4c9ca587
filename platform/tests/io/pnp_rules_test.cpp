// The PnP and power manager's order as on Windows: drivers see removal with their interfaces still
// enabled, interface arrival follows a completed START (and the device opens from then on), the
// queries around START and a rebalance reach the whole stack, a removed driver leaves its stack,
// and power IRPs for a pageable stack arrive at PASSIVE_LEVEL.
#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

// A function driver with one flaw, chosen per test.
enum class Flaw { None, KeepsDeviceAtRemove, DetachesWithoutDelete, SwallowsUnknownMinors, RefusesStop };
// Read by ProbePnp on every IRP; SetUp resets it, and tests set it before the IRPs it should
// affect.
Flaw g_flaw = Flaw::None;
// Entries read "pnp N" or "power at IRQL N", appended in arrival order under g_seenLock.
std::vector<std::string> g_seen;  // minors and power IRQLs the probe saw
std::mutex g_seenLock;
PDEVICE_OBJECT g_probeDevice = nullptr;

void Saw(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_seenLock);
    g_seen.push_back(s);
}

// The device the probe attached to; every IRP it passes down goes here.
struct ProbeExt {
    PDEVICE_OBJECT lower;
};

// Records each minor, then either claims it with success and passes it down, or, depending on
// g_flaw, completes it itself.
NTSTATUS ProbePnp(PDEVICE_OBJECT dev, PIRP irp)
{
    auto *x = static_cast<ProbeExt *>(dev->DeviceExtension);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Saw("pnp " + std::to_string(s->MinorFunction));
    switch (s->MinorFunction) {
    // Setting STATUS_SUCCESS before passing down tells the lower drivers this driver accepts the
    // change.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        // Completing without passing down makes the rebalance fail; the manager is then expected
        // to send CANCEL_STOP.
        if (g_flaw == Flaw::RefusesStop) {
            irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Passed down first, then detached and deleted; KeepsDeviceAtRemove does neither and
    // DetachesWithoutDelete only detaches, which the manager reports as fatal.
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(x->lower, irp);
        if (g_flaw != Flaw::KeepsDeviceAtRemove) IoDetachDevice(x->lower);
        if (g_flaw == Flaw::None || g_flaw == Flaw::SwallowsUnknownMinors || g_flaw == Flaw::RefusesStop) {
            // Cleared before the delete so g_probeDevice never points at a deleted device.
            g_probeDevice = nullptr;
            IoDeleteDevice(dev);
        }
        return st;
    }
    // Passed down untouched, even under SwallowsUnknownMinors.
    case IRP_MN_QUERY_CAPABILITIES:
        break;
    default:
        // Completes with whatever status the IRP arrived with and never passes it down; for
        // FILTER_RESOURCE_REQUIREMENTS that is 0xC00000BB, as the expected death message shows.
        if (g_flaw == Flaw::SwallowsUnknownMinors) {
            NTSTATUS st = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return st;
        }
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
}

NTSTATUS ProbePower(PDEVICE_OBJECT dev, PIRP irp)
{
    // Records the IRQL at which the IRP arrived, PASSIVE_LEVEL being 0.
    Saw("power at IRQL " + std::to_string(KeGetCurrentIrql()));
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<ProbeExt *>(dev->DeviceExtension)->lower, irp);
}

NTSTATUS ProbeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, sizeof(ProbeExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    static_cast<ProbeExt *>(dev->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(dev, pdo);
    // DO_POWER_PAGABLE asks for power IRPs at PASSIVE_LEVEL, which
    // PowerIrpsReachAPageableStackAtPassiveLevel checks; clearing DO_DEVICE_INITIALIZING lets the
    // device take IRPs.
    dev->Flags |= DO_POWER_PAGABLE;
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    g_probeDevice = dev;
    return STATUS_SUCCESS;
}

NTSTATUS ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = ProbePnp;
    driver->MajorFunction[IRP_MJ_POWER] = ProbePower;
    driver->DriverExtension->AddDevice = ProbeAddDevice;
    // An unload routine is set, with nothing to release, since every device is deleted at REMOVE.
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

class PnpRulesTest : public IoTest {
protected:
    // Resets every probe global and registers the probe as "pnpprobe", the name later passed to
    // InstallDriverNode.
    void SetUp() override
    {
        IoTest::SetUp();
        g_flaw = Flaw::None;
        g_seen.clear();
        g_probeDevice = nullptr;
        RegisterBuiltinDriver(u"pnpprobe", ProbeEntry);
    }
    // Returns a copy taken under the lock, so assertions read a stable list.
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> g(g_seenLock);
        return g_seen;
    }
    // Builds the same string ProbePnp records, so expectations compare equal.
    static std::string Minor(UCHAR m) { return "pnp " + std::to_string(m); }
};

TEST_F(PnpRulesTest, DriversSeeRemovalWithTheirInterfacesStillEnabled)
{
    InstallDriverNode();
    for (bool surprise : {true, false}) {
        Reset();
        PDEVICE_OBJECT pdo = Plug();
        if (surprise)
            Pnp().Unplug(pdo);
        else
            EXPECT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);
        // The test driver disables its interface itself, in SURPRISE_REMOVAL or in REMOVE.
        EXPECT_TRUE(HasEvent("interface disabled by driver")) << (surprise ? "surprise" : "orderly");
        EXPECT_TRUE(Pnp().Interfaces(GUID_IOTEST_INTERFACE).empty());
        // An orderly Remove leaves the device plugged, so it is unplugged here; the surprise pass
        // already did that.
        if (!surprise) Pnp().Unplug(pdo);
    }
}

TEST_F(PnpRulesTest, InterfaceArrivalIsAnnouncedAfterStartCompletes)
{
    InstallDriverNode();
    TheState().pauseInStart = true;
    std::atomic<int> arrivals{0}, beforeStartEnded{0}, notOpenable{0};
    auto id = Pnp().RegisterNotification([&](const DeviceNotification &n) {
        if (n.event != DeviceEvent::InterfaceArrival) return;
        arrivals++;
        // An arrival counts against the rule if the "start 0" event is not yet logged or the
        // device does not yet report itself started; both counts must stay 0.
        if (!HasEvent("start 0")) beforeStartEnded++;
        // The listener may open the interface at once: the device counts as started.
        DeviceNodeInfo info;
        if (!Pnp().FindDevice(n.instancePath, &info) || !info.started) notOpenable++;
    });
    PDEVICE_OBJECT pdo = Plug();
    // Waits for delivery so the counters are final before they are checked.
    Pnp().WaitForNotifications();
    EXPECT_EQ(arrivals.load(), 1);
    EXPECT_EQ(beforeStartEnded.load(), 0);
    EXPECT_EQ(notOpenable.load(), 0);
    Pnp().UnregisterNotification(id);
    Pnp().Unplug(pdo);
}

TEST_F(PnpRulesTest, TheQueriesAroundStartReachTheWholeStack)
{
    InstallDriverNode(u"pnpprobe");
    PDEVICE_OBJECT pdo = Plug();
    auto seen = Seen();
    // Index of the first "pnp m" entry, or seen.size() if never seen; e.g. a missing START gives
    // size, and nothing can follow it, so the second check fails.
    auto at = [&](UCHAR m) { return std::find(seen.begin(), seen.end(), Minor(m)) - seen.begin(); };
    EXPECT_LT(at(IRP_MN_FILTER_RESOURCE_REQUIREMENTS), at(IRP_MN_START_DEVICE));
    EXPECT_LT(at(IRP_MN_START_DEVICE), at(IRP_MN_QUERY_PNP_DEVICE_STATE));
    EXPECT_LT(at(IRP_MN_QUERY_PNP_DEVICE_STATE), at(IRP_MN_QUERY_DEVICE_RELATIONS));
    EXPECT_LT(at(IRP_MN_QUERY_DEVICE_RELATIONS), (ptrdiff_t)seen.size());
    Pnp().Unplug(pdo);
}

TEST_F(PnpRulesTest, RebalanceStopsAndStartsTheStackUnlessADriverRefuses)
{
    InstallDriverNode(u"pnpprobe");
    struct Case {
        Flaw flaw;
        NTSTATUS status;
        std::vector<UCHAR> after;  // minors the probe sees from QUERY_STOP on
    } cases[] = {
        {Flaw::None, STATUS_SUCCESS, {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_START_DEVICE}},
        {Flaw::RefusesStop, STATUS_UNSUCCESSFUL, {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}},
    };
    for (auto &c : cases) {
        PDEVICE_OBJECT pdo = Plug();
        // The flaw is set only after Plug, so START during plugging is unaffected, and clearing
        // g_seen makes the list begin at QUERY_STOP.
        g_flaw = c.flaw;
        g_seen.clear();
        EXPECT_EQ(Pnp().Rebalance(pdo), c.status);
        auto seen = Seen();
        // Only the expected prefix is compared; later entries may be anything.
        for (size_t i = 0; i < c.after.size(); ++i) {
            ASSERT_LT(i, seen.size());
            EXPECT_EQ(seen[i], Minor(c.after[i]));
        }
        DeviceNodeInfo info;
        Pnp().DeviceOf(pdo, &info);
        // The device ends started either way: restarted after a stop, or never stopped after the
        // refusal.
        EXPECT_TRUE(info.started);
        Pnp().Unplug(pdo);
    }
}

TEST_F(PnpRulesTest, DriversThatMishandleTheStackAreCaught)
{
    InstallDriverNode(u"pnpprobe");
    struct Case {
        Flaw flaw;
        const char *message;
    } cases[] = {
        {Flaw::SwallowsUnknownMinors, "completed IRP_MN_FILTER_RESOURCE_REQUIREMENTS with 0xC00000BB without passing it down"},
        {Flaw::KeepsDeviceAtRemove, "kept its device .* after IRP_MN_REMOVE_DEVICE"},
        {Flaw::DetachesWithoutDelete, "detached but did not delete its device"},
    };
    for (auto &c : cases) {
        // Each case runs in its own child process; SwallowsUnknownMinors already dies during Plug,
        // when FILTER_RESOURCE_REQUIREMENTS arrives.
        EXPECT_DEATH({
            g_flaw = c.flaw;
            PDEVICE_OBJECT pdo = Plug();
            Pnp().Unplug(pdo);
        }, c.message);
    }
}

TEST_F(PnpRulesTest, PowerIrpsReachAPageableStackAtPassiveLevel)
{
    InstallDriverNode(u"pnpprobe");
    PDEVICE_OBJECT pdo = Plug();
    ASSERT_NE(g_probeDevice, nullptr);
    // Static so the capture-less lambda below, passed as a function pointer, can reach it.
    static KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    g_seen.clear();
    KIRQL old;
    // The request is made at DISPATCH_LEVEL; it only queues the IRP and returns STATUS_PENDING.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    POWER_STATE ps;
    ps.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, ps,
                                [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {
                                    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
                                },
                                nullptr, nullptr),
              STATUS_PENDING);
    // Waiting with no timeout requires IRQL below DISPATCH_LEVEL, so the old IRQL is restored
    // first.
    KeLowerIrql(old);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Exactly one power IRP reached the probe, at PASSIVE_LEVEL even though it was requested at
    // DISPATCH_LEVEL; the clear at the start of the test excluded entries from plugging.
    EXPECT_EQ(Seen(), (std::vector<std::string>{"power at IRQL 0"}));
    Pnp().Unplug(pdo);
}

}  // namespace
}  // namespace iotest
