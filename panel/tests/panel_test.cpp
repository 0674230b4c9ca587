// The control panel run as a program in a simulated process against devices on a scripted private
// channel: what it lists and enables, what a person's actions store and send, and how it follows
// devices, settings changed elsewhere and ASIO activity.
#include <algorithm>
#include <windows.h>

#include <atlimage.h>

#include <string>

#include "asio_rules.h"
#include "machine_test.h"
#include "panel_app.h"
#include "panel_dlg.h"
#include "panel_names.h"
#include "resource.h"
#include "settings_store.h"
#include "sim/channel_fake.h"
#include "wrong_type_settings.h"
#include "sim/device_ids.h"
#include "standin/gui.h"
#include "standin/iomgr.h"
#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usermode.h"
#include "panel_fixture.h"
#include "processor_count.h"
#include "wpptrace.h"
#ifdef PANEL_SNAPSHOT_PATH
#include "dialog_snapshot.h"
#endif
#include "device_config.h"

using namespace standin;
using paneltest::kPanelPath;
using paneltest::PanelFixture;
using sim::ChannelFake;

static_assert(DEVICE_VENDOR_A == DeviceVendorA && DEVICE_MODEL_A == DeviceModelA && DEVICE_MODEL_B == DeviceModelB,
              "the panel's build configuration names the simulated devices' ids");

namespace {

// Devices on a scripted stand-in of the private channels: every answer chosen by the test.
class PanelTest : public PanelFixture {
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        fake_ = new ChannelFake;
    }
    void RemoveDevices() override
    {
        delete fake_;
        fake_ = nullptr;
    }

    std::u16string PlugIso(const std::u16string &serial, const std::u16string &name, ULONG lo = 44100,
                           ULONG hi = 192000, ULONG dsd = 1, ULONG current = 44100)
    {
        fake_->ScriptIsoDevice(serial, lo, hi, dsd);
        fake_->Script(serial, 0x222008, sim::Word(current));
        Common(serial);
        return fake_->Plug({serial, u"KESTRAVO_N2", {u"zelwave"}, name});
    }
    std::u16string PlugBulk(const std::u16string &serial, const std::u16string &name, ULONG current = 48000)
    {
        fake_->ScriptBulkDevice(serial, {{44100, 96000}}, 0);
        fake_->Script(serial, 0x222018, sim::Word(current));
        Common(serial);
        return fake_->Plug({serial, u"KESTRAVO_N2_BLK", {u"zelwave"}, name});
    }
    void Common(const std::u16string &serial)
    {
        fake_->Script(serial, 0x22200C, sim::BytesReply({}));
        fake_->Script(serial, 0x222100, sim::BytesReply({}));
        fake_->Script(serial, 0x222104, sim::BytesReply({}));
    }
    std::vector<ULONG> RatesSent(const std::u16string &serial)
    {
        std::vector<ULONG> out;
        for (auto &r : fake_->Requests(serial))
            if (r.code == 0x22200C && r.input.size() == 4) out.push_back(*(const ULONG *)r.input.data());
        return out;
    }

    // A host initialises a mode driver: it owns the activity mutex and sets the activity event.
    struct ActiveHost {
        HANDLE mutex = nullptr;
        HANDLE event = nullptr;
    };
    ActiveHost HostInitialisesADriver()
    {
        ActiveHost host{CreateMutexW(nullptr, FALSE, ASIO_ACTIVE_MUTEX_NAME),
                        CreateEventW(nullptr, TRUE, FALSE, ASIO_ACTIVE_EVENT_NAME)};
        EXPECT_EQ(WaitForSingleObject(host.mutex, 10000), WAIT_OBJECT_0);
        SetEvent(host.event);
        return host;
    }
    void HostReleasesTheDriver(ActiveHost &host)
    {
        ReleaseMutex(host.mutex);
        Settle();
        CloseHandle(host.mutex);
        CloseHandle(host.event);
    }

    ChannelFake *fake_ = nullptr;
};

