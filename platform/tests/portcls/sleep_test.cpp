// System sleep in Windows' order: port class, as its device's power policy owner, takes the device to
// D3 with a device power IRP of its own (the bus sees it) before the system sleeps, and to D0 again
// after the system power IRP on waking.
#include "portcls_fixture.h"

namespace pctest {
namespace {

class SystemSleep : public PortClassFixture {};

TEST_F(SystemSleep, SleepAndWakeReachTheBusAsDevicePowerIrps)
{
    Plug();
    Run([&] {
        ASSERT_EQ(standin::ThePnpManager().Sleep(), STATUS_SUCCESS);
        EXPECT_EQ(standin::ThePnpManager().DevicePower(pdo_), PowerDeviceD3) << "the PDO is in D3";
        ASSERT_EQ(standin::ThePnpManager().Wake(), STATUS_SUCCESS);
        EXPECT_EQ(standin::ThePnpManager().DevicePower(pdo_), PowerDeviceD0) << "the PDO is back in D0";
    });
    int down = Log().Find("Adapter::PowerChangeState D3");
    ASSERT_GE(down, 0);
    EXPECT_GT(Log().Find("Adapter::PowerChangeState D0", down), down);
}

}  // namespace
}  // namespace pctest
