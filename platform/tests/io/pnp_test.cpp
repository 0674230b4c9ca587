// Plug and Play: the start and removal sequences, driver choice, device keys and properties (persistent
// across unplug and replug), interfaces and their notifications, power, and driver modules.
#include <dlfcn.h>

#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

using Events = std::vector<std::string>;

// kMode, kSession and kTestProperty share one GUID and differ only in their property id (2, 3 and
// 4), so each is a separate key to the property store.
DEFINE_DEVPROPKEY(kMode, 0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 2);
DEFINE_DEVPROPKEY(kSession, 0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 3);
DEFINE_DEVPROPKEY(kTestProperty, 0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 4);

// Adds a record of the PnP manager's device notifications to IoTest: Listen starts collecting them
// and Notes hands back the events gathered so far.
class PnpTest : public IoTest {
protected:
    // Appended from the notification callback and read by the test thread, so every access holds
    // notesLock_.
    std::vector<DeviceNotification> notes_;
    std::mutex notesLock_;
    // Must be called before the Plug whose notifications a test wants to see; the registration is
    // kept for the rest of the test.
    void Listen()
    {
        Pnp().RegisterNotification([this](const DeviceNotification &n) {
            std::lock_guard<std::mutex> g(notesLock_);
            notes_.push_back(n);
        });
    }
    // Waits for the notification queue to drain first, so that every notification queued by
    // earlier calls is in notes_; it then clears them, so the next call returns only later events,
    // in delivery order.
    std::vector<DeviceEvent> Notes()
    {
        Pnp().WaitForNotifications();
        std::lock_guard<std::mutex> g(notesLock_);
        std::vector<DeviceEvent> v;
        for (auto &n : notes_) v.push_back(n.event);
        notes_.clear();
        return v;
    }
};

TEST_F(PnpTest, PlugStartsTheStackBottomFirstAndUnplugTearsItDown)
{
    InstallDriverNode();
    Listen();
    PDEVICE_OBJECT pdo = Plug();
    // The driver is loaded and its AddDevice runs before anything starts, and the bus's start of
    // the PDO comes before the driver's own start: the stack starts bottom first.
    EXPECT_EQ(TheState().Events(), (Events{"driver entry", "add device", "bus start", "start 0"}));
    DeviceNodeInfo info;
    ASSERT_TRUE(Pnp().DeviceOf(pdo, &info));
    EXPECT_EQ(info.instancePath, u"USB\\VID_1234&PID_5678\\SN0001");
    EXPECT_TRUE(info.started);
    EXPECT_EQ(info.service, u"iotest");
    EXPECT_EQ(info.driverKey, u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");
    // The interface arrival is reported ahead of the device arrival.
    EXPECT_EQ(Notes(), (std::vector<DeviceEvent>{DeviceEvent::InterfaceArrival, DeviceEvent::DeviceArrival}));

    // Clears the recorded events so that the removal sequence is compared on its own.
    Reset();
    Pnp().Unplug(pdo);
    // The driver hears of it with its interface still enabled, and disables it itself.
    EXPECT_EQ(TheState().Events(), (Events{"surprise removal", "interface disabled by driver", "bus surprise removal",
                                           "remove", "bus remove", "unload"}));
    EXPECT_EQ(Notes(), (std::vector<DeviceEvent>{DeviceEvent::InterfaceRemoval, DeviceEvent::SurpriseRemoval,
                                                 DeviceEvent::DeviceRemoval}));
    // The lower-case path still finds the node, so lookup ignores case; the node outlives the
    // unplug and is only marked not present.
    ASSERT_TRUE(Pnp().FindDevice(u"usb\\vid_1234&pid_5678\\sn0001", &info));
    EXPECT_FALSE(info.present);
    // Once the last device of the driver is gone, its driver object no longer exists.
    EXPECT_EQ(IoFindDriver(u"iotest"), nullptr);
}

TEST_F(PnpTest, DevicesPluggedAtOnceShareOneLoadOfTheirDriver)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdos[2] = {};
    PKTHREAD t[2];
    for (int i = 0; i < 2; ++i)
        t[i] = StartThread("plug", [this, i, &pdos]() { pdos[i] = Plug(i ? u"SN0002" : u"SN0001"); });
    for (auto *x : t) JoinThread(x);
    auto ev = TheState().Events();
    // One "driver entry" for two devices shows the second plug reused the driver the first loaded;
    // each device still got its own start.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "driver entry"), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "start 0"), 2);
    for (auto *pdo : pdos) Pnp().Unplug(pdo);
    EXPECT_TRUE(HasEvent("unload"));
}

// {0b1a2c3d-4e5f-4061-8273-8495a6b7c8d9}
DEFINE_GUID(GUID_TEST_BUS_INTERFACE, 0x0b1a2c3d, 0x4e5f, 0x4061, 0x82, 0x73, 0x84, 0x95, 0xa6, 0xb7, 0xc8, 0xd9);

