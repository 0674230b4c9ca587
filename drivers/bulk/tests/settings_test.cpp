// Device settings driven through the adapter's own interfaces: the rate model, clock source, DSD
// switch, stream formats, start and stop, power and removal, checked at the simulated device and
// in the registry.
#include "bulk_fixture.h"

#include "standin/ks_client.h"
#include "standin/portcls.h"

using namespace standin;

namespace blktest {
namespace {

class SettingsTest : public BulkDriverTest {
protected:
    ULONG DeviceKeyValue(const Plugged &p, const char16_t *name, ULONG missing = 0xDEADBEEF)
    {
        ULONG v = missing;
        TheRegistry().GetDword(DeviceKey(p.instancePath), name, &v);
        return v;
    }
    static sim::N2Profile RenderOnly()
    {
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        profile.capture = false;
        return profile;
    }
    ULONG ClockProperty(const Plugged &p)
    {
        DEVPROPTYPE type = 0;
        std::vector<uint8_t> data;
        if (!NT_SUCCESS(ThePnpManager().GetPropertyData(p.instancePath, DEVPKEY_DacClockSource, &type, &data)) ||
            data.size() != 4)
            return 0;
        return data[0] | data[1] << 8 | data[2] << 16 | ULONG(data[3]) << 24;
    }
};

TEST_F(SettingsTest, AFixedRateChangeReRegistersTheSubdeviceAndStoresTheRate)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->SetFixedSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_96000"});
    EXPECT_EQ(DeviceKeyValue(p, u"InitialSampleRate"), 96000u);
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, 96000u);
    // The same rate again changes nothing.
    EXPECT_EQ(adapter->SetFixedSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_96000"});
}

TEST_F(SettingsTest, FixedRateRefusalsLeaveTheSubdeviceAndStoredRateAlone)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    struct Case {
        ULONG rate;
        NTSTATUS status;
    } cases[] = {
        {22050, STATUS_UNSUCCESSFUL},         // outside the capture ranges
        {2822400, STATUS_INVALID_PARAMETER},  // in the ranges, but no subdevice name for it
    };
    for (const auto &c : cases) {
        EXPECT_EQ(adapter->SetFixedSampleRate(c.rate, FALSE), c.status) << c.rate;
        EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_44100"}) << c.rate;
        EXPECT_EQ(DeviceKeyValue(p, u"InitialSampleRate"), 0xDEADBEEFu) << c.rate;
    }
}

TEST_F(SettingsTest, AFailedReRegistrationRestoresTheOldRateAndStoredValue)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    PcFailNextNewPort(1);  // only the new rate's port cannot be made
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_INSUFFICIENT_RESOURCES);
    ULONG rate = 0;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(DeviceKeyValue(p, u"InitialSampleRate"), 44100u);
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_44100"});
    // The restored subdevice has its miniport again: the next change goes through.
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_48000"});
}

TEST_F(SettingsTest, AMiniportOutlivingItsSubdeviceLeavesItsSuccessorRegistered)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    KsClient ks;
    ASSERT_EQ(ks.OpenFilter(u"zelwave_44100"), STATUS_SUCCESS);  // holds the first miniport
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_SUCCESS);
    ks.CloseFilter();  // the first miniport goes now, after its successor registered
    EXPECT_EQ(adapter->SetFixedSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_96000"});
}

TEST_F(SettingsTest, StoredStartRatesNameTheSubdevice)
{
    struct Case {
        ULONG type;
        std::vector<uint8_t> data;
        std::u16string name;
    } cases[] = {
        {REG_DWORD, {0x80, 0xBB, 0, 0}, u"zelwave_48000"},
        // Too short to be a DWORD: as if absent, the default 44100 stays.
        {REG_BINARY, {0x80, 0xBB}, u"zelwave_44100"},
    };
    for (const auto &c : cases) {
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        KeyRef key;
        ASSERT_EQ(TheRegistry().CreateKey(DeviceKey(InstancePathOf(profile)), false, &key), STATUS_SUCCESS);
        TheRegistry().SetValue(key, u"InitialSampleRate", c.type, c.data.data(), (ULONG)c.data.size());
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{c.name});
        Unplug(p);
    }
}

TEST_F(SettingsTest, WithoutASharedClockTheRateIsOnlyRemembered)
{
    Plugged &p = Plug(RenderOnly());
    ASSERT_TRUE(Started(p));
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave"});
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    EXPECT_EQ(adapter->SetFixedSampleRate(96000, FALSE), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SetSampleRate(0, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->SetSampleRate(22050, FALSE), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 48000), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SetSampleRate(96000, FALSE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(adapter->SetSampleRate(48000, FALSE), STATUS_SUCCESS);
    ULONG rate = 1;
    adapter->GetSampleRate(&rate);
    EXPECT_EQ(rate, 0u);
}

TEST_F(SettingsTest, StreamFormatsCompareTheTagAndKeepTheFixedRate)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    EXPECT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 48000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
    // Same channels, bits and rate, another tag: checked against the device, not taken as set.
    EXPECT_NE(adapter->SetStreamFormat(kRender, 0x1234, 2, 24, 44100), STATUS_SUCCESS);
}

TEST_F(SettingsTest, StartingSelectsTheFormatsAndStoppingEndsTheDirections)
{
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStreaming(), STATUS_SUCCESS);
    EXPECT_NE(p.device->AlternateSetting(p.device->RenderInterface()), 0);
    EXPECT_NE(p.device->AlternateSetting(p.device->CaptureInterface()), 0);
    EXPECT_EQ(p.device->SampleRate(), 44100u);
    EXPECT_EQ(DeviceKeyValue(p, u"InitialSampleRate"), 44100u);
    // A rate change is refused while the directions run.
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->StopStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_SUCCESS);
}

