// MDLs: page allocations that may come back short, mappings that may fail, partial MDLs.
#include <sys/mman.h>

#include "io_fixture.h"
#include "standin/usermode.h"

using namespace standin;

namespace iotest {
namespace {

// Fixture for the MDL tests: a test may cap page allocations or arm mapping failures, and TearDown
// disarms both so the next test starts unrestricted.
class MdlTest : public IoTest {
protected:
    void TearDown() override
    {
        // Zero lifts the cap (the zero-limit cases below get every byte they ask for) and cancels
        // any armed failures; this runs even when an assertion ends the test early.
        IoLimitPageAllocations(0);
        IoFailNextMappings(0);
        IoTest::TearDown();
    }
    // Allocates from the whole physical range with no skip and cached memory; flags pass straight
    // through, so MM_ALLOCATE_FULLY_REQUIRED turns a short allocation into none.
    static PMDL Pages(SIZE_T bytes, ULONG flags = 0)
    {
        PHYSICAL_ADDRESS low{}, high{}, skip{};
        // -1 sets every bit, making the highest acceptable address unbounded.
        high.QuadPart = -1;
        return MmAllocatePagesForMdlEx(low, high, skip, bytes, MmCached, flags);
    }
};

TEST_F(MdlTest, PageAllocationsMayReturnFewerBytesThanAsked)
{
    // One allocation case; traced: a cap of 2 pages against 5 asked gives 2 pages, the same with
    // MM_ALLOCATE_FULLY_REQUIRED gives no MDL, half a page of cap cannot supply one page so no
    // MDL, and 100 bytes asked with no cap gives a byte count of 100, not a whole page.
    struct Case {
        SIZE_T limit;
        SIZE_T asked;
        ULONG flags;
        ULONG got;  // 0: no MDL
    } cases[] = {
        {0, 3 * PAGE_SIZE, 0, 3 * PAGE_SIZE},
        {0, 100, 0, 100},
        {2 * PAGE_SIZE, 5 * PAGE_SIZE, 0, 2 * PAGE_SIZE},
        {2 * PAGE_SIZE, 5 * PAGE_SIZE, MM_ALLOCATE_FULLY_REQUIRED, 0},
        {PAGE_SIZE / 2, PAGE_SIZE, 0, 0},
    };
    for (auto &c : cases) {
        // The cap set here stays in force until the next case sets its own or TearDown clears it.
        IoLimitPageAllocations(c.limit);
        PMDL m = Pages(c.asked, c.flags);
        if (!c.got) {
            EXPECT_EQ(m, nullptr) << c.limit << "/" << c.asked;
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(MmGetMdlByteCount(m), c.got);
        auto *p = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE,
                                                                   NormalPagePriority | MdlMappingNoExecute));
        ASSERT_NE(p, nullptr);
        // Fresh pages read as zero at both ends of the granted range, e.g. index 2*PAGE_SIZE-1 in
        // the capped case.
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[c.got - 1], 0);
        p[c.got - 1] = 1;  // the whole range is ours
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(m, NormalPagePriority), p);  // already mapped: same address
        // Teardown order matters: unmap first, since freeing still-mapped pages is fatal, then
        // free the pages, then the MDL structure itself.
        MmUnmapLockedPages(p, m);
        MmFreePagesFromMdl(m);
        ExFreePool(m);
    }
}

TEST_F(MdlTest, AFailedMappingIsReportedAndTheNextOneWorks)
{
    UCHAR buf[64];
    PMDL m = IoAllocateMdl(buf, sizeof buf, FALSE, FALSE, nullptr);
    // The buffer must be locked before it can be mapped; write access because the test treats it
    // as an output.
    MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
    // Exactly one mapping request fails; the following one is unaffected.
    IoFailNextMappings(1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m, NormalPagePriority | MdlMappingNoExecute), nullptr);
    // For a locked kernel buffer the system address is the buffer's own address.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(m, NormalPagePriority | MdlMappingNoExecute), buf);
    MmUnlockPages(m);  // unmaps too
    IoFreeMdl(m);
    // Zero live mappings shows the failed attempt left none and the unlock released the successful
    // one.
    EXPECT_EQ(IoLiveCounts().mappings, 0);
}

