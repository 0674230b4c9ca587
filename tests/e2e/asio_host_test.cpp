// The simulated ASIO host itself on the installed package: what it finds under the ASIO key and
// what it reports when a driver is missing or refuses to start.
#include "e2e_fixture.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, HostListsTheRegisteredDriversWithTheirServers)
{
    std::vector<sim::AsioDriverEntry> list;
    AsAdmin([&] { list = sim::ListAsioDrivers(); });
    ASSERT_GE(list.size(), 2u);
    bool iso = false, bulk = false;
    for (const sim::AsioDriverEntry &e : list) {
        EXPECT_TRUE(e.clsidValid);
        EXPECT_FALSE(e.serverPath.empty());
        iso = iso || (e.name == kIsoAsioName && e.clsid == kIsoAsioClsid);
        bulk = bulk || (e.name == kBulkAsioName && e.clsid == kBulkAsioClsid);
    }
    EXPECT_TRUE(iso);
    EXPECT_TRUE(bulk);
}

TEST_F(EndToEnd, HostReportsAMissingDriverAndADriverThatFindsNoDevice)
{
    sim::AsioHostOptions o;
    o.driverName = u"No Such Driver";
    sim::AsioHostReport r = Play(o);
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(r.ok());

    for (const char16_t *name : {kIsoAsioName, kBulkAsioName}) {
        o.driverName = name;
        r = Play(o);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.createResult, S_OK);
        EXPECT_EQ(r.initResult, ASIOFalse) << "no device plugged";
        EXPECT_EQ(r.releaseCount, 0u);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.switches, 0u);
        if (name == kIsoAsioName) {
            EXPECT_EQ(r.errorMessage, "No device\n") << "the driver's own text reaches the host";
        }
    }
}

}  // namespace
}  // namespace e2e