// The INTERFACE header must come first: the bus compares the caller's Size with this whole struct
// and writes through the header pointer as if it were this struct.
struct TestBusInterface {
    INTERFACE header;
    ULONG (*Answer)(PVOID context);
};

class InterfaceBus : public TestBus {
public:
    // Answers only GUID_TEST_BUS_INTERFACE; any other GUID returns STATUS_NOT_SUPPORTED, and a
    // buffer smaller than TestBusInterface returns STATUS_INVALID_PARAMETER before anything is
    // written. On success the context is this bus and the reference and dereference routines do
    // nothing, so the caller has nothing to release.
    NTSTATUS QueryInterface(PDEVICE_OBJECT, PIO_STACK_LOCATION s) override
    {
        auto &q = s->Parameters.QueryInterface;
        if (*q.InterfaceType != GUID_TEST_BUS_INTERFACE) return STATUS_NOT_SUPPORTED;
        if (q.Size < sizeof(TestBusInterface)) return STATUS_INVALID_PARAMETER;
        auto *i = reinterpret_cast<TestBusInterface *>(q.Interface);
        i->header.Size = sizeof(TestBusInterface);
        i->header.Version = 1;
        i->header.Context = this;
        i->header.InterfaceReference = [](PVOID) {};
        i->header.InterfaceDereference = [](PVOID) {};
        i->Answer = [](PVOID) -> ULONG { return 42; };
        return STATUS_SUCCESS;
    }
    // Only SurpriseRemovalOK is set here; the other capabilities the test checks are not touched
    // by this override.
    void QueryCapabilities(PDEVICE_OBJECT, PDEVICE_CAPABILITIES c) override { c->SurpriseRemovalOK = TRUE; }
};

// A PnP IRP from a driver to the top of a device's stack, as drivers send QUERY_INTERFACE and friends.
NTSTATUS SendPnpFromDriver(PDEVICE_OBJECT pdo, UCHAR minor, std::function<void(PIO_STACK_LOCATION)> setup,
                           ULONG_PTR *info = nullptr)
{
    // Takes a reference on the top of the stack so it cannot go away while the IRP is out; it is
    // dropped only after the wait.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
    // A PnP IRP starts with STATUS_NOT_SUPPORTED, so a stack in which no driver handles the minor
    // code hands back exactly that.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The next stack location is the one the top driver reads as its current one.
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MinorFunction = minor;
    setup(s);
    // A request that fails at once leaves the status block alone: its status is IoCallDriver's.
    NTSTATUS st = IoCallDriver(top, irp);
    // Only a pending request needs the wait; a request completed during IoCallDriver has already
    // set the event and filled iosb.
    if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    // A synchronous error returns IoCallDriver's status with info left untouched. For example, the
    // unknown interface returns STATUS_NOT_SUPPORTED straight from here. A pending or successful
    // request returns the status block's status and copies its Information.
    if (st != STATUS_PENDING && NT_ERROR(st)) return st;
    if (info) *info = iosb.Information;
    return iosb.Status;
}

