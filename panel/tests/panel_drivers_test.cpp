// The control panel with simulated N-2 devices on the package's kernel drivers: what it lists and
// offers for real devices, and what a person's choices do through the drivers' private channels.
#include <windows.h>

#include <deque>
#include <memory>
#include <string>

#include "device_list.h"
#include "panel_fixture.h"
#include "sim/install/package_install.h"
#include "sim/n2_device.h"
#include "standin/usbsim.h"
#include "standin/wide.h"
#include "wpptrace.h"

namespace paneltest {
namespace {

// The panel with simulated N-2 devices on the package's kernel drivers.
class PanelOnDriversTest : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        ASSERT_EQ(sim::install::InstallIsoDriver(), STATUS_SUCCESS);
        ASSERT_EQ(sim::install::InstallBulkDriver(), STATUS_SUCCESS);
    }
    void RemoveDevices() override
    {
        for (auto &p : plugged_)
            if (p.pdo) UsbUnplug(p.pdo);
        UsbWaitForRemovals();
        ThePnpManager().WaitForNotifications();
        IoWaitForDeferredWork();
        plugged_.clear();
    }
    struct Plugged {
        std::shared_ptr<sim::N2Device> device;
        PDEVICE_OBJECT pdo = nullptr;
        std::u16string instancePath;
    };
    Plugged &Plug(sim::N2Profile profile, const std::u16string &serial)
    {
        profile.serial = serial;
        Plugged p;
        p.device = sim::N2Device::Create(profile);
        p.pdo = p.device->Plug();
        EXPECT_NE(p.pdo, nullptr);
        DeviceNodeInfo info;
        if (p.pdo && ThePnpManager().DeviceOf(p.pdo, &info)) {
            EXPECT_TRUE(info.started) << profile.name;
            p.instancePath = info.instancePath;
        }
        plugged_.push_back(p);
        return plugged_.back();
    }
    // An isochronous N-2 up to 192000 Hz and a bulk N-2 up to 96000 Hz with two DSD rates.
    void PlugBoth()
    {
        sim::N2Profile iso = sim::N2Profile::IsoDuplex();
        iso.rates = {44100, 48000, 88200, 96000, 176400, 192000};
        iso_ = &Plug(iso, u"ISO0001");
        sim::N2Profile bulk = sim::N2Profile::BulkHighSpeed();
        bulk.rates = {44100, 48000, 88200, 96000};
        bulk.dsdRates = {2822400, 5644800};
        bulk_ = &Plug(bulk, u"BLK0001");
    }

    std::deque<Plugged> plugged_;
    Plugged *iso_ = nullptr;
    Plugged *bulk_ = nullptr;
};

// The rate the device's driver reports now, asked as the ASIO drivers would.
ULONG DriverRate(const std::u16string &instancePath)
{
    DeviceList list;
    list.AddServiceName(SERVICE_NAME_ISO);
    list.AddServiceName(SERVICE_NAME_BLK);
    if (!list.EnumerateDevices() || !list.SelectByInstanceId(instancePath.c_str())) return 0;
    return list.GetCurrentDevice()->GetCurrentRate();
}

const std::vector<std::u16string> kIsoRates = {u"44100 Hz", u"48000 Hz", u"88200 Hz",
                                               u"96000 Hz", u"176400 Hz", u"192000 Hz"};

TEST_F(PanelOnDriversTest, StartListsTheRealDevicesWithTheRatesSizesAndModesTheyOffer)
{
    PlugBoth();
    Panel p = Start();
    ASSERT_NE(p.hwnd, nullptr);
    EXPECT_EQ(Info(IDC_DEVICE_LIST).items,
              (std::vector<std::u16string>{sim::install::kIsoDescription, sim::install::kBulkDescription}));
    EXPECT_EQ(Info(IDC_DEVICE_LIST).selection, 0);
    EXPECT_EQ(Selected(), iso_->instancePath) << "nothing was stored: the first device is";
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_EQ(Info(IDC_SETTING_GROUP).text, sim::install::kIsoDescription);
    // The isochronous driver's range, at the device's fixed rate.
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).items, kIsoRates);
    EXPECT_EQ(SelectedText(IDC_SAMPLE_RATE), u"44100 Hz");
    EXPECT_TRUE(Info(IDC_SAMPLE_RATE).enabled);
    EXPECT_TRUE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Info(IDC_BUFFER_SLIDER).position, 7);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"512 Samples");
    // Not the interface-0 form of a model with one mode: all five, the driver can switch.
    EXPECT_EQ(Info(IDC_MODE).items.size(), 5u);
    EXPECT_TRUE(Info(IDC_MODE).enabled);
    EXPECT_EQ(SelectedText(IDC_MODE), u"Isochronous");

    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(Info(IDC_SETTING_GROUP).text, sim::install::kBulkDescription);
    EXPECT_EQ(Selected(), bulk_->instancePath);
    EXPECT_EQ(BoldItem(), 1);
    // The bulk driver's range records, PCM and DSD, aggregate to 44100 .. 5644800 Hz: the list runs
    // through every PCM rate up to the top of the table; DSD rates are not offered while it is live.
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).items,
              (std::vector<std::u16string>{u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz", u"176400 Hz",
                                           u"192000 Hz", u"352800 Hz", u"384000 Hz", u"705600 Hz", u"768000 Hz"}));
    EXPECT_EQ(SelectedText(IDC_SAMPLE_RATE), u"44100 Hz");
    EXPECT_TRUE(Info(IDC_SAMPLE_RATE).enabled);
    EXPECT_TRUE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"512 Samples");
    EXPECT_EQ(Close(panels_.back()), 0u);
}

