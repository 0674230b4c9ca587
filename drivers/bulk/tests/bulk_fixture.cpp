/*
 * Builds each test's machine with the bulk driver installed, keeps every simulated function a test
 * plugs so teardown can unplug it, and turns PnP and I/O manager state into plain answers for
 * tests. Unplug clears a device's pdo, and every accessor treats a null pdo as a device that is
 * gone. TearDown unplugs whatever is left, drains removals, PnP notifications and deferred work,
 * then expects the driver unloaded and no I/O leak before the machine goes down.
 */
#include "bulk_fixture.h"

#include <cstdlib>

#include "standin/machine.h"
#include "wpptrace.h"

using namespace standin;

namespace blktest {

void BulkDriverTest::SetUp()
{
    MachineTest::SetUp();
    // Tracing is switched on only when the BLK_TRACE environment variable is set, whatever its
    // value; otherwise the run stays quiet.
    if (std::getenv("BLK_TRACE")) {
        // The driver's provider, every flag, verbose.
        trace::EnableProvider(trace::GuidFromParts(0x4E4A5398, 0xBCD0, 0x49AB, 0x8C2C, 0xDEF58B88E707ULL), 0xFFFF, 5);
        trace::SetEcho(true);
        SetDebugEcho(true);
    }
    // ASSERT_EQ returns from SetUp on failure, and gtest then skips the test body.
    ASSERT_EQ(sim::install::InstallBulkDriver(), STATUS_SUCCESS);
}

void BulkDriverTest::Reinstall(const sim::install::BulkOptions &options)
{
    // Uninstalling first lets InstallBulkDriver run again with the new options; the header limits
    // this to before any plug.
    sim::install::UninstallBulkDriver();
    ASSERT_EQ(sim::install::InstallBulkDriver(options), STATUS_SUCCESS);
}

void BulkDriverTest::TearDown()
{
    // Devices a test already unplugged have a null pdo and are skipped here.
    for (auto &p : plugged_)
        if (p->pdo) Unplug(*p);
    // Each wait drains one kind of pending work, so the unload and leak checks below see the final
    // state and not a removal still in progress.
    UsbWaitForRemovals();
    ThePnpManager().WaitForNotifications();
    IoWaitForDeferredWork();
    EXPECT_EQ(IoFindDriver(sim::install::kBulkService), nullptr) << "driver still loaded";
    // An empty report means nothing is reported as leaked.
    EXPECT_EQ(IoLeakReport(), "");
    MachineTest::TearDown();
}

Plugged &BulkDriverTest::Plug(const sim::N2Profile &profile)
{
    // Each Plugged lives on the heap, so the reference returned below stays valid when plugged_
    // grows with later plugs.
    auto p = std::make_unique<Plugged>();
    p->device = sim::N2Device::Create(profile);
    p->pdo = p->device->Plug();
    DeviceNodeInfo info;
    // instancePath stays empty when the plug gave no PDO or PnP does not know the device.
    if (p->pdo && ThePnpManager().DeviceOf(p->pdo, &info)) p->instancePath = info.instancePath;
    plugged_.push_back(std::move(p));
    return *plugged_.back();
}

void BulkDriverTest::Unplug(Plugged &p)
{
    if (!p.pdo) return;
    UsbUnplug(p.pdo);
    // Clearing pdo marks the device gone, so a second Unplug and TearDown skip it.
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

PDEVICE_OBJECT BulkDriverTest::Fdo(const Plugged &p)
{
    if (!p.pdo) return nullptr;
    // The reference taken by IoGetAttachedDeviceReference is dropped at once and only the pointer
    // is kept. When nothing is attached above the PDO, the top is the PDO itself and null is
    // returned.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(p.pdo);
    ObDereferenceObject(top);
    return top == p.pdo ? nullptr : top;
}

PUNKNOWN BulkDriverTest::Adapter(const Plugged &p)
{
    PDEVICE_OBJECT fdo = Fdo(p);
    return fdo ? BlkExtension(fdo)->Adapter : nullptr;
}

bool BulkDriverTest::Started(const Plugged &p)
{
    DeviceNodeInfo info;
    // False when the device is unplugged, unknown to PnP, or not started.
    return p.pdo && ThePnpManager().DeviceOf(p.pdo, &info) && info.started;
}

NTSTATUS BulkDriverTest::Problem(const Plugged &p)
{
    DeviceNodeInfo info;
    // An unplugged or unknown device reports STATUS_NO_SUCH_DEVICE instead of a problem code of
    // its own.
    if (!p.pdo || !ThePnpManager().DeviceOf(p.pdo, &info)) return STATUS_NO_SUCH_DEVICE;
    return info.problem;
}

std::u16string BulkDriverTest::DeviceKey(const std::u16string &instancePath)
{
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + instancePath + u"\\Device Parameters";
}

std::u16string BulkDriverTest::InstancePathOf(const sim::N2Profile &profile)
{
    static const char digits[] = "0123456789ABCDEF";
    auto hex4 = [](unsigned v) {
        std::u16string s;
        // Four hex digits, most significant first: 0x1A2B gives 1A2B and 0x5 gives 0005.
        for (int shift = 12; shift >= 0; shift -= 4) s.push_back(char16_t(digits[(v >> shift) & 0xF]));
        return s;
    };
    // For example, vendor 0x1A2B, product 0x5 and serial N2A give USB\VID_1A2B&PID_0005\N2A.
    return u"USB\\VID_" + hex4(profile.vendorId) + u"&PID_" + hex4(profile.productId) + u"\\" + profile.serial;
}

std::vector<std::u16string> BulkDriverTest::AudioReferences(const Plugged &p)
{
    std::vector<std::u16string> refs;
    for (const auto &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
        if (i.instancePath == p.instancePath) refs.push_back(i.reference);
    return refs;
}

std::u16string BulkDriverTest::AudioInterfacePath(const Plugged &p)
{
    for (const auto &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
        if (i.instancePath == p.instancePath) {
            std::u16string path = i.userPath;
            size_t slash = path.rfind(u'\\');
            // Only when the interface has a reference string is the part after the last backslash
            // dropped; without one the user path is returned whole. Only the first interface of
            // the device is used.
            if (!i.reference.empty() && slash != std::u16string::npos) path.resize(slash);
            return path;
        }
    return {};
}

NTSTATUS BulkDriverTest::OpenChannel(const Plugged &p, PFILE_OBJECT *file)
{
    std::u16string path = AudioInterfacePath(p);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The channel is opened as user mode opens it, for read and write with no sharing, under the
    // interface path with \asio appended.
    return IoOpenFile(path + u"\\asio", GENERIC_READ | GENERIC_WRITE, 0, UserMode, file);
}

NTSTATUS BulkDriverTest::Control(PFILE_OBJECT file, ULONG code, const void *in, ULONG inLength, void *out,
                                 ULONG outLength, ULONG_PTR *information)
{
    IoRequest r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.ioControlCode = code;
    r.input = in;
    r.inputLength = inLength;
    r.output = out;
    r.outputLength = outLength;
    return IoSendRequestSync(file, r, information);
}

void BulkDriverTest::Close(PFILE_OBJECT file)
{
    if (file) ObDereferenceObject(file);
}

std::vector<sim::ControlRecord> BulkDriverTest::Requests(const Plugged &p, int bmRequestType, int bRequest)
{
    std::vector<sim::ControlRecord> out;
    for (const auto &r : p.device->Requests())
        if ((bmRequestType < 0 || r.setup.bmRequestType == bmRequestType) &&
            (bRequest < 0 || r.setup.bRequest == bRequest))
            out.push_back(r);
    return out;
}

}  // namespace blktest