TEST_F(PnpTest, TheBusAnswersQueriesThatReachThePdo)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = nullptr;
    // Plugs the device over InterfaceBus rather than the default bus, so the PDO at the bottom
    // answers QUERY_INTERFACE and QUERY_CAPABILITIES.
    ASSERT_EQ(Pnp().Plug(Description(), std::make_shared<InterfaceBus>(), &pdo), STATUS_SUCCESS);

    TestBusInterface bi{};
    EXPECT_EQ(SendPnpFromDriver(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &GUID_TEST_BUS_INTERFACE;
        s->Parameters.QueryInterface.Size = sizeof bi;
        s->Parameters.QueryInterface.Version = 1;
        s->Parameters.QueryInterface.Interface = &bi.header;
    }), STATUS_SUCCESS);
    ASSERT_NE(bi.Answer, nullptr);
    // Answer is the bus's code, reached through the table the query filled in, and is called with
    // the context that came back with it.
    EXPECT_EQ(bi.Answer(bi.header.Context), 42u);
    // An interface the bus does not know keeps the status the IRP came with.
    EXPECT_EQ(SendPnpFromDriver(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &GUID_NULL;
        s->Parameters.QueryInterface.Size = sizeof bi;
        s->Parameters.QueryInterface.Interface = &bi.header;
    }), STATUS_NOT_SUPPORTED);

    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    EXPECT_EQ(SendPnpFromDriver(pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    }), STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    EXPECT_EQ(caps.Address, 1u);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    ULONG_PTR info = 0;
    // The hardware ids come back as a pool-allocated multi-string whose address is in Information;
    // the caller frees it with ExFreePool.
    EXPECT_EQ(SendPnpFromDriver(pdo, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryId.IdType = BusQueryHardwareIDs;
    }, &info), STATUS_SUCCESS);
    auto *ids = reinterpret_cast<PWSTR>(info);
    EXPECT_EQ(std::u16string(ids), u"USB\\VID_1234&PID_5678&REV_0100");
    // The second id begins just past the first one's terminator.
    EXPECT_EQ(std::u16string(ids + wcslen(ids) + 1), kDeviceId);
    ExFreePool(ids);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, TheInterfaceLinkHasTheWindowsForm)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    EXPECT_EQ(LastLink(), u"\\??\\USB#VID_1234&PID_5678#SN0001#{5f3b1c9e-2a41-4d6b-9c07-8e1d2f3a4b5c}\\wave");
    auto ifs = Pnp().Interfaces(GUID_IOTEST_INTERFACE);
    ASSERT_EQ(ifs.size(), 1u);
    EXPECT_EQ(ifs[0].userPath, u"\\\\?\\USB#VID_1234&PID_5678#SN0001#{5f3b1c9e-2a41-4d6b-9c07-8e1d2f3a4b5c}\\wave");
    EXPECT_EQ(ifs[0].instancePath, u"USB\\VID_1234&PID_5678\\SN0001");
    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_IOTEST_INTERFACE, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(list), LastLink());
    // The list is a multi-string: after the single link comes an empty string, so the character
    // after the first terminator is another 0.
    EXPECT_EQ(list[wcslen(list) + 1], 0);  // the list ends with an empty string
    ExFreePool(list);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, TheBestDriverNodeWinsAndADeviceWithoutOneWaitsForIt)
{
    // Only a compatible id matches another service that does not exist: the hardware id match wins
    // once it is installed.
    Pnp().AddDriverNode({u"USB\\Class_FF", u"nosuchservice", GUID_TEST_CLASS_MEDIA, u"MEDIA", u"", 0});
    // Only the compatible-id node exists, so the device is matched to it, and its start fails
    // because that service cannot be loaded.
    PDEVICE_OBJECT pdo = Plug();
    DeviceNodeInfo info;
    Pnp().DeviceOf(pdo, &info);
    EXPECT_FALSE(info.started);
    EXPECT_EQ(info.problem, STATUS_OBJECT_NAME_NOT_FOUND);  // the service has no ImagePath
    InstallDriverNode();
    // Restart chooses a driver again, and the hardware-id node that InstallDriverNode just added
    // now wins.
    EXPECT_EQ(Pnp().Restart(pdo), STATUS_SUCCESS);
    Pnp().DeviceOf(pdo, &info);
    EXPECT_TRUE(info.started);
    EXPECT_EQ(info.service, u"iotest");
    Pnp().Unplug(pdo);

    Pnp().RemoveDriverNodes(u"iotest");
    Pnp().RemoveDriverNodes(u"nosuchservice");
    // With both nodes gone, a new instance (SN0002) matches nothing and is left with
    // STATUS_NO_MATCH as its problem.
    pdo = Plug(u"SN0002");
    Pnp().DeviceOf(pdo, &info);
    EXPECT_EQ(info.problem, STATUS_NO_MATCH);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, AFailedStartTearsTheStackDown)
{
    InstallDriverNode();
    // Makes the test driver fail its start; the stack is then removed and the driver unloaded, so
    // its interface cannot be opened.
    TheState().startStatus = STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = Plug();
    DeviceNodeInfo info;
    Pnp().DeviceOf(pdo, &info);
    EXPECT_FALSE(info.started);
    EXPECT_EQ(info.problem, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(HasEvent("remove"));
    EXPECT_TRUE(HasEvent("unload"));
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(IoOpenFile(LastLink() + u"\\asio", GENERIC_READ, 0, UserMode, &f), STATUS_OBJECT_NAME_NOT_FOUND);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, OrderlyRemovalIsVetoedWhileAHandleIsOpen)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    PFILE_OBJECT f = nullptr;
    ASSERT_EQ(IoOpenFile(InterfacePath(u"\\asio"), GENERIC_READ, 0, UserMode, &f), STATUS_SUCCESS);
    // With no user-mode handler registered, the open handle vetoes the removal before the driver
    // is sent a query-remove.
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(HasEvent("query remove"));
    // User mode is asked first and closes its handle when it agrees.
    auto asker = Pnp().RegisterQueryRemove([&f](const std::u16string &path) {
        EXPECT_EQ(path, u"USB\\VID_1234&PID_5678\\SN0001");
        ObDereferenceObject(f);
        return true;
    });
    Reset();
    // The callback closes the handle, so cleanup and close come before query remove; here the
    // driver disables its interface only on remove, unlike the surprise removal, where that
    // happens before remove.
    EXPECT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);
    Pnp().UnregisterQueryRemove(asker);
    EXPECT_EQ(TheState().Events(), (Events{"cleanup pending=0", "close", "query remove", "remove",
                                           "interface disabled by driver", "bus remove", "unload"}));
    DeviceNodeInfo info;
    Pnp().DeviceOf(pdo, &info);
    // An orderly removal leaves the device present but not started, so Restart can rebuild its
    // stack and start it again.
    EXPECT_TRUE(info.present);
    EXPECT_FALSE(info.started);
    EXPECT_EQ(Pnp().Restart(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(HasEvent("start 0"));
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, SuspendResumeAndDevicePowerGoToTheTopOfTheStack)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    Reset();
    // Suspend sends a query-power and then a set-power for the sleep state; Resume sends one
    // set-power back to the working state.
    EXPECT_EQ(Pnp().Suspend(), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Resume(), STATUS_SUCCESS);
    // minor, type (0 system, 1 device), state
    EXPECT_EQ(TheState().Events(), (Events{"power 3 0 4", "power 2 0 4", "power 2 0 1"}));
    Reset();
    // A device power change is a single set-power IRP of device type with no query before it, and
    // the manager then reports the new state.
    EXPECT_EQ(Pnp().SetDevicePower(pdo, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(TheState().Events(), (Events{"power 2 1 4"}));
    EXPECT_EQ(Pnp().DevicePower(pdo), PowerDeviceD3);

    // A driver that refuses the query keeps the machine awake: no set-power follows.
    Reset();
    // Makes the test driver fail the query-power, so Suspend fails with that status and sends no
    // set-power.
    TheState().queryPowerStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(Pnp().Suspend(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(TheState().Events(), (Events{"power 3 0 4"}));
    TheState().queryPowerStatus = STATUS_SUCCESS;

    // A power request from the driver side completes through its callback.
    static NTSTATUS seen = STATUS_PENDING;
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK s) {
        seen = s->Status;
    }, nullptr, nullptr), STATUS_PENDING);
    EXPECT_EQ(seen, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().DevicePower(pdo), PowerDeviceD0);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, PersistentPropertiesSurviveUnplugAndReplugOfTheSameDevice)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    ULONG mode = 2, session = 9;
    // Mode is stored with PLUGPLAY_PROPERTY_PERSISTENT, while Session is stored with flags 0.
    EXPECT_EQ(IoSetDevicePropertyData(pdo, &kMode, LOCALE_NEUTRAL, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_UINT32,
                                      sizeof mode, &mode), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDevicePropertyData(pdo, &kSession, LOCALE_NEUTRAL, 0, DEVPROP_TYPE_UINT32, sizeof session, &session),
              STATUS_SUCCESS);
    Pnp().Unplug(pdo);

    // Each case replugs a device and reads one key. For SN0001, kMode still reads 2; kSession is
    // gone, because a property without the persistent flag does not outlast the unplug. SN0002 is
    // another instance, so it has no kMode either.
    struct Case {
        const char16_t *serial;
        const DEVPROPKEY *key;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"SN0001", &kMode, STATUS_SUCCESS, 2},
        {u"SN0001", &kSession, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {u"SN0002", &kMode, STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    for (auto &c : cases) {
        pdo = Plug(c.serial);
        // v starts at 0, so a failed read must leave the buffer alone to match a value of 0.
        ULONG v = 0, size = 0;
        DEVPROPTYPE type = 0;
        EXPECT_EQ(IoGetDevicePropertyData(pdo, c.key, LOCALE_NEUTRAL, 0, sizeof v, &v, &size, &type), c.status);
        EXPECT_EQ(v, c.value);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(type, (DEVPROPTYPE)DEVPROP_TYPE_UINT32);
            EXPECT_EQ(size, 4u);
        }
        Pnp().Unplug(pdo);
    }
}

TEST_F(PnpTest, MalformedPropertyDataIsRefused)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    WCHAR good[3] = {u'a', u'b', 0};
    UCHAR three[3] = {};
    // Each bad case breaks one rule: a string without a terminator, a size (5) that is not a whole
    // number of WCHARs, a uint32 of 3 bytes, a string list with one terminator where two are
    // needed, or a nonzero size with no data. The one good string is stored last, and the read
    // below relies on it.
    struct Case {
        const char *name;
        DEVPROPTYPE type;
        ULONG size;
        PVOID data;
        NTSTATUS status;
    } cases[] = {
        {"unterminated string", DEVPROP_TYPE_STRING, sizeof unterminated, unterminated, STATUS_INVALID_PARAMETER},
        {"odd string size", DEVPROP_TYPE_STRING, 5, good, STATUS_INVALID_PARAMETER},
        {"uint32 of 3 bytes", DEVPROP_TYPE_UINT32, 3, three, STATUS_INVALID_PARAMETER},
        {"list with one terminator", DEVPROP_TYPE_STRING_LIST, sizeof good, good, STATUS_INVALID_PARAMETER},
        {"size without data", DEVPROP_TYPE_BINARY, 4, nullptr, STATUS_INVALID_PARAMETER},
        {"good string", DEVPROP_TYPE_STRING, sizeof good, good, STATUS_SUCCESS},
    };
    for (auto &c : cases)
        EXPECT_EQ(IoSetDevicePropertyData(pdo, &kTestProperty, LOCALE_NEUTRAL, PLUGPLAY_PROPERTY_PERSISTENT, c.type, c.size, c.data),
                  c.status) << c.name;
    WCHAR small[1];
    ULONG size = 0;
    DEVPROPTYPE type = 0;
    // The stored string is 6 bytes and the buffer holds 2, so the read fails, but it still reports
    // the size it needs and the type.
    EXPECT_EQ(IoGetDevicePropertyData(pdo, &kTestProperty, LOCALE_NEUTRAL, 0, sizeof small, small, &size, &type), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof good);
    EXPECT_EQ(type, (DEVPROPTYPE)DEVPROP_TYPE_STRING);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, DeviceRegistryKeysAndDevicePropertiesComeFromTheNode)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    HANDLE h;
    // PLUGPLAY_REGKEY_DEVICE opens the instance's Device Parameters subkey under its enum key,
    // which is where the value is read back.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    ULONG v = 3;
    UNICODE_STRING n = RTL_CONSTANT_STRING(u"Mode");
    EXPECT_EQ(ZwSetValueKey(h, &n, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
    ZwClose(h);
    ULONG got = 0;
    EXPECT_TRUE(TheRegistry().GetDword(Pnp().EnumKeyPath(u"USB\\VID_1234&PID_5678\\SN0001") + u"\\Device Parameters", u"Mode", &got));
    EXPECT_EQ(got, 3u);
    // PLUGPLAY_REGKEY_DRIVER opens the driver key of the node, a different key from the one above.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    EXPECT_EQ(ZwSetValueKey(h, &n, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_TRUE(TheRegistry().GetDword(Pnp().DriverKeyPath(u"USB\\VID_1234&PID_5678\\SN0001"), u"Mode", &got));

    struct Case {
        DEVICE_REGISTRY_PROPERTY prop;
        std::u16string expected;  // as raw characters, terminators included
    } cases[] = {
        {DevicePropertyDeviceDescription, std::u16string(u"Test audio device\0", 18)},
        {DevicePropertyHardwareID, std::u16string(u"USB\\VID_1234&PID_5678&REV_0100\0USB\\VID_1234&PID_5678\0\0", 54)},
        {DevicePropertyLocationInformation, std::u16string(u"Port_#0001.Hub_#0001\0", 21)},
        {DevicePropertyEnumeratorName, std::u16string(u"USB\0", 4)},
    };
    for (auto &c : cases) {
        WCHAR buf[128];
        ULONG len = 0;
        // A 2-byte buffer is too small, but len still reports the full size in bytes, for example
        // 18 characters giving 36.
        EXPECT_EQ(IoGetDeviceProperty(pdo, c.prop, 2, buf, &len), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, c.expected.size() * 2);
        ASSERT_EQ(IoGetDeviceProperty(pdo, c.prop, sizeof buf, buf, &len), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(buf, len / 2), c.expected);
    }
    ULONG len;
    WCHAR buf[8];
    // No friendly name was ever set for this device, so there is none to return.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof buf, buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
    Pnp().Unplug(pdo);
}

TEST_F(PnpTest, KernelInterfaceNotificationsCanIncludeExistingInterfaces)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    // Static because the callback is a capture-less lambda converted to a function pointer.
    static std::vector<std::string> seen;
    seen.clear();
    PVOID entry;
    auto cb = [](PVOID n, PVOID) -> NTSTATUS {
        auto *d = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(n);
        seen.push_back(d->Event == GUID_DEVICE_INTERFACE_ARRIVAL ? "arrival" : "removal");
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        return STATUS_SUCCESS;
    };
    // INCLUDE_EXISTING_INTERFACES makes the registration report the interface that is already
    // enabled as an arrival, which is the first entry in seen.
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                             PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                             (PVOID)&GUID_IOTEST_INTERFACE, nullptr, cb, nullptr, &entry),
              STATUS_SUCCESS);
    Pnp().Unplug(pdo);
    Pnp().WaitForNotifications();
    EXPECT_EQ(seen, (std::vector<std::string>{"arrival", "removal"}));
    IoUnregisterPlugPlayNotificationEx(entry);
    pdo = Plug();
    Pnp().Unplug(pdo);
    Pnp().WaitForNotifications();
    // After unregistering, a further plug and unplug add nothing, so the two earlier entries are
    // all there is.
    EXPECT_EQ(seen.size(), 2u);
}