TEST_F(PanelOnDriversTest, AChosenRateReachesTheDeviceThroughItsDriverAndARefusedOneFallsBack)
{
    PlugBoth();
    Start();
    ChooseComboItem(Item(IDC_SAMPLE_RATE), 3);  // 96000 Hz on the isochronous device
    Settle();
    EXPECT_EQ(store_.ReadSamplingRate(), 96000u);
    EXPECT_EQ(iso_->device->SampleRate(), 96000u) << "the driver set the device's clock";
    EXPECT_EQ(DriverRate(iso_->instancePath), 96000u);
    // The driver registered its wave subdevice again under the new rate's name: the panel listed the
    // devices again and kept its own.
    EXPECT_EQ(Info(IDC_DEVICE_LIST).items.size(), 2u);
    EXPECT_EQ(Selected(), iso_->instancePath);
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_EQ(SelectedText(IDC_SAMPLE_RATE), u"96000 Hz");
    EXPECT_TRUE(Info(IDC_SAMPLE_RATE).enabled);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"1024 Samples");

    // The bulk device becomes the active one: the stored rate is sent to it.
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(Selected(), bulk_->instancePath);
    EXPECT_EQ(DriverRate(bulk_->instancePath), 96000u);
    EXPECT_EQ(SelectedText(IDC_SAMPLE_RATE), u"96000 Hz");

    // A listed rate the device has no range for: the driver refuses it, the device's rate comes back.
    // (The device client traces through the provider of the program that links it.)
    const GUID panelTrace = trace::GuidFromParts(0x0E7BC055, 0x3212, 0x4924, 0x9219, 0xEA2E76864D0EULL);
    trace::EnableProvider(panelTrace, 0xFFFFFFFF, TRACE_LEVEL_ERROR);
    trace::ClearRecords();
    ChooseComboItem(Item(IDC_SAMPLE_RATE), 5);  // 192000 Hz
    Settle();
    int refused = 0;
    for (size_t i = 0; i < trace::RecordCount(); ++i)
        if (std::string(trace::RecordAt(i).text).rfind("request 0x22200c failed", 0) == 0) refused++;
    EXPECT_EQ(refused, 1) << "sent once, refused, not retried";
    EXPECT_EQ(DriverRate(bulk_->instancePath), 96000u);
    EXPECT_EQ(store_.ReadSamplingRate(), 96000u);
    EXPECT_EQ(SelectedText(IDC_SAMPLE_RATE), u"96000 Hz");
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"1024 Samples");
}

TEST_F(PanelOnDriversTest, TheTransferModeReachesTheDeviceAndARemovedActiveDeviceGivesWay)
{
    PlugBoth();
    Start();
    ChooseComboItem(Item(IDC_MODE), 2);  // "Tessara mode2" for the isochronous device
    Settle();
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 2u);
    EXPECT_EQ(iso_->device->TransferMode(), 2u);

    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(SelectedText(IDC_MODE), u"Tessara mode2") << "the machine-wide mode, shown for a device that switches";
    ChooseComboItem(Item(IDC_MODE), 4);
    Settle();
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 4u);
    EXPECT_EQ(bulk_->device->TransferMode(), 4u);
    EXPECT_EQ(iso_->device->TransferMode(), 2u) << "only the listed device is sent the mode";

    // The stored device is unplugged: the panel lists what is left and stores the first device.
    ASSERT_EQ(Selected(), bulk_->instancePath);
    UsbUnplug(bulk_->pdo);
    bulk_->pdo = nullptr;
    UsbWaitForRemovals();
    Settle();
    EXPECT_EQ(Info(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{sim::install::kIsoDescription}));
    EXPECT_EQ(Selected(), iso_->instancePath);
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_TRUE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).items, kIsoRates);
}

}  // namespace
}  // namespace paneltest
