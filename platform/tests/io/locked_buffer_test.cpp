// Buffers of a process locked for the kernel. A READ or WRITE buffer (direct I/O) is seen at a system
// address of its own, which holds the process's data; what the kernel writes there reaches the process
// when the pages are unlocked, and only for a lock that allows writing. Control buffers and a driver's
// own locks stay one memory with the process's (a count the caller reads while the request is pending).
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "io/io_internal.h"
#include "io_fixture.h"

using namespace standin;

namespace iotest {
namespace {

class LockedBufferTest : public IoTest {
protected:
    PFILE_OBJECT Open()
    {
        InstallDriverNode();
        pdo_ = Plug();
        PFILE_OBJECT f = nullptr;
        EXPECT_EQ(IoOpenFile(InterfacePath(u"\\asio"), GENERIC_READ | GENERIC_WRITE, 0, UserMode, &f), STATUS_SUCCESS);
        return f;
    }
    void Close(PFILE_OBJECT f)
    {
        ObDereferenceObject(f);
        Pnp().Unplug(pdo_);
    }
    // Locked as the I/O manager locks a READ or WRITE buffer.
    static PMDL Lock(void *p, ULONG length, LOCK_OPERATION op)
    {
        PMDL m = IoAllocateMdl(p, length, FALSE, FALSE, nullptr);
        EXPECT_EQ(ProbeAndLockPages(m, UserMode, op, true), STATUS_SUCCESS);
        return m;
    }
    static void ClearEvents()
    {
        std::lock_guard<std::mutex> g(TheState().lock);
        TheState().events.clear();
    }
    static PUCHAR System(PMDL m) { return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority)); }
    static void Unlock(PMDL m)
    {
        MmUnlockPages(m);
        IoFreeMdl(m);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(LockedBufferTest, TheSystemAddressIsNotTheProcesssAndHoldsItsData)
{
    std::vector<UCHAR> buffer(3 * PAGE_SIZE);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = (UCHAR)(i * 7);
    PUCHAR user = buffer.data() + 100;
    const ULONG length = 2 * PAGE_SIZE;
    PMDL m = Lock(user, length, IoWriteAccess);
    PUCHAR system = System(m);
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, user) << "the kernel sees the buffer at an address of its own";
    EXPECT_EQ(std::memcmp(system, user, length), 0) << "with the process's data";
    system[0] = 0xA1;
    system[length - 1] = 0xA2;
    buffer[50] = 0x77;  // the process keeps using the rest of the page
    buffer[100 + length] = 0x78;
    Unlock(m);
    EXPECT_EQ(buffer[100], 0xA1) << "the kernel's writes reach the process at the unlock";
    EXPECT_EQ(buffer[100 + length - 1], 0xA2);
    EXPECT_EQ(buffer[50], 0x77) << "bytes beside the buffer are not written back";
    EXPECT_EQ(buffer[100 + length], 0x78);
}

TEST_F(LockedBufferTest, ALockForReadingIsNeverWrittenBack)
{
    std::vector<UCHAR> buffer(200, 0x42);
    PMDL m = Lock(buffer.data(), (ULONG)buffer.size(), IoReadAccess);
    PUCHAR system = System(m);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[199], 0x42);
    std::memset(system, 0xEE, buffer.size());  // a driver writing a buffer it locked for reading
    Unlock(m);
    EXPECT_EQ(buffer, std::vector<UCHAR>(200, 0x42));
}

// Direct requests: METHOD_OUT_DIRECT and READ lock the buffer for writing, METHOD_IN_DIRECT for reading.
TEST_F(LockedBufferTest, DirectRequestsDeliverWhatTheDriverWroteOnlyForOutput)
{
    PFILE_OBJECT f = Open();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *name;
        UCHAR major;
        ULONG code;
        UCHAR first, last;  // the buffer after completion (96 bytes)
        const char *seen;   // what the driver read, when it tells
    } cases[] = {
        {"METHOD_OUT_DIRECT", IRP_MJ_DEVICE_CONTROL, IOCTL_IOTEST_FILL, 0x00, 95, nullptr},
        {"READ", IRP_MJ_READ, 0, 0xA0, 0xA0 + 95, nullptr},
        {"METHOD_IN_DIRECT", IRP_MJ_DEVICE_CONTROL, IOCTL_IOTEST_FILL_IN, 0x42, 0x43, "saw 42 43"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearEvents();
        std::vector<UCHAR> buffer(96, 0x42);
        buffer[95] = 0x43;
        IoRequest r;
        r.major = c.major;
        r.ioControlCode = c.code;
        r.output = buffer.data();
        r.outputLength = (ULONG)buffer.size();
        EXPECT_EQ(IoSendRequestSync(f, std::move(r)), STATUS_SUCCESS);
        EXPECT_EQ(buffer[0], c.first);
        EXPECT_EQ(buffer[95], c.last);
        if (c.seen) {
            EXPECT_EQ(TheState().Events(), std::vector<std::string>{c.seen});
        }
    }
    Close(f);
}

