// The simulated ASIO host itself on the installed package: what it finds under the ASIO key and
// what it reports when a driver is missing or refuses to start.
#include "e2e_fixture.h"

#include "sim/asio_host/front_registration.h"
#include "sim/install/package_install.h"
#include "standin/wide.h"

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

// Hosts are 32-bit programs: the installation's regsvr32 step leaves the front driver in the 32-bit
// view only, with its server where the installation put the file; uninstalling takes it away.
TEST_F(EndToEnd, InstallationRegistersTheFrontDriverForThirtyTwoBitHostsAndUninstallingRemovesIt)
{
    auto front = [this](bool wow64) {
        std::vector<sim::AsioDriverEntry> list;
        AsAdmin([&] { list = sim::ListAsioDrivers(); }, wow64);
        for (const sim::AsioDriverEntry &e : list)
            if (e.name == kFrontAsioName) return e;
        return sim::AsioDriverEntry{};
    };
    sim::AsioDriverEntry e = front(true);
    ASSERT_EQ(e.name, kFrontAsioName);
    EXPECT_TRUE(e.clsidValid);
    EXPECT_EQ(e.clsid, kFrontClsid);
    EXPECT_EQ(e.description, kFrontAsioName);
    EXPECT_EQ(_wcsicmp(e.serverPath.c_str(), u"C:\\Windows\\SysWOW64\\kestravo_n2_asio.dll"), 0)
        << StandinNarrow(e.serverPath.c_str());
    EXPECT_TRUE(sim::FrontAsioRegistered());
    EXPECT_TRUE(front(false).name.empty()) << "a 64-bit host does not see the 32-bit driver";

    sim::install::UninstallPackage();
    EXPECT_FALSE(sim::FrontAsioRegistered());
    EXPECT_TRUE(front(true).name.empty());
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
