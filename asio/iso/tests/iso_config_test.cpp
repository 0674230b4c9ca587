// Init, the configuration load, the settings watch, exclusivity and the release of the isochronous
// mode driver, as a host and the control panel meet it.
#include <gtest/gtest.h>

#include <cstring>

#include "iso_test_host.h"
#include "reg_util2.h"
#include "wrong_type_settings.h"
#include "zel_asio_driver.h"

using namespace standin;

namespace {

// Keeps only each request's code, in the order the fake recorded the requests.
std::vector<ULONG> Codes(const std::vector<sim::FakeRequest> &requests)
{
    std::vector<ULONG> codes;
    for (const auto &r : requests) codes.push_back(r.code);
    return codes;
}

TEST_F(IsoDriverTest, InitOpensTheSelectedDeviceWithItsQueriesThenRateAndAcquire)
{
    fake_->rateMin = 44100;
    fake_->rateMax = 192000;
    std::u16string id = Plug(u"SN1", fake_);
    WriteSetting(SettingSamplingRate, 0);  // unreadable or never set: the lowest rate
    IASIO *asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    std::vector<ULONG> codes = Codes(channels_->Requests(u"SN1"));
    // The device list's own two queries come first, each on its own handle.
    std::vector<ULONG> session(codes.begin() + 2, codes.end());
    // The session's own sequence: the current rate and the range, the format queries, DSD support
    // and transfer length, and only then the rate set and the acquire.
    std::vector<ULONG> want = {IOCTL_ISO_GET_SAMPLE_RATE, IOCTL_ISO_GET_RATE_RANGE};
    for (int i = 0; i < 6; ++i) want.push_back(IOCTL_ISO_QUERY_FORMAT);  // 44100 to 192000
    want.insert(want.end(), {IOCTL_ISO_GET_DSD_SUPPORT, IOCTL_ISO_GET_IN_TRANSFER_MS, IOCTL_ISO_SET_SAMPLE_RATE,
                             IOCTL_ISO_ACQUIRE});
    EXPECT_EQ(session, want);
    std::vector<ULONG> queried;
    for (const auto &r : channels_->Requests(u"SN1"))
        if (r.code == IOCTL_ISO_QUERY_FORMAT) queried.push_back(*reinterpret_cast<const ULONG *>(r.input.data()));
    EXPECT_EQ(queried, (std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000}));

    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
    // The stored 0 loads as the lowest rate the device offers.
    EXPECT_EQ(rate, 44100.0);
    LONG in = 0, out = 0;
    EXPECT_EQ(asio->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 2);
    LONG mn, mx, pref, gran;
    EXPECT_EQ(asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    EXPECT_EQ(pref, 512);
    EXPECT_EQ(mn, 512);
    EXPECT_EQ(gran, 0);
    EXPECT_EQ(asio->canSampleRate(96000), ASE_OK);
    EXPECT_EQ(asio->canSampleRate(384000), ASE_NoClock) << "outside the device's range";
    EXPECT_EQ(asio->canSampleRate(50000), ASE_NoClock) << "in neither table";
    EXPECT_EQ(asio->canSampleRate(2822400), ASE_NoClock) << "a DSD rate in PCM format";
    // The stored choice was empty: the first device is used and stored.
    CmnRegUtil store;
    WCHAR selected[128] = {};
    store.ReadSelected(selected, 128);
    EXPECT_EQ(std::u16string(selected), id);
    // A second init on the same instance is refused with its own text.
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    char text[124];
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "ASIO driver was initialized before this time.\n");
    asio->Release();
    EXPECT_EQ(fake_->openHandles.load(), 0) << "the release closes the channel";
}