TEST_F(MdlTest, ADriverSeesTheFailedMappingAndTheRequestLeavesNothingBehind)
{
    InstallDriverNode();
    PDEVICE_OBJECT pdo = Plug();
    PFILE_OBJECT f = nullptr;
    ASSERT_EQ(IoOpenFile(InterfacePath(u"\\asio"), GENERIC_READ, 0, UserMode, &f), STATUS_SUCCESS);
    UCHAR out[32];
    // The first pass arms one failure, so the driver's mapping fails and the request ends with
    // STATUS_INSUFFICIENT_RESOURCES; the failure is used up there, so the second pass succeeds.
    for (NTSTATUS expected : {STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}) {
        if (expected != STATUS_SUCCESS) IoFailNextMappings(1);
        IoRequest r;
        r.ioControlCode = IOCTL_IOTEST_FILL;
        r.output = out;
        r.outputLength = sizeof out;
        EXPECT_EQ(IoSendRequestSync(f, std::move(r)), expected);
        // Checked after each pass: whether the request failed or succeeded, no MDL or mapping
        // outlives it.
        EXPECT_EQ(IoLiveCounts().mdls, 0);
        EXPECT_EQ(IoLiveCounts().mappings, 0);
    }
    ObDereferenceObject(f);
    Pnp().Unplug(pdo);
}

TEST_F(MdlTest, APartialMdlMapsIntoItsParentsMapping)
{
    PMDL m = Pages(3 * PAGE_SIZE);
    auto *p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority | MdlMappingNoExecute));
    ASSERT_NE(p, nullptr);
    // The window starts 16 bytes into the second page and is 100 bytes long, so its system address
    // must be p + PAGE_SIZE + 16, inside the parent's mapping.
    PMDL part = IoAllocateMdl((PCHAR)MmGetMdlVirtualAddress(m) + PAGE_SIZE + 16, 100, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(m, part, (PCHAR)MmGetMdlVirtualAddress(m) + PAGE_SIZE + 16, 100);
    EXPECT_EQ(MmGetMdlByteCount(part), 100u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(part, NormalPagePriority), p + PAGE_SIZE + 16);
    // The partial MDL is freed first, while the parent's pages and mapping it refers to still
    // exist.
    IoFreeMdl(part);
    MmUnmapLockedPages(p, m);
    MmFreePagesFromMdl(m);
    ExFreePool(m);
}

// mincore fails for a range not mapped in this process, so its return code alone tells whether the
// view still exists; the residency byte is ignored and PAGE_ALIGN gives the page-aligned start it
// needs.
bool ViewStillMapped(const void *p)
{
    unsigned char resident;
    return mincore(PAGE_ALIGN(p), PAGE_SIZE, &resident) == 0;
}

TEST_F(MdlTest, AUserMappingIsAViewOfThePagesAtItsOwnAddressUntilUnmapped)
{
    PMDL m = Pages(2 * PAGE_SIZE);
    auto *kernel = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE,
                                                                    NormalPagePriority));
    auto *user = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(m, UserMode, MmCached, nullptr, FALSE,
                                                                  NormalPagePriority));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, kernel) << "a process sees the pages at an address of its own";
    // Two live mappings: the kernel one and the user view.
    EXPECT_EQ(IoLiveCounts().mappings, 2);
    // Writes in each direction, one on the second page, show both addresses reach the same pages.
    kernel[PAGE_SIZE + 5] = 0x5A;
    EXPECT_EQ(user[PAGE_SIZE + 5], 0x5A);
    user[3] = 0xC3;
    EXPECT_EQ(kernel[3], 0xC3);
    MmUnmapLockedPages(user, m);
    EXPECT_FALSE(ViewStillMapped(user)) << "the view is gone";
    // Removing the user view leaves the kernel mapping and its data intact.
    EXPECT_EQ(kernel[3], 0xC3);
    MmUnmapLockedPages(kernel, m);
    EXPECT_EQ(IoLiveCounts().mappings, 0);
    MmFreePagesFromMdl(m);
    ExFreePool(m);
}