TEST_F(PanelTest, StartShowsTheDevicesTheActiveOneBoldAndTheEnableTable)
{
    std::u16string iso = PlugIso(u"SN1", u"N-2 Studio & Co");
    PlugBulk(u"SN2", u"N-2 Bulk");
    Panel p = Start();
    ASSERT_NE(p.hwnd, nullptr);
    WindowInfo list = Info(IDC_DEVICE_LIST);
    EXPECT_EQ(list.items, (std::vector<std::u16string>{u"N-2 Studio && Co", u"N-2 Bulk"}));
    EXPECT_EQ(list.selection, 0);
    // The group box shows the name as the list does: the window text keeps the ampersand doubled, so
    // the box reads "N-2 Studio & Co" and underlines nothing.
    EXPECT_EQ(Info(IDC_SETTING_GROUP).text, u"N-2 Studio && Co");
    int captions = 0;
    for (auto &op : PaintWindow(Item(IDC_SETTING_GROUP)))
        if (op.kind == DrawOp::Kind::Text) {
            EXPECT_EQ(op.text, u"N-2 Studio & Co");
            EXPECT_TRUE(op.mnemonics.empty()) << "nothing underlined";
            captions++;
        }
    EXPECT_EQ(captions, 1);
    EXPECT_EQ(Selected(), iso);  // nothing was stored: the first device became the stored one
    EXPECT_EQ(BoldItem(), 0);
    WindowInfo slider = Info(IDC_BUFFER_SLIDER);
    EXPECT_TRUE(slider.enabled);
    EXPECT_EQ(slider.rangeMax, 31);
    EXPECT_EQ(slider.position, 7);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"512 Samples");
    WindowInfo rates = Info(IDC_SAMPLE_RATE);
    EXPECT_EQ(rates.items, (std::vector<std::u16string>{u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz",
                                                        u"176400 Hz", u"192000 Hz"}));
    EXPECT_EQ(rates.selection, 0);
    EXPECT_TRUE(rates.enabled);
    EXPECT_TRUE(Info(IDC_RATE_CAPTION).enabled);
    WindowInfo modes = Info(IDC_MODE);
    EXPECT_EQ(modes.items.size(), 5u);
    EXPECT_TRUE(modes.enabled);
    EXPECT_EQ(Info(IDC_FOOTER).font.lfHeight, -9);
    std::u16string version = Info(IDC_VERSION_TEXT).text;
    EXPECT_EQ(version.rfind(u"KESTRAVO N-2 USB Audio\r\nVersion ", 0), 0u);
    // Both logos are drawn scaled into their placeholders.
    int images = 0;
    for (auto &op : PaintWindow(p.hwnd))
        if (op.kind == DrawOp::Kind::Image) images++;
    EXPECT_EQ(images, 2);
    EXPECT_EQ(Close(panels_.back()), 0u);
}

#ifdef PANEL_SNAPSHOT_PATH
// Writes a picture of an ordinary state (two devices, the first stored and bold) for people to look at.
TEST_F(PanelTest, SnapshotOfAnOrdinaryState)
{
    PlugIso(u"SN1", u"KESTRAVO N-2 (Iso) & Co");
    PlugBulk(u"SN2", u"KESTRAVO N-2 (Bulk)");
    Panel p = Start();
    ASSERT_TRUE(snapshot::WriteDialogSnapshot(p.hwnd, PANEL_SNAPSHOT_PATH));
    FILE *f = fopen(PANEL_SNAPSHOT_PATH, "rb");
    ASSERT_NE(f, nullptr);
    unsigned char sig[8] = {};
    EXPECT_EQ(fread(sig, 1, 8, f), 8u);
    fclose(f);
    EXPECT_EQ(memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
}
#endif

TEST_F(PanelTest, NoDeviceLeavesEverythingButTheListDisabled)
{
    Start();
    EXPECT_TRUE(Info(IDC_DEVICE_LIST).items.empty());
    EXPECT_EQ(Info(IDC_SETTING_GROUP).text, u"Setting");
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"----");
    EXPECT_FALSE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_FALSE(Info(IDC_SAMPLE_RATE).enabled);
    EXPECT_FALSE(Info(IDC_MODE).enabled);
    EXPECT_TRUE(Info(IDC_DEVICE_LIST).enabled);
}

