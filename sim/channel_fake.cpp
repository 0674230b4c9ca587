#include "channel_fake.h"

#include <cstring>
#include <map>
#include <mutex>

#include "bulk_stream_fake.h"
#include "ksmedia.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"

using namespace standin;

namespace sim {
namespace {

struct DeviceScript {
    std::map<ULONG, FakeReply> replies;
    std::vector<FakeRequest> requests;
    std::vector<std::u16string> opens;
    std::vector<std::u16string> references;
    std::shared_ptr<FakeChannelHandler> handler;
};

struct Ext {
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING links[4];
    ULONG linkCount;
    std::u16string *serial;
};

std::mutex g_lock;
std::map<std::u16string, DeviceScript> g_scripts;       // by serial
std::map<std::u16string, PDEVICE_OBJECT> g_pdos;         // by serial

class FakeBus : public BusDevice {};

Ext *X(PDEVICE_OBJECT d) { return static_cast<Ext *>(d->DeviceExtension); }

NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT d, PIRP irp)
{
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::lock_guard<std::mutex> g(g_lock);
    g_scripts[*X(d)->serial].opens.emplace_back(f->FileName.Buffer ? f->FileName.Buffer : u"",
                                                f->FileName.Length / sizeof(WCHAR));
    return Complete(irp, STATUS_SUCCESS);
}

std::shared_ptr<FakeChannelHandler> HandlerOf(PDEVICE_OBJECT d)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_scripts[*X(d)->serial].handler;
}

NTSTATUS DispatchSimple(PDEVICE_OBJECT d, PIRP irp)
{
    NTSTATUS st;
    if (auto h = HandlerOf(d))
        if (h->Dispatch(d, irp, &st)) return st;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT d, PIRP irp)
{
    bulkstream::Cleanup(*X(d)->serial, IoGetCurrentIrpStackLocation(irp)->FileObject);
    NTSTATUS st;
    if (auto h = HandlerOf(d))
        if (h->Dispatch(d, irp, &st)) return st;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT d, PIRP irp)
{
    NTSTATUS st;
    if (bulkstream::ReadWrite(*X(d)->serial, irp, &st)) return st;
    if (auto h = HandlerOf(d))
        if (h->Dispatch(d, irp, &st)) return st;
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT d, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS handled;
    if (bulkstream::Control(*X(d)->serial, irp, &handled)) return handled;
    FakeReply reply;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        DeviceScript &script = g_scripts[*X(d)->serial];
        script.requests.push_back({code, std::vector<uint8_t>(buffer, buffer + (buffer ? in : 0)), out});
        auto it = script.replies.find(code);
        if (it != script.replies.end()) {
            reply = it->second;
            scripted = true;
        }
    }
    if (!scripted) {
        NTSTATUS st;
        if (auto h = HandlerOf(d))
            if (h->Dispatch(d, irp, &st)) return st;
    }
    if (!scripted) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    ULONG copied = (ULONG)std::min<size_t>(reply.data.size(), out);
    if (copied && buffer) std::memcpy(buffer, reply.data.data(), copied);
    ULONG_PTR info = reply.information >= 0 ? (ULONG_PTR)reply.information : copied;
    if (info > out) info = out;  // the I/O manager copies no more than the caller's buffer holds
    return Complete(irp, reply.status, NT_SUCCESS(reply.status) || ((ULONG)reply.status >> 30) == 2 ? info : 0);
}

NTSTATUS ForwardAndWait(Ext *x, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID ctx) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(x->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

void SetLinks(Ext *x, BOOLEAN on)
{
    for (ULONG i = 0; i < x->linkCount; ++i) IoSetDeviceInterfaceState(&x->links[i], on);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT d, PIRP irp)
{
    Ext *x = X(d);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS st = ForwardAndWait(x, irp);
        if (NT_SUCCESS(st)) SetLinks(x, TRUE);
        return Complete(irp, st);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        SetLinks(x, FALSE);
        bulkstream::Gone(*x->serial);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        SetLinks(x, FALSE);
        bulkstream::Gone(*x->serial);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(x->lower, irp);
        IoDetachDevice(x->lower);
        for (ULONG i = 0; i < x->linkCount; ++i) RtlFreeUnicodeString(&x->links[i]);
        delete x->serial;
        IoDeleteDevice(d);
        return st;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT d, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(X(d)->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    DeviceNodeInfo node;
    if (!ThePnpManager().DeviceOf(pdo, &node)) return STATUS_NO_SUCH_DEVICE;
    std::u16string serial = node.instancePath.substr(node.instancePath.rfind(u'\\') + 1);
    std::vector<std::u16string> references;
    {
        std::lock_guard<std::mutex> g(g_lock);
        references = g_scripts[serial].references;
    }
    PDEVICE_OBJECT d;
    NTSTATUS st = IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN, FALSE, &d);
    if (!NT_SUCCESS(st)) return st;
    Ext *x = X(d);
    x->pdo = pdo;
    x->serial = new std::u16string(serial);
    for (const auto &ref : references) {
        if (x->linkCount == 4) break;
        UNICODE_STRING r;
        r.Buffer = const_cast<PWCH>(ref.c_str());
        r.Length = r.MaximumLength = (USHORT)(ref.size() * sizeof(WCHAR));
        if (NT_SUCCESS(IoRegisterDeviceInterface(pdo, &KSCATEGORY_AUDIO, &r, &x->links[x->linkCount]))) ++x->linkCount;
    }
    x->lower = IoAttachDeviceToDeviceStack(d, pdo);
    d->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {}

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchSimple;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

const char16_t *const kServices[] = {u"KESTRAVO_N2", u"KESTRAVO_N2_BLK", u"OTHER_AUDIO", u"kestravo_n2",
                                     u"kestravo_n2_blk"};

}  // namespace

std::u16string ChannelFake::HardwareIdOf(const std::u16string &service)
{
    for (size_t i = 0; i < sizeof(kServices) / sizeof(kServices[0]); ++i)
        if (service == kServices[i]) return u"USB\\VID_F1A0&PID_7F0" + std::u16string(1, (char16_t)(u'0' + i));
    return u"USB\\VID_F1A0&PID_7FFF";
}

ChannelFake::ChannelFake()
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_scripts.clear();
        g_pdos.clear();
    }
    for (const char16_t *service : kServices) {
        RegisterBuiltinDriver(service, FakeDriverEntry);
        GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
        ThePnpManager().AddDriverNode({HardwareIdOf(service), service, media, u"MEDIA", u"", 0});
    }
}