// Holds an open file object on the device and answers target-device notifications for it. Agreeing
// to a query-remove, or hearing that removal is complete, closes the file, since an open file
// would hold the removal up; a failing answer vetoes the removal.
struct TargetWatcher {
    PFILE_OBJECT file = nullptr;
    PVOID entry = nullptr;
    NTSTATUS answer = STATUS_SUCCESS;  // to a query-remove
    std::vector<std::string> seen;

    static NTSTATUS Callback(PVOID n, PVOID context)
    {
        auto *self = static_cast<TargetWatcher *>(context);
        auto *t = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(n);
        if (t->Event == GUID_TARGET_DEVICE_QUERY_REMOVE) {
            self->seen.push_back("query remove");
            if (NT_SUCCESS(self->answer)) self->Close();
            return self->answer;
        }
        if (t->Event == GUID_TARGET_DEVICE_REMOVE_CANCELLED) self->seen.push_back("cancelled");
        if (t->Event == GUID_TARGET_DEVICE_REMOVE_COMPLETE) {
            self->seen.push_back("complete");
            self->Close();
        }
        return STATUS_SUCCESS;
    }
    // Can be called more than once: the second call finds file null and does nothing.
    void Close()
    {
        if (file) ObDereferenceObject(file);
        file = nullptr;
    }
};