TEST_F(PanelTest, ChoosingADeviceStoresItAndSignalsTheIsochronousDriver)
{
    PlugIso(u"SN1", u"First");
    std::u16string second = PlugBulk(u"SN2", u"Second");
    HANDLE present = CreateEventW(nullptr, TRUE, FALSE, ISO_RELOAD_PRESENT_EVENT_NAME);
    HANDLE reload = CreateEventW(nullptr, FALSE, FALSE, ISO_RELOAD_EVENT_NAME);
    Start();
    WaitForSingleObject(reload, 0);
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(Selected(), second);
    EXPECT_EQ(BoldItem(), 1);
    EXPECT_EQ(WaitForSingleObject(reload, 0), WAIT_OBJECT_0);
    // The bulk device lists its own range, at its current rate.
    WindowInfo rates = Info(IDC_SAMPLE_RATE);
    EXPECT_EQ(rates.items, (std::vector<std::u16string>{u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz"}));
    // The stored 44100 Hz, which the device (at 48000 Hz) is sent.
    EXPECT_EQ(rates.selection, 0);
    std::vector<ULONG> sent = RatesSent(u"SN2");
    ASSERT_FALSE(sent.empty());
    for (ULONG r : sent) EXPECT_EQ(r, 44100u);
    CloseHandle(present);
    CloseHandle(reload);
}

TEST_F(PanelTest, TrackbarStoresOnReleaseAndOnEachKeyStep)
{
    PlugIso(u"SN1", u"First");
    Start();
    HWND slider = Item(IDC_BUFFER_SLIDER);
    DragTrackbarThumb(slider, 15);
    Settle();
    EXPECT_EQ(store_.ReadBufferSizeIndex(), 15u);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"1024 Samples");
    PressKey(slider, VK_LEFT);
    PressKey(slider, VK_LEFT);
    Settle();
    EXPECT_EQ(store_.ReadBufferSizeIndex(), 13u);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"896 Samples");
}

TEST_F(PanelTest, ARefusedRateFallsBackToTheDevicesRateAndTheLabelFollowsTheRate)
{
    PlugIso(u"SN1", u"First");
    Start();
    ChooseComboItem(Item(IDC_SAMPLE_RATE), 3);  // 96000 Hz
    Settle();
    EXPECT_EQ(store_.ReadSamplingRate(), 96000u);
    EXPECT_EQ(RatesSent(u"SN1").back(), 96000u);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"1024 Samples");  // the size at the new rate
    EXPECT_TRUE(Info(IDC_SAMPLE_RATE).enabled);

    fake_->Script(u"SN1", 0x22200C, sim::Failure(STATUS_INVALID_DEVICE_REQUEST));
    ChooseComboItem(Item(IDC_SAMPLE_RATE), 5);  // 192000 Hz, refused: the device's 44100 comes back
    Settle();
    EXPECT_EQ(store_.ReadSamplingRate(), 44100u);
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).selection, 0);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"512 Samples");
}

TEST_F(PanelTest, NothingStoredOrAZeroRateCountsAsTheDevicesRate)
{
    PlugIso(u"SN1", u"First", 44100, 192000, 0, 48000);
    store_.ReadSamplingRate();  // creates the key with its defaults
    DWORD zero = 0;
    store_.SetValue(SettingSamplingRate, &zero, 4);
    Start();
    EXPECT_TRUE(RatesSent(u"SN1").empty());
    EXPECT_EQ(store_.ReadSamplingRate(), 0u);
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).selection, 1);  // 48000 Hz
}

