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