TEST_F(PnpTest, HoldersOfAFileObjectHearOfRemovalAndCanVetoIt)
{
    InstallDriverNode();
    struct Case {
        const char *name;
        bool surprise;
        NTSTATUS answer;
        NTSTATUS removeStatus;
        std::vector<std::string> seen;
    } cases[] = {
        {"orderly, agreed", false, STATUS_SUCCESS, STATUS_SUCCESS, {"query remove", "complete"}},
        {"orderly, vetoed", false, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, {"query remove", "cancelled"}},
        {"surprise", true, STATUS_SUCCESS, STATUS_SUCCESS, {"complete"}},
    };
    // Orderly agreed: Remove succeeds and the watcher hears query remove and then complete.
    // Vetoed: Remove returns the watcher's failure and the watcher hears cancelled. Surprise:
    // there is no query, only complete.
    for (auto &c : cases) {
        Reset();
        PDEVICE_OBJECT pdo = Plug();
        TargetWatcher w;
        w.answer = c.answer;
        ASSERT_EQ(IoOpenFile(InterfacePath(), GENERIC_READ, 0, KernelMode, &w.file), STATUS_SUCCESS);
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, w.file, nullptr,
                                                 TargetWatcher::Callback, &w, &w.entry), STATUS_SUCCESS);
        if (c.surprise) {
            Pnp().Unplug(pdo);
            Pnp().WaitForNotifications();
            // The surprise removal reaches the driver's remove only after the watcher has closed
            // its file.
            EXPECT_TRUE(HasEvent("remove")) << c.name << ": the close let the removal finish";
        } else {
            EXPECT_EQ(Pnp().Remove(pdo), c.removeStatus) << c.name;
            Pnp().WaitForNotifications();
        }
        EXPECT_EQ(w.seen, c.seen) << c.name;
        // Unregisters and drains the queue before w goes out of scope, so no callback can run
        // against it afterwards.
        IoUnregisterPlugPlayNotificationEx(w.entry);
        Pnp().WaitForNotifications();
        // In the vetoed case the watcher still holds its file at this point.
        w.Close();
        // An orderly Remove leaves the device present, so it still has to be unplugged; in the
        // surprise case the device is already gone.
        if (!c.surprise) Pnp().Unplug(pdo);
    }
}