// The configuration load reads a value of another type than its row as nothing stored: the lowest
// rate and index 0, and the stored values stay as they are while the driver runs.
TEST_F(IsoDriverTest, StoredValuesOfTheWrongTypeLoadAsNothingStored)
{
    fake_->rateMin = 44100;
    fake_->rateMax = 192000;
    Plug(u"SN1", fake_);
    WriteSetting(SettingBufferSizeIndex, 7);  // creates the key
    settingstest::StoreWrongTypeSettings();
    IASIO *asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOSampleRate current = 0;
    EXPECT_EQ(asio->getSampleRate(&current), ASE_OK);
    EXPECT_EQ(current, 44100.0);
    std::vector<ULONG> sent;
    for (const auto &r : channels_->Requests(u"SN1"))
        if (r.code == IOCTL_ISO_SET_SAMPLE_RATE) sent.push_back(*reinterpret_cast<const ULONG *>(r.input.data()));
    // Only the lowest rate reaches the device, and only once.
    EXPECT_EQ(sent, std::vector<ULONG>{44100});
    LONG mn, mx, pref, gran;
    EXPECT_EQ(asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    EXPECT_EQ(pref, 64) << "index 0";
    settingstest::ExpectWrongTypeSettingsKept();
    asio->Release();
}

TEST_F(IsoDriverTest, InitFailuresGiveTheirTextsAndLeaveTheDriverLoaded)
{
    struct Case {
        const char *name;
        bool plug;
        std::function<void(IsoSessionFake &)> script;
        const char *text;
    } cases[] = {
        {"no device", false, nullptr, "No device\n"},
        {"acquire refused", true, [](IsoSessionFake &f) { f.failCodes[IOCTL_ISO_ACQUIRE] = STATUS_DEVICE_BUSY; },
         "No channel\n"},
        {"rate refused", true, [](IsoSessionFake &f) { f.failCodes[IOCTL_ISO_SET_SAMPLE_RATE] = STATUS_NO_MATCH; },
         "No channel\n"},
        {"one-rate range", true, [](IsoSessionFake &f) { f.rateMin = f.rateMax = 48000; }, "No channel\n"},
        {"20-bit samples", true, [](IsoSessionFake &f) { f.defaultFormat = {2, 20, 0, 0}; },
         "Unsupported bits per sample.\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<IsoSessionFake>();
        // Each case gets its own serial, F0 to F4, so no two cases plug the same device.
        std::u16string serial = u"F" + std::u16string(1, (char16_t)(u'0' + n++));
        if (c.script) c.script(*fake);
        if (c.plug) Plug(serial, fake);
        IASIO *asio = CreateDriver();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        char text[124];
        asio->getErrorMessage(text);
        EXPECT_STREQ(text, c.text);
        LONG in, out;
        // A failed init leaves the driver loaded, where channel queries, start and stop all report
        // no device.
        EXPECT_EQ(asio->getChannels(&in, &out), ASE_NotPresent) << "still LOADED";
        EXPECT_EQ(asio->start(), ASE_NotPresent);
        EXPECT_EQ(asio->stop(), ASE_NotPresent);
        asio->Release();
        // Unplugged so the next case starts without it.
        if (c.plug) channels_->Unplug(serial);
    }
}

TEST_F(IsoDriverTest, StoredDeviceMissingFallsBackToTheFirstAndRateIsClampedForUseOnly)
{
    fake_->rateMax = 96000;
    std::u16string id = Plug(u"SN1", fake_);
    CmnRegUtil store;
    // A stored selection that names a device that is not plugged.
    store.WriteSelected(TEXT("USB\\VID_0000&PID_0000\\GONE"));
    WriteSetting(SettingSamplingRate, 2822400);
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOSampleRate rate = 0;
    asio->getSampleRate(&rate);
    EXPECT_EQ(rate, 96000.0) << "a DSD rate in PCM format is clamped to the highest PCM rate";
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 2822400u) << "the clamped rate is not stored";
    WCHAR selected[128] = {};
    store.ReadSelected(selected, 128);
    // The fallback device replaces the stored selection.
    EXPECT_EQ(std::u16string(selected), id);
    asio->Release();
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 88200u) << "the release stores a DSD rate divided by 32";
}

TEST_F(IsoDriverTest, ReleaseRewritesRatesOutsideTheTablesOnlyAfterASuccessfulInit)
{
    fake_->rateMin = 32000;
    Plug(u"SN1", fake_);
    WriteSetting(SettingSamplingRate, 48000);
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    // A rate no table holds was stored meanwhile.
    WriteSetting(SettingSamplingRate, 50000);
    // A second host in another process is refused and its release rewrites nothing.
    Process *other = NewProcess();
    // The second host runs in its own process on its own thread, so the exclusivity check sees
    // another process.
    RunOnThread("second host", [&] {
        ProcessScope s(other);
        IASIO *second = CreateDriver();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->init(nullptr), ASIOFalse);
        char text[124];
        second->getErrorMessage(text);
        EXPECT_STREQ(text, "Used by another ASIO host\n");
        second->Release();
    });
    // The refused host's release left the stored value untouched.
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 50000u);
    asio->Release();
    // The successful host's release replaces the rate that no table holds with 44100.
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 44100u);
}

