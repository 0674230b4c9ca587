// Pool accounting, failure injection and the frees Windows treats as fatal.
#include "machine_test.h"

using namespace standin;

namespace {

class Pool : public MachineTest {};

TEST_F(Pool, AccountsByTagAndReportsWhatIsLeft)
{
    const ULONG tagA = 'AtsT', tagB = 'BtsT';
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, tagA);
    PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, tagB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PoolStats(tagA).allocations, 1);
    EXPECT_EQ(PoolStats(tagA).bytes, 100);
    EXPECT_EQ(static_cast<UCHAR *>(b)[39], 0) << "ExAllocatePool2 zeroes";
    ExFreePoolWithTag(a, tagA);
    EXPECT_EQ(PoolStats(tagA).allocations, 0);
    std::string report = PoolLeakReport();
    EXPECT_NE(report.find("'TstB'"), std::string::npos) << report;
    EXPECT_EQ(report.find("'TstA'"), std::string::npos) << report;
    ExFreePool(b);
    EXPECT_EQ(PoolLeakReport(), "");
}

TEST_F(Pool, FailureInjection)
{
    const ULONG tag = 'lIaF';
    PoolFailNth(2);
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
    PVOID third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    PoolFailTag(tag, true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag), nullptr);
    PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'rhtO');
    EXPECT_NE(other, nullptr);
    PoolFailReset();
    PVOID again = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
    EXPECT_NE(again, nullptr);
    for (PVOID p : {first, third, again}) ExFreePoolWithTag(p, tag);
    ExFreePoolWithTag(other, 'rhtO');
}

TEST_F(Pool, BadFreesAreFatal)
{
    const ULONG tag = 'eerF';
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
            ExFreePoolWithTag(p, tag);
            ExFreePoolWithTag(p, tag);
        },
        "BAD_POOL_CALLER.*freed twice");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
            ExFreePoolWithTag(p, 'gnrW');
        },
        "BAD_POOL_CALLER.*'Free'.*'Wrng'");
}

TEST_F(Pool, LookasideEntriesComeFromPoolUnderTheListTag)
{
    const ULONG tag = 'kooL';
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 64, tag, 2);
    PVOID e[3];
    for (auto &p : e) p = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(PoolStats(tag).allocations, 3);
    for (auto &p : e) ExFreeToNPagedLookasideList(&list, p);
    EXPECT_EQ(PoolStats(tag).allocations, 2) << "the list keeps up to its depth";
    PVOID reused = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(PoolStats(tag).allocations, 2);
    ExFreeToNPagedLookasideList(&list, reused);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(PoolStats(tag).allocations, 0);
}

}  // namespace
