// A driver loaded by service name with a named control device and a symbolic link, kernel-side opens
// (ZwCreateFile, IoGetDeviceObjectPointer), stack references and remove locks.
#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

std::vector<std::string> g_calls;

NTSTATUS ControlDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    g_calls.push_back("major " + std::to_string(s->MajorFunction) + " name " +
                      std::to_string(s->FileObject ? s->FileObject->FileName.Length / 2 : -1));
    ULONG_PTR info = 0;
    if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) info = s->Parameters.DeviceIoControl.InputBufferLength;
    if (s->MajorFunction == IRP_MJ_READ || s->MajorFunction == IRP_MJ_WRITE) {
        // Buffered I/O: the data is in the system buffer, never behind an MDL.
        auto *b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        info = s->Parameters.Read.Length;
        if (!b || irp->MdlAddress) info = 0;
        else if (s->MajorFunction == IRP_MJ_READ) memset(b, 0x77, info);
        else g_calls.push_back("wrote " + std::to_string(b[0]) + " at " + std::to_string(s->Parameters.Write.ByteOffset.QuadPart));
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID ControlUnload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\IoTestControl");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(driver->DeviceObject);
    g_calls.push_back("unload");
}

NTSTATUS ControlEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    g_calls.push_back("entry " + std::to_string(registryPath->Length / 2));
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\IoTestControl");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\IoTestControl");
    PDEVICE_OBJECT dev;
    NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    st = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    for (auto &f : driver->MajorFunction) f = ControlDispatch;
    driver->DriverUnload = ControlUnload;
    return STATUS_SUCCESS;
}

class LegacyTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        g_calls.clear();
        RegisterBuiltinDriver(u"iotestctl", ControlEntry);
        ASSERT_EQ(IoLoadDriver(u"iotestctl", &driver_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(IoUnloadDriver(u"iotestctl"), STATUS_SUCCESS);
        IoTest::TearDown();
    }
    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(LegacyTest, ADriverLoadedByServiceNameGetsItsRegistryPathAndIsReadyAfterEntry)
{
    EXPECT_EQ(g_calls[0], "entry " + std::to_string(wcslen(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\iotestctl")));
    EXPECT_EQ(driver_->DeviceObject->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(std::u16string(driver_->DriverName.Buffer, driver_->DriverName.Length / 2), u"\\Driver\\iotestctl");
    PDRIVER_OBJECT again;
    EXPECT_EQ(IoLoadDriver(u"IOTESTCTL", &again), STATUS_SUCCESS);
    EXPECT_EQ(again, driver_);
    EXPECT_EQ(g_calls.size(), 1u);  // loaded once
}

TEST_F(LegacyTest, NamesResolveThroughSymbolicLinksInEveryForm)
{
    struct Case {
        const char16_t *name;
        NTSTATUS status;
        int fileNameChars;
    } cases[] = {
        {u"\\Device\\IoTestControl", STATUS_SUCCESS, 0},
        {u"\\??\\IoTestControl", STATUS_SUCCESS, 0},
        {u"\\\\.\\iotestcontrol", STATUS_SUCCESS, 0},
        {u"\\DosDevices\\IoTestControl\\sub", STATUS_SUCCESS, 4},
        {u"\\Device\\IoTestControlX", STATUS_OBJECT_NAME_NOT_FOUND, -1},
        {u"\\??\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, -1},
    };
    for (auto &c : cases) {
        g_calls.clear();
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(IoOpenFile(c.name, GENERIC_READ, 0, KernelMode, &f), c.status);
        if (!f) continue;
        EXPECT_EQ(g_calls[0], "major 0 name " + std::to_string(c.fileNameChars));
        ObDereferenceObject(f);
    }
}

TEST_F(LegacyTest, KernelOpensSendCreateCleanupAndClose)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\??\\IoTestControl");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h;
    IO_STATUS_BLOCK iosb;
    g_calls.clear();
    ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, (ULONG_PTR)FILE_OPENED);
    UCHAR in[3] = {};
    ASSERT_EQ(ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, 0),
                                    in, sizeof in, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    ZwClose(h);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"major 0 name 0", "major 14 name 0", "major 18 name 0", "major 2 name 0"}));

    g_calls.clear();
    PFILE_OBJECT f;
    PDEVICE_OBJECT d;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &f, &d), STATUS_SUCCESS);
    EXPECT_EQ(d, driver_->DeviceObject);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"major 0 name 0", "major 18 name 0"}));  // its handle is gone already
    ObDereferenceObject(f);
    EXPECT_EQ(g_calls.back(), "major 2 name 0");
}

