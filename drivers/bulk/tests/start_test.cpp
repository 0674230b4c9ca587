// The driver loads from its service, starts on the bulk N-2 profiles, registers its wave
// subdevice under the rate's name and routes "\asio" opens to itself and the rest to port class.
#include "bulk_fixture.h"

#include "standin/ks_client.h"

using namespace standin;

namespace blktest {
namespace {

class StartTest : public BulkDriverTest {};

TEST_F(StartTest, TheBulkProfilesStartWithTheirWaveSubdeviceAndTransferMode)
{
    const sim::N2Profile profiles[] = {sim::N2Profile::BulkSuperSpeed(), sim::N2Profile::BulkHighSpeed()};
    for (const auto &profile : profiles) {
        SCOPED_TRACE(profile.name);
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p)) << std::hex << Problem(p);
        DeviceNodeInfo info;
        ThePnpManager().DeviceOf(p.pdo, &info);
        EXPECT_EQ(info.service, u"KESTRAVO_N2_BLK");
        EXPECT_NE(Adapter(p), nullptr);
        // One shared clock: the subdevice carries the start rate (no stored rate: 44100).
        EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_44100"});
        auto mode = Requests(p, 0x40, 1);
        ASSERT_EQ(mode.size(), 1u);
        EXPECT_EQ(mode[0].setup.wValue, 0);
        Unplug(p);
    }
}

TEST_F(StartTest, TheDriverPrintsItsEntryAndUnloadToTheDebugger)
{
    ClearDebugOutput();
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    Unplug(p);
    auto out = DebugOutput();
    EXPECT_NE(std::find(out.begin(), out.end(), "UsbAudio!DriverEntry\n"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "UsbAudio!DriverUnload\n"), out.end());
}

TEST_F(StartTest, AsioOpensStayWithTheDriverAndOtherOpensReachPortClass)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    std::u16string base = AudioInterfacePath(p);
    ASSERT_FALSE(base.empty());
    struct Case {
        const char16_t *suffix;
        bool channel;
    } cases[] = {{u"\\asio", true}, {u"\\ASIO", true}, {u"\\Asio", true}, {u"\\asiox", false}};
    for (const auto &c : cases) {
        PFILE_OBJECT file = nullptr;
        NTSTATUS status = IoOpenFile(base + c.suffix, GENERIC_READ, 0, UserMode, &file);
        if (c.channel) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            ULONG speed = 0;
            EXPECT_EQ(Control(file, IOCTL_BLK_GET_USB_SPEED, nullptr, 0, &speed, 4), STATUS_SUCCESS);
            EXPECT_EQ(speed, 3u);
        } else {
            // Port class knows no such filter name.
            EXPECT_FALSE(NT_SUCCESS(status));
        }
        Close(file);
    }
    // The port-class side: the wave filter opens through its interface and lists its pins.
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);
    std::vector<KsPinInfo> pins;
    EXPECT_EQ(ks.ReadPins(&pins), STATUS_SUCCESS);
    EXPECT_FALSE(pins.empty());
    ks.CloseFilter();
}

}  // namespace
}  // namespace blktest