#ifdef IO_TEST_DRIVER_MODULE
// Points the iotestmod service's ImagePath at the built driver module and installs a node for it.
// The module's counters (Entries, Unloaded and others) are read back from the same service key.
class ModuleTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        TheRegistry().SetString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"ImagePath",
                                FromUtf8Path(IO_TEST_DRIVER_MODULE), REG_EXPAND_SZ);
        InstallDriverNode(u"iotestmod");
    }
    // Widens the path one byte at a time, which gives the right characters only for an ASCII path.
    static std::u16string FromUtf8Path(const char *p) { return std::u16string(p, p + strlen(p)); }
    static bool ModuleLoaded()
    {
        // RTLD_NOLOAD never maps the library; it returns a handle only if the library is already
        // loaded, and that handle's reference is dropped again at once.
        void *h = dlopen(IO_TEST_DRIVER_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h != nullptr;
    }
    static void SetValue(const char16_t *name, ULONG v)
    {
        TheRegistry().SetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", name, v);
    }
    // Returns 0 for a value that has not been written, since v stays 0 when GetDword finds
    // nothing.
    static ULONG Value(const char16_t *name)
    {
        ULONG v = 0;
        TheRegistry().GetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", name, &v);
        return v;
    }
};

TEST_F(ModuleTest, ADriverModuleIsLoadedForItsDeviceAndUnloadedAfterTheLastOne)
{
    PDEVICE_OBJECT a = Plug(u"SN0001");
    PDEVICE_OBJECT b = Plug(u"SN0002");
    DeviceNodeInfo info;
    Pnp().DeviceOf(a, &info);
    EXPECT_TRUE(info.started);
    // Both devices started from a single DriverEntry.
    EXPECT_EQ(Value(u"Entries"), 1u);  // one load for both devices
    EXPECT_TRUE(ModuleLoaded());
    Pnp().Unplug(a);
    // The module stays loaded while b still uses the driver.
    EXPECT_EQ(Value(u"Unloaded"), 0u);
    Pnp().Unplug(b);
    EXPECT_EQ(Value(u"Unloaded"), 1u);
    EXPECT_FALSE(ModuleLoaded());
    // Loaded again from scratch: its static state starts over, also that of the library linked into it.
    a = Plug(u"SN0001");
    EXPECT_EQ(Value(u"Entries"), 1u);
    EXPECT_EQ(Value(u"LibraryEntries"), 1u);
    Pnp().Unplug(a);
}