// A pending request completed later in another context: the system address is valid there; the
// requester's address is not, so what a driver writes through it is lost.
TEST_F(LockedBufferTest, APendingRequestFilledLaterDeliversOnlyThroughTheSystemAddress)
{
    PFILE_OBJECT f = Open();
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *name;
        FillVia via;
        bool fromThread;
        bool delivered;
    } cases[] = {
        {"system address from a DPC", FillVia::SystemAddress, false, true},
        {"system address from a system thread", FillVia::SystemAddress, true, true},
        {"user address from a DPC", FillVia::UserAddress, false, false},
        {"user address from a system thread", FillVia::UserAddress, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearEvents();
        TheState().fillVia = c.via;
        TheState().pendReads = true;
        std::vector<UCHAR> buffer(64, 0x11);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
        IoRequest r;
        r.major = IRP_MJ_READ;
        r.output = buffer.data();
        r.outputLength = (ULONG)buffer.size();
        r.completion = [&](NTSTATUS st, ULONG_PTR info) {
            status = st;
            information = info;
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        };
        ASSERT_EQ(IoSendRequest(f, std::move(r)), STATUS_PENDING);
        if (c.fromThread)
            CompletePendingFromThread(STATUS_SUCCESS);
        else
            CompletePendingFromDpc(STATUS_SUCCESS);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(information, 64u);
        std::vector<UCHAR> filled(64);
        for (size_t i = 0; i < filled.size(); ++i) filled[i] = (UCHAR)(0x30 + i);
        EXPECT_EQ(buffer, c.delivered ? filled : std::vector<UCHAR>(64, 0x11))
            << "the requester sees what the system address holds";
    }
    Close(f);
}