TEST_F(SettingsTest, FrameBytesFollowEachDirectionsOwnFormat)
{
    sim::N2Profile profile = sim::N2Profile::BulkHighSpeed();
    profile.captureChannels = 4;
    Plugged &p = Plug(profile);
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    auto events = Ask<IAdapterEvents>(p, IID_IAdapterEvents);
    ASSERT_TRUE(events);
    ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_SUCCESS);
    ASSERT_EQ(adapter->StartStreaming(), STATUS_SUCCESS);
    const sim::StreamFormat capture = p.device->CaptureFormat();
    const sim::StreamFormat render = p.device->RenderFormat();
    ASSERT_EQ(capture.channels, 4);
    ASSERT_EQ(render.channels, 2);
    EXPECT_EQ(events->GetFrameBytes(kCapture), capture.FrameBytes());
    EXPECT_EQ(events->GetFrameBytes(kRender), render.FrameBytes());
    EXPECT_EQ(events->BytesToFrames(kCapture, 10 * capture.FrameBytes() + 1), 10u);
    EXPECT_EQ(adapter->StopStreaming(), STATUS_SUCCESS);
}

TEST_F(SettingsTest, AFailedStartLeavesNoDirectionRunning)
{
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
    for (uint8_t id : sim::n2::kSelectorClocks) p.device->SetClockValid(id, false);
    EXPECT_EQ(adapter->StartStreaming(), STATUS_UNSUCCESSFUL);  // the capture clock never settles
    EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0);
    EXPECT_EQ(p.device->AlternateSetting(p.device->CaptureInterface()), 0);
    // Nothing is left running: a rate change goes through.
    EXPECT_EQ(adapter->SetFixedSampleRate(48000, FALSE), STATUS_SUCCESS);
}

TEST_F(SettingsTest, AFailedStartKeepsTheRenderAlternateAStreamsPipeWasOpenedOn)
{
    Plugged &p = Plug(sim::N2Profile::BulkHighSpeed());
    ASSERT_TRUE(Started(p));
    auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
    ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
    StreamPipeInfo info = {};
    ASSERT_EQ(adapter->OpenPipeInfo(kRender, &info), STATUS_SUCCESS);  // selects render for the stream
    const UCHAR render = p.device->AlternateSetting(p.device->RenderInterface());
    ASSERT_NE(render, 0);
    for (uint8_t id : sim::n2::kSelectorClocks) p.device->SetClockValid(id, false);
    EXPECT_EQ(adapter->StartStreaming(), STATUS_UNSUCCESSFUL);  // the capture clock never settles
    EXPECT_EQ(p.device->AlternateSetting(p.device->CaptureInterface()), 0);  // this start's own selection undone
    EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), render);
    for (uint8_t id : sim::n2::kSelectorClocks) p.device->SetClockValid(id, true);
    EXPECT_EQ(adapter->StartStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(adapter->StopStreaming(), STATUS_SUCCESS);
}