// A value of another type than its row (left by another program or a hand edit) is no stored value:
// the panel shows the device's own rate and index 0, sends nothing, and leaves the value as it is.
TEST_F(PanelTest, StoredValuesOfTheWrongTypeReadAsNothingAndAreNotWrittenBack)
{
    PlugIso(u"SN1", u"First");  // the device runs at 44100 Hz
    store_.ReadSamplingRate();  // creates the key with its defaults
    settingstest::StoreWrongTypeSettings();
    Start();
    EXPECT_TRUE(RatesSent(u"SN1").empty());
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).selection, 0);  // 44100 Hz, the device's rate
    EXPECT_EQ(Info(IDC_BUFFER_SLIDER).position, 0);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"64 Samples");
    settingstest::ExpectWrongTypeSettingsKept();
}

TEST_F(PanelTest, TransferModeChoiceIsStoredMachineWideAndSentToTheDevice)
{
    PlugIso(u"SN1", u"First");
    // The installation creates the machine-wide key and lets users write it.
    KeyRef key;
    ASSERT_EQ(TheRegistry().CreateKey(u"\\Registry\\Machine\\" TRANSFER_MODE_KEY_PATH, false, &key), STATUS_SUCCESS);
    KeySecurity security = TheRegistry().GetSecurity(key);
    security.aces.push_back({true, KEY_READ | KEY_WRITE, u"S-1-5-32-545", true});
    ASSERT_EQ(TheRegistry().SetSecurity(key, security), STATUS_SUCCESS);
    Start();
    ChooseComboItem(Item(IDC_MODE), 2);
    Settle();
    EXPECT_EQ(CmnRegUtil::ReadTransferMode(), 2u);
    bool sent = false;
    for (auto &r : fake_->Requests(u"SN1"))
        if (r.code == 0x222100 && r.input.size() == 4 && *(const ULONG *)r.input.data() == 2) sent = true;
    EXPECT_TRUE(sent);
}

TEST_F(PanelTest, ADeviceThatCannotSwitchModesShowsIsochronousDisabled)
{
    fake_->Script(u"SN1", 0x222104, sim::Failure(STATUS_NOT_SUPPORTED));
    fake_->ScriptIsoDevice(u"SN1", 44100, 192000, 0);
    fake_->Script(u"SN1", 0x222008, sim::Word(44100));
    fake_->Plug({u"SN1", u"KESTRAVO_N2", {u"zelwave"}, u"First"});
    Start();
    WindowInfo modes = Info(IDC_MODE);
    EXPECT_FALSE(modes.enabled);
    ASSERT_GE(modes.selection, 0);
    EXPECT_EQ(modes.items[(size_t)modes.selection], u"Isochronous");
}

TEST_F(PanelTest, TheModesOfferedFollowTheDeviceModel)
{
    struct Case {
        const char16_t *serial;
        const char16_t *hardwareId;
        std::vector<std::u16string> modes;
    };
    const Case cases[] = {
        {u"SNA", u"USB\\VID_F1A0&PID_2A01&MI_00", {u"Tessara mode1"}},
        {u"SNB", u"USB\\VID_F1A0&PID_2A02&MI_00", {u"Isochronous"}},
        {u"SNC", u"USB\\VID_F1A0&PID_2A03&MI_00",
         {u"Isochronous", u"Tessara mode1", u"Tessara mode2", u"Tessara mode3", u"Tessara mode4"}},
    };
    for (const Case &c : cases) {
        fake_->ScriptIsoDevice(c.serial, 44100, 192000, 0);
        fake_->Script(c.serial, 0x222008, sim::Word(44100));
        Common(c.serial);
        sim::FakeChannelDevice device{c.serial, u"KESTRAVO_N2", {u"zelwave"}, c.serial};
        device.hardwareId = c.hardwareId;
        fake_->Plug(device);
    }
    Start();
    std::vector<std::u16string> listed = Info(IDC_DEVICE_LIST).items;
    ASSERT_EQ(listed.size(), 3u);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hardwareId, c.hardwareId + std::char_traits<char16_t>::length(c.hardwareId)));
        auto at = std::find(listed.begin(), listed.end(), std::u16string(c.serial));
        ASSERT_NE(at, listed.end());
        ClickListItem(Item(IDC_DEVICE_LIST), (int)(at - listed.begin()));
        Settle();
        WindowInfo modes = Info(IDC_MODE);
        EXPECT_EQ(modes.items, c.modes);
        // One mode leaves nothing to choose.
        EXPECT_EQ(modes.enabled, c.modes.size() > 1);
    }
}