TEST_F(LockedBufferTest, APartialMdlMapsItsPartOfTheSystemView)
{
    std::vector<UCHAR> buffer(3 * PAGE_SIZE, 0x01);
    PUCHAR user = buffer.data() + 10;
    PMDL m = Lock(user, 2 * PAGE_SIZE + 100, IoWriteAccess);
    const ULONG offset = PAGE_SIZE - 20;
    PMDL part = IoAllocateMdl(user + offset, 64, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(m, part, user + offset, 64);  // the parent is not mapped yet
    PUCHAR partSystem = System(part);
    ASSERT_NE(partSystem, nullptr);
    EXPECT_NE(partSystem, user + offset);
    EXPECT_EQ(System(m) + offset, partSystem) << "the part is the same pages as the whole";
    std::memset(partSystem, 0x5C, 64);  // across a page boundary
    PMDL later = IoAllocateMdl(user + 2 * PAGE_SIZE, 16, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(m, later, user + 2 * PAGE_SIZE, 16);  // the parent is mapped now
    EXPECT_EQ(System(later), System(m) + 2 * PAGE_SIZE);
    System(later)[15] = 0x6D;
    IoFreeMdl(later);
    IoFreeMdl(part);
    Unlock(m);
    EXPECT_EQ(buffer[10 + offset - 1], 0x01);
    EXPECT_EQ(buffer[10 + offset], 0x5C);
    EXPECT_EQ(buffer[10 + offset + 63], 0x5C);
    EXPECT_EQ(buffer[10 + offset + 64], 0x01);
    EXPECT_EQ(buffer[10 + 2 * PAGE_SIZE + 15], 0x6D);
}

TEST_F(LockedBufferTest, AUserMappingOfALockedBufferIsAThirdAddressOfTheSamePages)
{
    std::vector<UCHAR> buffer(PAGE_SIZE + 64, 0x21);
    PMDL m = Lock(buffer.data() + 32, PAGE_SIZE, IoModifyAccess);
    PUCHAR system = System(m);
    auto *view = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(m, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, system);
    EXPECT_NE(view, buffer.data() + 32);
    EXPECT_EQ(view[0], 0x21);
    view[1] = 0x31;
    EXPECT_EQ(system[1], 0x31) << "the process's second mapping and the system address share the pages";
    EXPECT_DEATH(MmUnlockPages(m), "MmUnlockPages of pages still mapped into a process");
    MmUnmapLockedPages(view, m);
    Unlock(m);
    EXPECT_EQ(buffer[33], 0x31);
}

// A buffer the process cannot reach fails its request with STATUS_ACCESS_VIOLATION before the driver
// sees it, and leaves nothing behind (the fixture checks MDLs and locked buffers at teardown).
TEST_F(LockedBufferTest, AnUnreachableBufferFailsTheRequestBeforeTheDriverSeesIt)
{
    PFILE_OBJECT f = Open();
    ASSERT_NE(f, nullptr);
    // Pages: writable, read-only, no access.
    const size_t span = 3 * PAGE_SIZE;
    auto *pages = static_cast<PUCHAR>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x42, 2 * PAGE_SIZE);
    ASSERT_EQ(mprotect(pages + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    ASSERT_EQ(mprotect(pages + 2 * PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
    struct Case {
        const char *name;
        ULONG code;
        void *buffer;
        NTSTATUS expected;
    } cases[] = {
        {"in the first 64 KB", IOCTL_IOTEST_FILL_IN, reinterpret_cast<void *>(0x2000), STATUS_ACCESS_VIOLATION},
        {"no access", IOCTL_IOTEST_FILL_IN, pages + 2 * PAGE_SIZE, STATUS_ACCESS_VIOLATION},
        {"reaching into a page without access", IOCTL_IOTEST_FILL_IN, pages + 2 * PAGE_SIZE - 16, STATUS_ACCESS_VIOLATION},
        {"reaching into a read-only page for output", IOCTL_IOTEST_FILL, pages + PAGE_SIZE - 16, STATUS_ACCESS_VIOLATION},
        {"a read-only page for input", IOCTL_IOTEST_FILL_IN, pages + PAGE_SIZE, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearEvents();
        IoRequest r;
        r.ioControlCode = c.code;
        r.output = c.buffer;
        r.outputLength = 32;
        EXPECT_EQ(IoSendRequestSync(f, std::move(r)), c.expected);
        EXPECT_EQ(TheState().Events().size(), c.expected == STATUS_SUCCESS ? 1u : 0u) << "the driver saw it";
        EXPECT_EQ(IoLiveCounts().mdls, 0);
    }
    EXPECT_EQ(pages[PAGE_SIZE - 16], 0x42) << "a failed probe writes nothing";
    EXPECT_EQ(pages[PAGE_SIZE], 0x42);
    munmap(pages, span);
    Close(f);
}

// A pending control request's output stays the process's memory: what the driver writes through the
// system address while it holds the request is seen at once (the stop count the ASIO driver polls).
TEST_F(LockedBufferTest, APendingControlBufferIsSharedWhileTheDriverHoldsIt)
{
    PFILE_OBJECT f = Open();
    ASSERT_NE(f, nullptr);
    std::vector<UCHAR> buffer(16, 0x11);
    IoRequest r;
    r.ioControlCode = IOCTL_IOTEST_PEND_DIRECT;
    r.output = buffer.data();
    r.outputLength = (ULONG)buffer.size();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    r.completion = [&](NTSTATUS, ULONG_PTR) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); };
    ASSERT_EQ(IoSendRequest(f, std::move(r)), STATUS_PENDING);
    PIRP irp = TakeQueued();
    ASSERT_NE(irp, nullptr);
    System(irp->MdlAddress)[3] = 0x99;
    EXPECT_EQ(buffer[3], 0x99) << "seen while the request is pending";
    buffer[4] = 0x55;
    EXPECT_EQ(System(irp->MdlAddress)[4], 0x55) << "and the other way";
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(buffer[3], 0x99);
    EXPECT_EQ(buffer[4], 0x55);
    Close(f);
}

TEST_F(LockedBufferTest, ADriverProbingAnUnreachableBufferItselfIsStopped)
{
    // Windows raises the probe's failure as an exception for the driver to catch; there is none here.
    auto probe = [] {
        PMDL m = IoAllocateMdl(reinterpret_cast<void *>(0x3000), 16, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(m, UserMode, IoReadAccess);
    };
    EXPECT_DEATH(probe(), "MmProbeAndLockPages of .* raised 0xC0000005");
}

TEST_F(LockedBufferTest, ALockedBufferLeftLockedIsReported)
{
    UCHAR buffer[16] = {};
    PMDL m = Lock(buffer, sizeof buffer, IoWriteAccess);
    EXPECT_EQ(IoLeakReport(), "1 MDLs, 1 locked process buffers");
    Unlock(m);
    EXPECT_EQ(IoLeakReport(), "");
}

}  // namespace
}  // namespace iotest