TEST_F(MdlTest, ABufferInAUserViewIsLockedAsItsPagesAndMappedAtTheSystemAddress)
{
    PMDL pages = Pages(2 * PAGE_SIZE);
    auto *kernel = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(pages, NormalPagePriority));
    auto *user = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(pages, UserMode, MmCached, nullptr, FALSE,
                                                                  NormalPagePriority));
    ASSERT_NE(user, nullptr);
    // A request's buffer inside the view, as a process passes it for direct I/O.
    PMDL m = IoAllocateMdl(user + PAGE_SIZE - 8, 16, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(m, UserMode, IoWriteAccess);
    auto *system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
    // The 16-byte buffer straddles a page boundary, starting 8 bytes before the end of the first
    // page, so system[15] is user[PAGE_SIZE + 7].
    EXPECT_EQ(system, kernel + PAGE_SIZE - 8) << "the system address is not the process's";
    system[15] = 0x77;
    EXPECT_EQ(user[PAGE_SIZE + 7], 0x77);
    user[PAGE_SIZE - 8] = 0x11;
    EXPECT_EQ(system[0], 0x11);
    // The request's MDL is released before the view it lies in, and both mappings go before the
    // pages are freed.
    MmUnlockPages(m);
    IoFreeMdl(m);
    MmUnmapLockedPages(user, pages);
    MmUnmapLockedPages(kernel, pages);
    MmFreePagesFromMdl(pages);
    ExFreePool(pages);
}

TEST_F(MdlTest, FreeingPagesAProcessStillSeesIsFatal)
{
    // The death test runs the block in a child process, so the pages it leaks there do not reach
    // the fixture's checks.
    EXPECT_DEATH({
        PMDL m = Pages(PAGE_SIZE);
        MmMapLockedPagesSpecifyCache(m, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        MmFreePagesFromMdl(m);
    }, "MmFreePagesFromMdl on pages still mapped into a process");
}

TEST_F(MdlTest, AUserMappingIsUnmappedOnlyInTheProcessThatMappedIt)
{
    Process *a = CreateUserProcess();
    Process *b = CreateUserProcess();
    PMDL m = Pages(PAGE_SIZE);
    PVOID user;
    {
        ProcessScope in(a);
        user = MmMapLockedPagesSpecifyCache(m, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    // Only the child process dies here, so the parent's mapping in a still exists and is unmapped
    // below.
    EXPECT_DEATH({
        ProcessScope in(b);
        MmUnmapLockedPages(user, m);
    }, "MmUnmapLockedPages of a user-space mapping .* outside the process that mapped it");
    {
        ProcessScope in(a);
        MmUnmapLockedPages(user, m);
    }
    // The pages are freed only once no process view remains; the test above shows that order is
    // required.
    MmFreePagesFromMdl(m);
    ExFreePool(m);
    EndUserProcess(a);
    EndUserProcess(b);
}

// A kernel mapping made by MmGetSystemAddressForMdlSafe also counts as a mapping that blocks
// freeing.
TEST_F(MdlTest, FreeingPagesThatAreStillMappedIsFatal)
{
    EXPECT_DEATH({
        PMDL m = Pages(PAGE_SIZE);
        MmGetSystemAddressForMdlSafe(m, NormalPagePriority);
        MmFreePagesFromMdl(m);
    }, "still mapped");
}

}  // namespace
}  // namespace iotest