TEST_F(PanelTest, PlugAndUnplugRelistTheDevicesAndKeepTheStoredOne)
{
    PlugIso(u"SN1", u"First");
    Start();
    std::u16string second = PlugBulk(u"SN2", u"Second");
    Settle();
    ASSERT_EQ(Info(IDC_DEVICE_LIST).items.size(), 2u);
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(Selected(), second);
    fake_->Unplug(u"SN1");
    Settle();
    EXPECT_EQ(Info(IDC_DEVICE_LIST).items, (std::vector<std::u16string>{u"Second"}));
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_EQ(Selected(), second);
}

TEST_F(PanelTest, AStoredDeviceThatIsGoneGivesWayToTheFirstDevice)
{
    std::u16string first = PlugIso(u"SN1", u"First");
    std::u16string second = PlugBulk(u"SN2", u"Second");
    Start();
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    ASSERT_EQ(Selected(), second);
    fake_->Unplug(u"SN2");
    Settle();
    EXPECT_EQ(Selected(), first);
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_TRUE(Info(IDC_BUFFER_SLIDER).enabled);
}

TEST_F(PanelTest, SettingsChangedElsewhereReachThePanel)
{
    std::u16string first = PlugIso(u"SN1", u"First");
    std::u16string second = PlugBulk(u"SN2", u"Second");
    Start();
    store_.WriteBufferSizeIndex(3);
    Settle();
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"256 Samples");
    // A driver stores the other device: it becomes the bold one, and the shown device, no longer the
    // active one, loses its trackbar.
    store_.WriteSelected(second.c_str());
    Settle();
    EXPECT_EQ(BoldItem(), 1);
    EXPECT_EQ(Info(IDC_DEVICE_LIST).selection, 0);
    EXPECT_FALSE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"----");
    // A stored device that names no listed device is replaced by the panel's own.
    store_.WriteSelected(u"USB\\VID_0000&PID_0000\\GONE");
    Settle();
    EXPECT_EQ(Selected(), first);
    EXPECT_EQ(BoldItem(), 0);
}

TEST_F(PanelTest, AWatcherWhoseKeyWasDeletedWatchesItAgainOnceItExists)
{
    PlugIso(u"SN1", u"First");
    Start();
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH), ERROR_SUCCESS);
    Settle();
    store_.ReadBufferSizeIndex();  // made again with its defaults
    Sleep(6000);                    // beyond the longest back-off
    store_.WriteBufferSizeIndex(0);
    Settle();
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"64 Samples");
}

// While the watch threads wait to open a deleted key again nothing is watched: a driver's write in
// that time (or the key's making) must still reach the dialog once the key is watched again.
TEST_F(PanelTest, AChangeMadeWhileTheWatcherWaitsToReopenTheKeyReachesTheDialog)
{
    struct Case {
        const char *what;
        bool deletedAgain;  // gone once more, so the first reopening fails and the wait doubles
        DWORD writeAfterMs;
        DWORD index;
        const char16_t *shown;
    };
    const Case cases[] = {
        {"written in the first wait, after the panel made the key again", false, 10, 3, u"256 Samples"},
        {"written in the middle of the first wait", false, 60, 4, u"320 Samples"},
        {"key made again and written during the second, longer wait", true, 150, 5, u"384 Samples"},
    };
    PlugIso(u"SN1", u"First");
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH), ERROR_SUCCESS);
        // The watch threads report the deletion and close their keys; the dialog, reading its
        // settings, makes the key again with the defaults.
        Sleep(5);
        ASSERT_EQ(store_.ReadBufferSizeIndex(), 7u);
        ASSERT_EQ(Info(IDC_BUFFER_SLIDER).position, 7);
        if (c.deletedAgain) {
            ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, SETTINGS_KEY_PATH), ERROR_SUCCESS);
        }
        Sleep(c.writeAfterMs - 5);
        store_.ReadBufferSizeIndex();  // a driver loading its settings makes a missing key
        ASSERT_EQ(store_.WriteBufferSizeIndex(c.index), ERROR_SUCCESS);
        Settle();
        ASSERT_EQ(store_.ReadBufferSizeIndex(), c.index);
        EXPECT_EQ(Info(IDC_BUFFER_SLIDER).position, (int)c.index);
        EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, c.shown);
    }
}