ChannelFake::~ChannelFake()
{
    UnplugAll();
    bulkstream::ResetAll();
    // The services load their real modules again in the tests that follow in this process.
    for (const char16_t *service : kServices) RegisterBuiltinDriver(service, nullptr);
    std::lock_guard<std::mutex> g(g_lock);
    for (auto &kv : g_scripts) kv.second.handler.reset();
}

PDEVICE_OBJECT ChannelFake::Pdo(const std::u16string &serial)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_pdos.find(serial);
    return it == g_pdos.end() ? nullptr : it->second;
}

std::u16string ChannelFake::Plug(const FakeChannelDevice &device)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_scripts[device.serial].references = device.references;
    }
    DeviceDescription d;
    d.deviceId = device.hardwareId.empty() ? HardwareIdOf(device.service) : device.hardwareId;
    d.instanceId = device.serial;
    d.hardwareIds = {d.deviceId};
    if (!device.hardwareId.empty()) d.compatibleIds = {HardwareIdOf(device.service)};
    d.description = device.description;
    PDEVICE_OBJECT pdo = nullptr;
    ThePnpManager().Plug(d, std::make_shared<FakeBus>(), &pdo);
    std::lock_guard<std::mutex> g(g_lock);
    g_pdos[device.serial] = pdo;
    return d.deviceId + u"\\" + device.serial;
}

void ChannelFake::Unplug(const std::u16string &serial)
{
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_pdos.find(serial);
        if (it == g_pdos.end()) return;
        pdo = it->second;
        g_pdos.erase(it);
    }
    ThePnpManager().Unplug(pdo);
    ThePnpManager().WaitForNotifications();
}

void ChannelFake::UnplugAll()
{
    std::vector<std::u16string> serials;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto &p : g_pdos) serials.push_back(p.first);
    }
    for (auto &s : serials) Unplug(s);
}

void ChannelFake::Script(const std::u16string &serial, ULONG code, const FakeReply &reply)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_scripts[serial].replies[code] = reply;
}

std::vector<FakeRequest> ChannelFake::Requests(const std::u16string &serial)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_scripts[serial].requests;
}

void ChannelFake::SetHandler(const std::u16string &serial, std::shared_ptr<FakeChannelHandler> handler)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_scripts[serial].handler = std::move(handler);
}

std::vector<std::u16string> ChannelFake::Opens(const std::u16string &serial)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_scripts[serial].opens;
}

FakeReply Word(ULONG value, NTSTATUS status)
{
    FakeReply r;
    r.status = status;
    r.data.resize(4);
    std::memcpy(r.data.data(), &value, 4);
    return r;
}

FakeReply BytesReply(std::vector<uint8_t> data, int64_t information)
{
    FakeReply r;
    r.data = std::move(data);
    r.information = information;
    return r;
}

FakeReply Failure(NTSTATUS status)
{
    FakeReply r;
    r.status = status;
    return r;
}

std::vector<uint8_t> BulkRangeRecord(ULONG minRate, ULONG maxRate, ULONG channels, ULONG minBits, ULONG maxBits)
{
    std::vector<uint8_t> record(88, 0);
    ULONG size = 88;
    std::memcpy(record.data(), &size, 4);
    std::memcpy(record.data() + 64, &channels, 4);
    std::memcpy(record.data() + 68, &minBits, 4);
    std::memcpy(record.data() + 72, &maxBits, 4);
    std::memcpy(record.data() + 76, &minRate, 4);
    std::memcpy(record.data() + 80, &maxRate, 4);
    return record;
}

void ChannelFake::ScriptIsoDevice(const std::u16string &serial, ULONG minRate, ULONG maxRate, ULONG dsd)
{
    std::vector<uint8_t> range(8);
    std::memcpy(range.data(), &minRate, 4);
    std::memcpy(range.data() + 4, &maxRate, 4);
    Script(serial, 0x222000, BytesReply(range));
    Script(serial, 0x222010, Word(dsd));
}

void ChannelFake::ScriptBulkDevice(const std::u16string &serial, const std::vector<std::pair<ULONG, ULONG>> &ranges,
                                   ULONG dsd)
{
    std::vector<uint8_t> all;
    for (auto &r : ranges) {
        auto rec = BulkRangeRecord(r.first, r.second);
        all.insert(all.end(), rec.begin(), rec.end());
    }
    Script(serial, 0x22202C, Word((ULONG)ranges.size()));
    Script(serial, 0x222030, BytesReply(all));
    Script(serial, 0x222034, Word(dsd));
}

}  // namespace sim
