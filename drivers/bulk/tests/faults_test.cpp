// Failures along the load and start paths: a refused driver entry and allocation failures, each
// leaving nothing behind.
#include "bulk_fixture.h"

#include "standin/portcls.h"
#include "wpptrace.h"

using namespace standin;

namespace blktest {
namespace {

const GUID kBulkTraceGuid = trace::GuidFromParts(0x4E4A5398, 0xBCD0, 0x49AB, 0x8C2C, 0xDEF58B88E707ULL);

class FaultTest : public BulkDriverTest {};

// A filter above the driver that puts its own value in FsContext2 before the create goes down and
// notes what the create left there.
struct CreateFilter {
    PDEVICE_OBJECT lower = nullptr;
    NTSTATUS status = STATUS_PENDING;
    PVOID contextAfter = nullptr;
};
ULONG g_foreignContext;

NTSTATUS FilterCreateDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *f = static_cast<CreateFilter *>(context);
    f->status = irp->IoStatus.Status;
    f->contextAfter = IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *f = *static_cast<CreateFilter **>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_CREATE) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(f->lower, irp);
    }
    stack->FileObject->FsContext2 = &g_foreignContext;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, FilterCreateDone, f, TRUE, TRUE, TRUE);
    return IoCallDriver(f->lower, irp);
}

// References the adapter holds now (an AddRef and Release pair reads them).
ULONG References(PUNKNOWN adapter)
{
    adapter->AddRef();
    return adapter->Release();
}

TEST_F(FaultTest, AFailedDriverEntryStopsItsTracingBeforeItReturns)
{
    PcFailNextInitialize(STATUS_INSUFFICIENT_RESOURCES);
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    EXPECT_FALSE(Started(p));
    EXPECT_EQ(IoFindDriver(sim::install::kBulkService), nullptr);
    EXPECT_FALSE(trace::IsRegistered(kBulkTraceGuid));
    Unplug(p);
    // The next load starts afresh, with tracing, and stops it at unload.
    Plugged &again = Plug(sim::N2Profile::BulkSuperSpeed());
    EXPECT_TRUE(Started(again));
    EXPECT_TRUE(trace::IsRegistered(kBulkTraceGuid));
    Unplug(again);
    EXPECT_FALSE(trace::IsRegistered(kBulkTraceGuid));
}

TEST_F(FaultTest, AllocationFailuresOnTheStartPathLeaveNothingBehind)
{
    const ULONG tags[] = {PCCR_POOL_TAG, PCNW_POOL_TAG, USBA_POOL_TAG, DATR_POOL_TAG};
    int64_t baseline = PoolOutstanding();
    for (ULONG tag : tags) {
        SCOPED_TRACE(TagName(tag));
        PoolFailTag(tag, true);
        Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
        PoolFailReset();
        EXPECT_FALSE(Started(p));
        Unplug(p);
        IoWaitForDeferredWork();
        EXPECT_EQ(IoFindDriver(sim::install::kBulkService), nullptr);
        EXPECT_EQ(PoolOutstanding(), baseline) << PoolLeakReport();
    }
    // After all that, the device starts normally.
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    EXPECT_TRUE(Started(p));
}

TEST_F(FaultTest, AChannelOpenLeavesAnotherDriversFileContextAlone)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    PDEVICE_OBJECT fdo = Fdo(p);
    PUNKNOWN adapter = Adapter(p);
    const ULONG references = References(adapter);
    const int64_t contexts = PoolStats(USBA_POOL_TAG).allocations;

    CreateFilter filter;
    PDRIVER_OBJECT filters = IoCreatePlatformDriver(u"blkfilters");
    ASSERT_NE(filters, nullptr);
    for (auto &major : filters->MajorFunction) major = FilterDispatch;
    PDEVICE_OBJECT above = nullptr;
    ASSERT_EQ(IoCreateDevice(filters, sizeof(CreateFilter *), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &above),
              STATUS_SUCCESS);
    *static_cast<CreateFilter **>(above->DeviceExtension) = &filter;
    above->Flags |= fdo->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    filter.lower = IoAttachDeviceToDeviceStack(above, fdo);
    above->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(filter.lower, fdo);

    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(OpenChannel(p, &file), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(file, nullptr);
    Close(file);
    EXPECT_EQ(filter.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(filter.contextAfter, &g_foreignContext) << "the failed open changed a context it does not own";
    EXPECT_EQ(References(adapter), references) << "the client-port reference of the failed open was kept";
    EXPECT_EQ(PoolStats(USBA_POOL_TAG).allocations, contexts) << "the client context was not freed";

    IoDetachDevice(fdo);
    IoDeleteDevice(above);
    // Without the filter the same open is a client.
    ASSERT_EQ(OpenChannel(p, &file), STATUS_SUCCESS);
    ULONG speed = 0;
    EXPECT_EQ(Control(file, IOCTL_BLK_GET_USB_SPEED, nullptr, 0, &speed, 4), STATUS_SUCCESS);
    Close(file);
}

TEST_F(FaultTest, AChannelOpenBeforeTheAdapterIsInstalledIsNotReady)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    // The extension names no adapter until start-device has installed the subdevice: an open
    // through an interface that is already enabled meets that state.
    BlkDeviceExtension *extension = BlkExtension(Fdo(p));
    PUNKNOWN adapter = extension->Adapter;
    const ULONG references = References(adapter);
    const int64_t contexts = PoolStats(USBA_POOL_TAG).allocations;
    extension->Adapter = nullptr;
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(OpenChannel(p, &file), STATUS_DEVICE_NOT_READY);
    Close(file);
    extension->Adapter = adapter;
    EXPECT_EQ(PoolStats(USBA_POOL_TAG).allocations, contexts) << "the client context was not freed";
    EXPECT_EQ(References(adapter), references);
    ASSERT_EQ(OpenChannel(p, &file), STATUS_SUCCESS);
    Close(file);
}

TEST_F(FaultTest, AnOpenWithoutAStartedAdapterIsRefused)
{
    // A stored start rate without a subdevice name: the start fails and no interface appears.
    sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
    TheRegistry().SetDword(DeviceKey(InstancePathOf(profile)), u"InitialSampleRate", 22050);
    Plugged &p = Plug(profile);
    EXPECT_FALSE(Started(p));
    EXPECT_EQ(Problem(p), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(AudioReferences(p).empty());
}

}  // namespace
}  // namespace blktest