// A settings change refreshes the rate list and the trackbar of the shown device only while it is the
// active one: a device only looked at is not asked again.
TEST_F(PanelTest, ASettingsChangeRefreshesTheControlsOnlyOfTheActiveDevice)
{
    PlugIso(u"SN1", u"First");
    PlugIso(u"SN2", u"Second");
    Start();
    // While a host keeps a mode driver active, clicking the second device only shows it.
    ActiveHost host = HostInitialisesADriver();
    Settle();
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    ASSERT_EQ(BoldItem(), 0);
    size_t asked = fake_->Requests(u"SN2").size();
    store_.WriteBufferSizeIndex(3);
    Settle();
    EXPECT_EQ(fake_->Requests(u"SN2").size(), asked) << "the device only looked at is not asked again";
    EXPECT_FALSE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"----");
    // Back on the active device, the next change reaches its controls.
    ClickListItem(Item(IDC_DEVICE_LIST), 0);
    Settle();
    store_.WriteBufferSizeIndex(4);
    Settle();
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"320 Samples");
    HostReleasesTheDriver(host);
}

TEST_F(PanelTest, WhileAnAsioDriverIsActiveTheStoredDeviceStaysAndDsdIsNormalisedAfterwards)
{
    std::u16string first = PlugIso(u"SN1", u"First");
    PlugBulk(u"SN2", u"Second");
    Start();
    ActiveHost host = HostInitialisesADriver();
    store_.WriteSamplingRate(2822400);
    Settle();
    ClickListItem(Item(IDC_DEVICE_LIST), 1);
    Settle();
    EXPECT_EQ(Info(IDC_SETTING_GROUP).text, u"Second");
    EXPECT_EQ(Selected(), first);
    EXPECT_EQ(BoldItem(), 0);
    EXPECT_FALSE(Info(IDC_BUFFER_SLIDER).enabled);
    EXPECT_EQ(store_.ReadSamplingRate(), 2822400u);
    ClickListItem(Item(IDC_DEVICE_LIST), 0);
    Settle();
    WindowInfo rates = Info(IDC_SAMPLE_RATE);
    EXPECT_FALSE(rates.enabled);
    ASSERT_GE(rates.selection, 0);
    EXPECT_EQ(rates.items[(size_t)rates.selection], u"2.8224MHz");
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"32768 Samples");
    HostReleasesTheDriver(host);
    EXPECT_EQ(store_.ReadSamplingRate(), 88200u);
    EXPECT_EQ(Info(IDC_SAMPLE_RATE).items[(size_t)Info(IDC_SAMPLE_RATE).selection], u"88200 Hz");
}