TEST_F(ModuleTest, AWorkItemRunningAtRemovalKeepsItsDriverLoadedUntilItReturns)
{
    // The routine starts at the removal and goes on past the unload; it notes what it finds then.
    const struct {
        const char *name;
        ULONG work;
    } cases[] = {
        {"IoQueueWorkItem on the device", 1},
        {"IoQueueWorkItemEx on the device", 2},
        {"IoQueueWorkItemEx on the driver object", 3},
    };
    // Each case chooses, through WorkAtRemove, which queueing call the module uses, and resets the
    // counters it checks so that each case is measured alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetValue(u"WorkAtRemove", c.work);
        SetValue(u"Unloaded", 0);
        SetValue(u"SeenAfterUnload", 0);
        PDEVICE_OBJECT pdo = Plug();
        Pnp().Unplug(pdo);
        // The unload ran while the routine did; its object stayed whole and its code mapped until it
        // returned, and only then did the image go, leaving nothing behind.
        EXPECT_EQ(Value(u"Unloaded"), 1u);
        EXPECT_EQ(Value(u"SeenAfterUnload"), 7u);
        EXPECT_FALSE(ModuleLoaded());
        EXPECT_EQ(IoFindDriver(u"iotestmod"), nullptr);
        EXPECT_EQ(IoLeakReport(), "");
        // Each plug loads a fresh image.
        EXPECT_EQ(Value(u"Entries"), 1u);
    }
}

TEST_F(ModuleTest, ASystemWorkItemStillRunningAtItsDriversUnloadIsFatal)
{
    // ExQueueWorkItem keeps nothing referenced: its routine would return into an unmapped image.
    SetValue(u"WorkAtRemove", 4);
    // Value 4 makes the module queue with ExQueueWorkItem, and the unload then ends the process
    // with the message below.
    EXPECT_DEATH({
        PDEVICE_OBJECT pdo = Plug();
        Pnp().Unplug(pdo);
    }, "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: driver iotestmod unloaded while a work item routine "
       "of it still runs");
}

TEST_F(ModuleTest, AModuleTheHostCannotUnloadIsFatalAtItsUnload)
{
    // Points the service at a module built so the host cannot unload it, which is fatal once the
    // driver's last unload has run.
    TheRegistry().SetString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"ImagePath",
                            FromUtf8Path(IO_TEST_PINNED_DRIVER_MODULE), REG_EXPAND_SZ);
    EXPECT_DEATH({
        PDEVICE_OBJECT pdo = Plug();
        Pnp().Unplug(pdo);
    }, "driver module of iotestmod .* stays loaded after its last unload");
}

TEST_F(ModuleTest, AFailedDriverEntryUnloadsTheModule)
{
    // Fail makes the module's DriverEntry fail; the device records that status as its problem and
    // the module is unmapped after one entry.
    TheRegistry().SetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"Fail", 1);
    PDEVICE_OBJECT pdo = Plug();
    DeviceNodeInfo info;
    Pnp().DeviceOf(pdo, &info);
    EXPECT_FALSE(info.started);
    EXPECT_EQ(info.problem, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Value(u"Entries"), 1u);
    EXPECT_FALSE(ModuleLoaded());
    EXPECT_EQ(IoFindDriver(u"iotestmod"), nullptr);
    Pnp().Unplug(pdo);
}

TEST_F(ModuleTest, UnloadingAModuleWithATimerStillSetIntoItIsFatal)
{
    TheRegistry().SetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"Fail", 1);
    TheRegistry().SetDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"LeaveTimer", 1);
    // Loads the driver directly, with no device: DriverEntry fails while leaving a timer set, and
    // the unload that follows is fatal.
    EXPECT_DEATH(IoLoadDriver(u"iotestmod", nullptr), "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS: driver iotestmod unloaded with a timer");
}