TEST_F(SettingsTest, AStartAfterFullPowerGoesOnWhateverTheClockReselectionDoes)
{
    struct Case {
        const char *name;
        sim::N2Profile profile;
        bool selectorRefuses;
    } cases[] = {
        {"no clock selector, so no clock id was ever stored", sim::N2Profile::BulkSingleClock(), false},
        {"the selector refuses the re-selection", sim::N2Profile::BulkHighSpeed(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Plugged &p = Plug(c.profile);
        ASSERT_TRUE(Started(p));
        {
            auto adapter = Ask<IUsbAudioAdapter>(p, IID_IUsbAudioAdapter);
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD3), STATUS_SUCCESS);
            ASSERT_EQ(ThePnpManager().SetDevicePower(p.pdo, PowerDeviceD0), STATUS_SUCCESS);
            if (c.selectorRefuses) p.device->StallRequest({0x21, 1, -1, sim::n2::kClockSelector << 8});
            p.device->ClearRecords();
            ASSERT_EQ(adapter->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
            EXPECT_EQ(adapter->StartStreaming(), STATUS_SUCCESS);
            size_t selections = 0;
            for (const auto &r : Requests(p, 0x21, 1))
                if ((r.setup.wIndex >> 8) == sim::n2::kClockSelector) ++selections;
            EXPECT_EQ(selections, c.selectorRefuses ? 1u : 0u);
            EXPECT_NE(p.device->AlternateSetting(p.device->RenderInterface()), 0);
            EXPECT_EQ(adapter->StopStreaming(), STATUS_SUCCESS);
        }
        Unplug(p);
    }
}

TEST_F(SettingsTest, TheClockSourceIsListedSelectedAndStored)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    DEVPROPTYPE type = 0;
    std::vector<uint8_t> ids;
    ASSERT_EQ(ThePnpManager().GetPropertyData(p.instancePath, DEVPKEY_DacClockSources, &type, &ids), STATUS_SUCCESS);
    EXPECT_EQ(type, ULONG(DEVPROP_TYPE_BYTE | DEVPROP_TYPEMOD_ARRAY));
    EXPECT_EQ(ids, std::vector<uint8_t>(std::begin(sim::n2::kSelectorClocks), std::end(sim::n2::kSelectorClocks)));
    EXPECT_EQ(ClockProperty(p), 37u);  // none stored: the first listed
    {
        auto port = Ask<IAsioClientPort>(p, IID_IAsioClientPort);
        EXPECT_EQ(port->SetClockSource(39, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(p.device->SelectedClockInput(), 3);
        EXPECT_EQ(ClockProperty(p), 39u);
        EXPECT_EQ(port->SetClockSource(41, FALSE), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(port->SetClockSource(36, FALSE), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ClockProperty(p), 39u);
    }
    // The stored choice survives a replug.
    Unplug(p);
    Plugged &again = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(again));
    EXPECT_EQ(again.device->SelectedClockInput(), 3);
}

TEST_F(SettingsTest, DsdCapabilityComesFromTheKeyOrTheProbe)
{
    struct Case {
        bool stored;
        ULONG value;
        size_t probes;
        bool capable;
    } cases[] = {{false, 0, 2, true}, {true, 0, 0, false}, {true, 1, 0, true}};
    for (const auto &c : cases) {
        sim::N2Profile profile = sim::N2Profile::BulkSuperSpeed();
        if (c.stored) TheRegistry().SetDword(DeviceKey(InstancePathOf(profile)), u"DSDNativeModeSupported", c.value);
        Plugged &p = Plug(profile);
        ASSERT_TRUE(Started(p));
        EXPECT_EQ(Requests(p, 0x41, 0).size(), c.probes) << c.stored << c.value;  // one per streaming interface
        EXPECT_EQ(bool(Ask<IDsdNativeControl>(p, IID_IDsdNativeControl)), c.capable);  // released at once
        Unplug(p);
        TheRegistry().DeleteTree(DeviceKey(InstancePathOf(profile)));
    }
}

TEST_F(SettingsTest, TheDsdSwitchSendsOnlyChangesAndIsRefusedWhileAClientRuns)
{
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    auto dsd = Ask<IDsdNativeControl>(p, IID_IDsdNativeControl);
    ASSERT_TRUE(dsd);
    p.device->ClearRecords();
    EXPECT_EQ(dsd->SetDsdNative(1), STATUS_SUCCESS);
    EXPECT_EQ(Requests(p, 0x41, 0).size(), 2u);
    EXPECT_TRUE(p.device->DsdNative(p.device->RenderInterface()));
    EXPECT_EQ(dsd->SetDsdNative(1), STATUS_SUCCESS);
    EXPECT_EQ(Requests(p, 0x41, 0).size(), 2u);  // nothing sent the second time

    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(OpenChannel(p, &file), STATUS_SUCCESS);
    const BlkClaimParams render = {0, 1, 0, 0};
    ASSERT_EQ(Control(file, IOCTL_BLK_CLAIM, &render, sizeof render, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_BLK_ASIO_START, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(dsd->SetDsdNative(0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Control(file, IOCTL_BLK_ASIO_STOP, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(dsd->SetDsdNative(0), STATUS_SUCCESS);
    EXPECT_FALSE(p.device->DsdNative(p.device->RenderInterface()));
    Close(file);
}

TEST_F(SettingsTest, TheStoredTransferModeIsSentAtStart)
{
    TheRegistry().SetDword(sim::install::kTransferModeKey, u"xfermode", 3);
    Plugged &p = Plug(sim::N2Profile::BulkSuperSpeed());
    ASSERT_TRUE(Started(p));
    EXPECT_EQ(p.device->TransferMode(), 3);
    // A device that refuses it still starts with its subdevice.
    sim::N2Profile other = sim::N2Profile::BulkHighSpeed();
    other.serial = u"N2SIM0002";
    auto device = sim::N2Device::Create(other);
    device->StallRequest({0x40, 1, -1, -1});
    PDEVICE_OBJECT pdo = device->Plug();
    DeviceNodeInfo info;
    ASSERT_TRUE(ThePnpManager().DeviceOf(pdo, &info));
    EXPECT_TRUE(info.started);
    UsbUnplug(pdo);
}

}  // namespace
}  // namespace blktest