TEST_F(PanelTest, ClosingWhileAHostKeepsADriverActiveEndsTheActivityThread)
{
    PlugIso(u"SN1", u"First");
    Start();
    HANDLE mutex = CreateMutexW(nullptr, FALSE, ASIO_ACTIVE_MUTEX_NAME);
    ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Close(panels_.back()), 0u);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST_F(PanelTest, ASecondStartActivatesTheFirstPanelAndExits)
{
    PlugIso(u"SN1", u"First");
    Panel first = Start();
    ShowWindow(first.hwnd, SW_MINIMIZE);
    SetForegroundWindow(nullptr);
    STARTUPINFOW si = {};
        si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(kPanelPath, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    WindowState st = QueryWindowState(first.hwnd);
    EXPECT_TRUE(st.foreground);
    EXPECT_FALSE(IsIconic(first.hwnd));
    EXPECT_EQ(st.lastShowCommand, SW_SHOWNORMAL);
}

TEST_F(PanelTest, WithFourProcessorsFiveWatchThreadsEachReportOneChange)
{
    SetActiveProcessorCount(4);
    PlugIso(u"SN1", u"First");
    const GUID panelTrace = trace::GuidFromParts(0x0E7BC055, 0x3212, 0x4924, 0x9219, 0xEA2E76864D0EULL);
    trace::EnableProvider(panelTrace, 0xFFFFFFFF, TRACE_LEVEL_VERBOSE);
    ClearDebugOutput();
    Start();
    int threads = 0;
    for (const std::string &line : DebugOutput())
        if (line.find("start: ") != std::string::npos) threads++;
    EXPECT_EQ(threads, 5) << "one watch thread more than the processors";

    trace::ClearRecords();
    store_.WriteBufferSizeIndex(3);  // one change of the key
    Settle();
    int notices = 0;
    for (size_t i = 0; i < trace::RecordCount(); ++i) {
        trace::Record r = trace::RecordAt(i);
        if (memcmp(&r.provider, &panelTrace, sizeof(GUID)) == 0 && std::string(r.text) == "change notice 0") notices++;
    }
    EXPECT_EQ(notices, 5) << "each thread posts one notice, and the dialog handles every one";
    EXPECT_EQ(Info(IDC_BUFFER_SIZE).text, u"256 Samples");
}

// A window whose title starts with the panel's and goes on is not the panel.
LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

TEST_F(PanelTest, OnlyTheWholeTitleOfTheSameProgramIdentifiesAPanel)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = u"NotesWindow";
    ProcessOptions o;
    o.imagePath = u"C:\\Windows\\notepad.exe";
    Process *other = CreateUserProcess(o);
    HWND longer, exact;
    {
        ProcessScope in(other);
        RegisterClassExW(&wc);
        longer = CreateWindowExW(0, wc.lpszClassName, u"KESTRAVO N-2 USB Audio Control Panel - Notes", WS_POPUP, 0, 0,
                                 10, 10, nullptr, nullptr, nullptr, nullptr);
        exact = CreateWindowExW(0, wc.lpszClassName, PANEL_TITLE, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
    }
    EXPECT_FALSE(IsPanelWindowTitle(longer));
    EXPECT_TRUE(IsPanelWindowTitle(exact));
    // Titled like the panel, but run by another program: left alone.
    EXPECT_TRUE(ActivateRunningPanel(exact, 0));
    EXPECT_FALSE(QueryWindowState(exact).foreground);
    {
        ProcessScope in(other);
        DestroyWindow(longer);
        DestroyWindow(exact);
    }
    EndUserProcess(other);
}

class PanelLogos : public MachineTest {};

TEST_F(PanelLogos, PremultiplicationTouchesOnly32BitImages)
{
    CImage rgba, rgb;
    ASSERT_TRUE(rgba.Create(2, 1, 32, CImage::createAlphaChannel));
    ASSERT_TRUE(rgb.Create(2, 1, 24));
    BYTE *p = (BYTE *)rgba.GetPixelAddress(0, 0);
    const BYTE px[8] = {200, 100, 50, 128, 10, 20, 30, 255};
    memcpy(p, px, 8);
    PremultiplyAlpha(rgba);
    EXPECT_EQ(p[0], (200 * 128 + 127) / 255);
    EXPECT_EQ(p[2], (50 * 128 + 127) / 255);
    EXPECT_EQ(p[4], 10);  // opaque pixels stay
    BYTE *q = (BYTE *)rgb.GetPixelAddress(0, 0);
    memcpy(q, px, 6);
    PremultiplyAlpha(rgb);
    EXPECT_EQ(memcmp(q, px, 6), 0);
}

}  // namespace