TEST_F(ModuleTest, AMissingModuleIsAProblemNotACrash)
{
    // A path that does not exist leaves the device with STATUS_DRIVER_UNABLE_TO_LOAD as its
    // problem, and the process keeps running.
    TheRegistry().SetString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestmod", u"ImagePath",
                            u"/nonexistent/driver.so", REG_EXPAND_SZ);
    PDEVICE_OBJECT pdo = Plug();
    DeviceNodeInfo info;
    Pnp().DeviceOf(pdo, &info);
    EXPECT_EQ(info.problem, STATUS_DRIVER_UNABLE_TO_LOAD);
    Pnp().Unplug(pdo);
}
#endif

}  // namespace
}  // namespace iotest

namespace iotest {
namespace {

// Uses no fixture: it boots the machine, registers the built-in driver and its node itself, and
// expects Shutdown to remove the plugged device, unload its driver last and leave no leaked
// objects.
TEST(PnpShutdown, TheMachineGoingDownRemovesPluggedDevicesAndUnloadsTheirDrivers)
{
    Machine::Boot();
    Reset();
    RegisterBuiltinDriver(u"iotest", TestDriverEntry);
    ThePnpManager().AddDriverNode({kDeviceId, u"iotest", GUID_TEST_CLASS_MEDIA, u"MEDIA", u"", 0});
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(ThePnpManager().Plug(IoTestDescription(), std::make_shared<TestBus>(), &pdo), STATUS_SUCCESS);
    Machine::Shutdown();
    auto ev = TheState().Events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "remove"), ev.end());
    EXPECT_EQ(ev.back(), "unload");
    EXPECT_EQ(IoLeakReport(), "");
}

}  // namespace
}  // namespace iotest

namespace iotest {
namespace {

// Shared with the system thread: stop is atomic because the test thread sets it while the toggler
// reads it.
struct Toggler {
    UNICODE_STRING link;
    std::atomic<bool> stop{false};
};

// Each pass disables and then enables interface A, so each pass queues a removal and an arrival,
// keeping notification drains starting and ending until stop is set.
VOID ToggleUntilStopped(PVOID p)
{
    auto *t = static_cast<Toggler *>(p);
    while (!t->stop) {
        IoSetDeviceInterfaceState(&t->link, FALSE);
        IoSetDeviceInterfaceState(&t->link, TRUE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Lengths are in bytes and leave out the terminator; the buffer is s's own, so s must outlive the
// result and must not be resized.
UNICODE_STRING Unicode(std::u16string &s)
{
    return UNICODE_STRING{(USHORT)(s.size() * 2), (USHORT)(s.size() * 2), s.data()};
}

TEST_F(PnpTest, WaitingForNotificationsWaitsForOnesQueuedWhileAnotherDrainEnds)
{
    InstallDriverNode();
    PDEVICE_OBJECT a = Plug(u"SN0001");
    PDEVICE_OBJECT b = Plug(u"SN0002");
    std::u16string linkA, linkB;
    for (auto &i : Pnp().Interfaces(GUID_IOTEST_INTERFACE))
        (i.instancePath == u"USB\\VID_1234&PID_5678\\SN0001" ? linkA : linkB) = i.symbolicLink;
    ASSERT_FALSE(linkA.empty() || linkB.empty());
    std::atomic<int> seenB{0};
    auto id = Pnp().RegisterNotification([&](const DeviceNotification &n) {
        if (n.symbolicLink == linkB) seenB++;
    });
    // Draining first makes before a settled count, whether or not B's arrival was still queued
    // when the callback was registered.
    Pnp().WaitForNotifications();
    const int before = seenB;  // B's arrival, when it was still queued at the registration
    Toggler other{Unicode(linkA)};
    RunOnThread("toggles B", [&] {
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ToggleUntilStopped, &other),
                  STATUS_SUCCESS);
        PKTHREAD t;
        // Keeps a reference to the thread object so that the end of the toggler can be waited on
        // after the handle is closed.
        ObReferenceObjectByHandle(h, SYNCHRONIZE, nullptr, KernelMode, (PVOID *)&t, nullptr);
        ZwClose(h);
        UNICODE_STRING mine = Unicode(linkB);
        // A's notifications keep drains ending and starting; each wait still covers B's own.
        for (int round = 1; round <= 1000; ++round) {
            IoSetDeviceInterfaceState(&mine, FALSE);
            IoSetDeviceInterfaceState(&mine, TRUE);
            Pnp().WaitForNotifications();
            // Each round adds one removal and one arrival for B, so round 3, for example, expects
            // before + 6.
            EXPECT_EQ(seenB.load(), before + 2 * round);
            // Stops at the first mismatch instead of reporting it a thousand times.
            if (seenB.load() != before + 2 * round) break;
        }
        // The toggler is stopped and waited for before other, which it reads, goes out of scope.
        other.stop = true;
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(t);
    });
    Pnp().UnregisterNotification(id);
    Pnp().Unplug(a);
    Pnp().Unplug(b);
}

}  // namespace
}  // namespace iotest