TEST_F(LegacyTest, AnExclusiveDeviceTakesOneOpenAtATime)
{
    driver_->DeviceObject->Flags |= DO_EXCLUSIVE;
    PFILE_OBJECT a = nullptr, b = nullptr;
    ASSERT_EQ(IoOpenFile(u"\\\\.\\IoTestControl", GENERIC_READ, 0, UserMode, &a), STATUS_SUCCESS);
    EXPECT_EQ(IoOpenFile(u"\\\\.\\IoTestControl", GENERIC_READ, 0, UserMode, &b), STATUS_ACCESS_DENIED);
    ObDereferenceObject(a);
    ASSERT_EQ(IoOpenFile(u"\\\\.\\IoTestControl", GENERIC_READ, 0, UserMode, &b), STATUS_SUCCESS);
    ObDereferenceObject(b);
}

TEST_F(LegacyTest, ReadAndWriteOnABufferedDeviceGoThroughTheSystemBuffer)
{
    driver_->DeviceObject->Flags |= DO_BUFFERED_IO;
    PFILE_OBJECT f = nullptr;
    ASSERT_EQ(IoOpenFile(u"\\\\.\\IoTestControl", GENERIC_READ | GENERIC_WRITE, 0, UserMode, &f), STATUS_SUCCESS);
    UCHAR data[5] = {9, 8, 7, 6, 5};
    IoRequest w;
    w.major = IRP_MJ_WRITE;
    w.input = data;
    w.inputLength = sizeof data;
    w.byteOffset = 512;
    ULONG_PTR info = 0;
    EXPECT_EQ(IoSendRequestSync(f, std::move(w), &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 5u);
    EXPECT_EQ(g_calls.back(), "wrote 9 at 512");
    UCHAR in[6] = {};
    IoRequest r;
    r.major = IRP_MJ_READ;
    r.output = in;
    r.outputLength = 4;
    EXPECT_EQ(IoSendRequestSync(f, std::move(r), &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 4u);
    EXPECT_EQ(in[3], 0x77);
    EXPECT_EQ(in[4], 0);
    ObDereferenceObject(f);
}

TEST_F(LegacyTest, StackReferencesFindTheTopAndTheBase)
{
    PDEVICE_OBJECT base = driver_->DeviceObject;
    PDRIVER_OBJECT filters = IoCreatePlatformDriver(u"filters");
    PDEVICE_OBJECT f1, f2;
    ASSERT_EQ(IoCreateDevice(filters, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &f1), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(filters, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &f2), STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(f1, base), base);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(f2, base), f1);  // onto the top, whatever was named
    EXPECT_EQ(f2->StackSize, 3);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(base);
    EXPECT_EQ(top, f2);
    ObDereferenceObject(top);
    PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(f2);
    EXPECT_EQ(bottom, base);
    ObDereferenceObject(bottom);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(f2);
    EXPECT_EQ(lower, f1);
    ObDereferenceObject(lower);
    IoDetachDevice(f1);
    IoDetachDevice(base);
    EXPECT_EQ(IoGetAttachedDevice(base), base);
    IoDeleteDevice(f2);
    IoDeleteDevice(f1);
}

TEST_F(LegacyTest, UnknownServicesNeitherLoadNorUnload)
{
    PDRIVER_OBJECT other = nullptr;
    EXPECT_EQ(IoLoadDriver(u"no-such-service", &other), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoUnloadDriver(u"no-such-service"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoLiveCounts().driverObjects, 1);
}

TEST_F(LegacyTest, ARemoveLockWaitsForItsHoldersAndRefusesNewOnes)
{
    static IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 'kcLR', 0, 0);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // held by a request
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remove's own
    static bool released = false;
    PKTHREAD t = StartThread("request", []() {
        LARGE_INTEGER d = RelativeMs(50);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        released = true;
        IoReleaseRemoveLock(&lock, nullptr);
    });
    LONGLONG start = Machine::Get().Now();
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    EXPECT_TRUE(released);
    EXPECT_GE(Machine::Get().Now() - start, 50 * 10000);
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
    JoinThread(t);
}

}  // namespace
}  // namespace iotest
