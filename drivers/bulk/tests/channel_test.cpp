// The private channel's handle lifecycle around the stop notification, power transitions and
// removal while a client streams.
#include "bulk_fixture.h"

#include <atomic>

using namespace standin;

namespace blktest {
namespace {

// One request in flight and what it completed with.
struct Pending {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    ULONG buffer[4] = {};
};

class ChannelTest : public BulkDriverTest {
protected:
    // A handle on the channel (cleanup comes when it closes) and its file object.
    struct Handle {
        HANDLE handle = nullptr;
        PFILE_OBJECT file = nullptr;
    };
    Handle Open(const Plugged &p)
    {
        Handle h;
        std::u16string path = AudioInterfacePath(p) + u"\\asio";
        EXPECT_EQ(IoOpenFileHandle(path, GENERIC_READ | GENERIC_WRITE, 0, KernelMode, true, &h.handle), STATUS_SUCCESS);
        if (h.handle)
            ObReferenceObjectByHandle(h.handle, 0, *IoFileObjectType, KernelMode, (PVOID *)&h.file, nullptr);
        return h;
    }
    static void CloseHandle(Handle &h)
    {
        if (h.file) ObDereferenceObject(h.file);
        if (h.handle) ZwClose(h.handle);
        h = {};
    }
    static NTSTATUS Send(PFILE_OBJECT file, UCHAR major, ULONG code, Pending &p)
    {
        IoRequest r;
        r.major = major;
        r.ioControlCode = code;
        r.output = p.buffer;
        r.outputLength = sizeof p.buffer;
        r.mode = KernelMode;
        r.completion = [&p](NTSTATUS s, ULONG_PTR) {
            p.status = s;
            p.done = true;
        };
        return IoSendRequest(file, r);
    }
};

TEST_F(ChannelTest, APendingStopNotificationEndsAtCleanup)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    Handle h = Open(p);
    Pending wait;
    EXPECT_EQ(Send(h.file, IRP_MJ_DEVICE_CONTROL, IOCTL_BLK_WAIT_STOP, wait), STATUS_PENDING);
    EXPECT_FALSE(wait.done);
    CloseHandle(h);  // the notification still holds the file: cleanup must end it
    IoWaitForDeferredWork();
    EXPECT_TRUE(wait.done);
    EXPECT_EQ(wait.status, STATUS_SUCCESS);
}

TEST_F(ChannelTest, APendingStopNotificationCanBeCancelled)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    Handle h = Open(p);
    Pending wait;
    EXPECT_EQ(Send(h.file, IRP_MJ_DEVICE_CONTROL, IOCTL_BLK_WAIT_STOP, wait), STATUS_PENDING);
    Pending second;
    EXPECT_EQ(Send(h.file, IRP_MJ_DEVICE_CONTROL, IOCTL_BLK_WAIT_STOP, second), STATUS_DEVICE_BUSY);
    IoCancelThreadRequests(h.file, KeGetCurrentThread());
    EXPECT_TRUE(wait.done);
    EXPECT_EQ(wait.status, STATUS_CANCELLED);
    CloseHandle(h);
}

TEST_F(ChannelTest, LowPowerSuspendsClientsWithOrWithoutAQueryAndFullPowerResumesThem)
{
    for (bool query : {true, false}) {
        SCOPED_TRACE(query ? "query first" : "no query");
        Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
        ASSERT_TRUE(Started(p));
        Handle h = Open(p);
        const BlkClaimParams both = {1, 1, 0, 0};
        ASSERT_EQ(Control(h.file, IOCTL_BLK_CLAIM, &both, sizeof both, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(Control(h.file, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        Pending wait;
        ASSERT_EQ(Send(h.file, IRP_MJ_DEVICE_CONTROL, IOCTL_BLK_WAIT_STOP, wait), STATUS_PENDING);
        if (query) {
            ASSERT_EQ(ThePnpManager().Suspend(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
        }
        EXPECT_TRUE(wait.done);
        EXPECT_EQ(wait.status, STATUS_SUCCESS);
        Pending read;
        EXPECT_EQ(Send(h.file, IRP_MJ_READ, 0, read), STATUS_UNSUCCESSFUL);  // suspended

        p.device->ClearRecords();
        if (query) {
            ASSERT_EQ(ThePnpManager().Resume(), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
        }
        Pending again;
        EXPECT_EQ(Send(h.file, IRP_MJ_READ, 0, again), STATUS_PENDING);  // resumed: reads queue
        IoCancelThreadRequests(h.file, KeGetCurrentThread());
        EXPECT_EQ(again.status, STATUS_CANCELLED);

        // Back at full power the next start selects the clock source and sets the rate again.
        ASSERT_EQ(Control(h.file, IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(Control(h.file, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        size_t selector = 0;
        for (const auto &r : Requests(p, 0x21, 1))
            if ((r.setup.wIndex >> 8) == sim::n2::kClockSelector) ++selector;
        EXPECT_GE(selector, 1u);
        ASSERT_EQ(Control(h.file, IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
        CloseHandle(h);
        Unplug(p);
    }
}

TEST_F(ChannelTest, RemovalWhileAClientStreamsCancelsItsRequestsAndRefusesNewStarts)
{
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    ASSERT_TRUE(Started(p));
    Handle h = Open(p);
    const BlkClaimParams both = {1, 1, 0, 0};
    ASSERT_EQ(Control(h.file, IOCTL_BLK_CLAIM, &both, sizeof both, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(h.file, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    Pending read;
    ASSERT_EQ(Send(h.file, IRP_MJ_READ, 0, read), STATUS_PENDING);
    UsbUnplug(p.pdo);
    EXPECT_TRUE(read.done);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(Control(h.file, IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0), STATUS_DELETE_PENDING);
    EXPECT_EQ(Control(h.file, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_DELETE_PENDING);
    CloseHandle(h);
    p.pdo = nullptr;
    UsbWaitForRemovals();
}

}  // namespace
}  // namespace blktest
