#include "iso_fixture.h"

#include <cstdlib>

#include "standin/machine.h"
#include "wpptrace.h"

using namespace standin;

namespace isotest {

void IsoDriverTest::SetUp()
{
    MachineTest::SetUp();
    if (std::getenv("ISO_TRACE")) {
        trace::EnableProvider(trace::GuidFromParts(0xC40BA1F6, 0xBA0A, 0x4421, 0x8DFD, 0x0F965948A322ULL), 0xFFFF, 5);
        trace::SetEcho(true);
        SetDebugEcho(true);
    }
    ASSERT_EQ(sim::install::InstallIsoDriver(), STATUS_SUCCESS);
}

void IsoDriverTest::Reinstall(const sim::install::IsoOptions &options)
{
    sim::install::UninstallIsoDriver();
    ASSERT_EQ(sim::install::InstallIsoDriver(options), STATUS_SUCCESS);
}

void IsoDriverTest::TearDown()
{
    for (auto &p : plugged_)
        if (p->pdo) Unplug(*p);
    UsbWaitForRemovals();
    ThePnpManager().WaitForNotifications();
    IoWaitForDeferredWork();
    EXPECT_EQ(IoFindDriver(sim::install::kIsoService), nullptr) << "driver still loaded";
    EXPECT_EQ(IoLeakReport(), "");
    MachineTest::TearDown();
}

Plugged &IsoDriverTest::Plug(const sim::N2Profile &profile, std::vector<std::pair<std::u16string, ULONG>> deviceKey)
{
    for (const auto &v : deviceKey) TheRegistry().SetDword(DeviceKey(InstancePathOf(profile)), v.first, v.second);
    auto p = std::make_unique<Plugged>();
    p->device = sim::N2Device::Create(profile);
    p->pdo = p->device->Plug();
    DeviceNodeInfo info;
    if (p->pdo && ThePnpManager().DeviceOf(p->pdo, &info)) p->instancePath = info.instancePath;
    plugged_.push_back(std::move(p));
    return *plugged_.back();
}

void IsoDriverTest::Unplug(Plugged &p)
{
    if (!p.pdo) return;
    UsbUnplug(p.pdo);
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

PDEVICE_OBJECT IsoDriverTest::Fdo(const Plugged &p)
{
    if (!p.pdo) return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(p.pdo);
    ObDereferenceObject(top);
    return top == p.pdo ? nullptr : top;
}

CUSBAudioAdapter *IsoDriverTest::Adapter(const Plugged &p)
{
    PDEVICE_OBJECT fdo = Fdo(p);
    return fdo ? static_cast<CUSBAudioAdapter *>(IsoExtension(fdo)->Adapter) : nullptr;
}

bool IsoDriverTest::Started(const Plugged &p)
{
    DeviceNodeInfo info;
    return p.pdo && ThePnpManager().DeviceOf(p.pdo, &info) && info.started;
}

NTSTATUS IsoDriverTest::Problem(const Plugged &p)
{
    DeviceNodeInfo info;
    if (!p.pdo || !ThePnpManager().DeviceOf(p.pdo, &info)) return STATUS_NO_SUCH_DEVICE;
    return info.problem;
}

std::u16string IsoDriverTest::DeviceKey(const std::u16string &instancePath)
{
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + instancePath + u"\\Device Parameters";
}

std::u16string IsoDriverTest::InstancePathOf(const sim::N2Profile &profile)
{
    static const char digits[] = "0123456789ABCDEF";
    auto hex4 = [](unsigned v) {
        std::u16string s;
        for (int shift = 12; shift >= 0; shift -= 4) s.push_back(char16_t(digits[(v >> shift) & 0xF]));
        return s;
    };
    return u"USB\\VID_" + hex4(profile.vendorId) + u"&PID_" + hex4(profile.productId) + u"\\" + profile.serial;
}

ULONG IsoDriverTest::DeviceKeyValue(const Plugged &p, const char16_t *name, ULONG missing)
{
    ULONG v = missing;
    if (!TheRegistry().GetDword(DeviceKey(p.instancePath), name, &v)) return missing;
    return v;
}

std::vector<std::u16string> IsoDriverTest::AudioReferences(const Plugged &p)
{
    std::vector<std::u16string> refs;
    for (const auto &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
        if (i.instancePath == p.instancePath && i.enabled) refs.push_back(i.reference);
    return refs;
}

std::u16string IsoDriverTest::AudioInterfacePath(const Plugged &p)
{
    for (const auto &i : ThePnpManager().Interfaces(KSCATEGORY_AUDIO))
        if (i.instancePath == p.instancePath && i.enabled) {
            std::u16string path = i.userPath;
            size_t slash = path.rfind(u'\\');
            if (!i.reference.empty() && slash != std::u16string::npos) path.resize(slash);
            return path;
        }
    return {};
}

NTSTATUS IsoDriverTest::OpenFile(const Plugged &p, const std::u16string &suffix, PFILE_OBJECT *file)
{
    std::u16string path = AudioInterfacePath(p);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    return IoOpenFile(path + suffix, GENERIC_READ | GENERIC_WRITE, 0, UserMode, file);
}

void IsoDriverTest::Close(PFILE_OBJECT file)
{
    if (file) ObDereferenceObject(file);
}

std::vector<sim::ControlRecord> IsoDriverTest::Requests(const Plugged &p, int bmRequestType, int bRequest)
{
    std::vector<sim::ControlRecord> out;
    for (const auto &r : p.device->Requests())
        if ((bmRequestType < 0 || r.setup.bmRequestType == bmRequestType) &&
            (bRequest < 0 || r.setup.bRequest == bRequest))
            out.push_back(r);
    return out;
}

}  // namespace isotest