TEST_F(IsoDriverTest, AStoredRateWithoutAFormatLeavesNoChannels)
{
    fake_->rateMin = 32000;
    Plug(u"SN1", fake_);
    // 50000 lies inside the fake's range, which starts at 32000.
    WriteSetting(SettingSamplingRate, 50000);
    IASIO *asio = CreateDriver();
    EXPECT_EQ(asio->init(nullptr), ASIOFalse) << "50000 Hz is in the range but no table rate has a format there";
    char text[124];
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "No channel\n");
    asio->Release();
    EXPECT_EQ(ReadSetting(SettingSamplingRate), 50000u) << "a driver that never came up rewrites nothing";
}

TEST_F(IsoDriverTest, PanelChangesWithoutBuffersReloadAtOnceAndWithBuffersAskForAReset)
{
    Plug(u"SN1", fake_);
    auto second = std::make_shared<IsoSessionFake>();
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    TestHost host;
    Process *panel = NewProcess();
    // Each write runs in the panel's process, and Sleep(50) then gives the settings watch time to
    // act before the test looks.
    auto panelWrites = [&](LONG id, DWORD value) {
        RunOnThread("panel", [&] {
            ProcessScope s(panel);
            CCplRegUtil store;
            store.SetValue(id, &value, sizeof(value));
        });
        Sleep(50);
    };
    // No buffers: the new index takes effect at once.
    panelWrites(SettingBufferSizeIndex, 3);
    LONG mn, mx, pref, gran;
    asio->getBufferSize(&mn, &mx, &pref, &gran);
    // Index 3 reads back as a preferred size of 256.
    EXPECT_EQ(pref, 256);
    EXPECT_EQ(host.resets.load(), 0);
    // The panel selects another device: the old channel closes, the new one opens.
    std::u16string otherId = Plug(u"SN2", second);
    RunOnThread("panel selects", [&] {
        ProcessScope s(panel);
        CCplRegUtil store;
        store.WriteSelected(reinterpret_cast<const WCHAR *>(otherId.c_str()));
    });
    Sleep(50);
    // The old device's channel is closed, and the new one is opened and acquired once.
    EXPECT_EQ(fake_->openHandles.load(), 0);
    EXPECT_EQ(second->openHandles.load(), 1);
    EXPECT_EQ(second->acquires.load(), 1);

    // With buffers: an index change is a reset without the rate flag, start still works.
    ASSERT_EQ(host.Create(asio, 2, 2, 256), ASE_OK);
    panelWrites(SettingBufferSizeIndex, 7);
    EXPECT_EQ(host.resets.load(), 1);
    asio->getBufferSize(&mn, &mx, &pref, &gran);
    EXPECT_EQ(pref, 512) << "the new index is taken into the record";
    // A rate change: a reset with the rate flag; start is refused until the buffers go.
    panelWrites(SettingSamplingRate, 96000);
    EXPECT_EQ(host.resets.load(), 2);
    EXPECT_EQ(asio->start(), ASE_NotPresent);
    EXPECT_EQ(second->openHandles.load(), 0) << "the reset request closed the channel";
    // Disposing the buffers still succeeds after the channel closed.
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    asio->Release();
}

TEST_F(IsoDriverTest, APanelInAnotherSessionCannotWakeTheSettingsWatch)
{
    Plug(u"SN1", fake_);
    IASIO *asio = CreateDriver();
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    // A process in another session, whose store write must not reach this driver's settings watch.
    Process *elsewhere = NewProcess(2);
    RunOnThread("panel elsewhere", [&] {
        ProcessScope s(elsewhere);
        DWORD index = 2;
        CCplRegUtil store;
        store.SetValue(SettingBufferSizeIndex, &index, sizeof(index));
    });
    Sleep(50);
    LONG mn, mx, pref, gran;
    asio->getBufferSize(&mn, &mx, &pref, &gran);
    // The preferred size is unchanged, so the write in the other session did not reach the driver.
    EXPECT_EQ(pref, 512);
    asio->Release();
}

}  // namespace
