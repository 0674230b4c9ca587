// The adapter's settings: direction claims, stream formats and the rate rules, the fixed rate and
// its subdevice, the PCM/DSD mode, opening and closing directions, power and stop.
#include "iso_fixture.h"

using namespace standin;

namespace isotest {
namespace {

class AdapterTest : public IsoDriverTest {
protected:
    // The vendor PCM/DSD requests the device received since its records were cleared.
    std::vector<sim::ControlRecord> DsdRequests(const Plugged &p) { return Requests(p, 0x41, 0); }
};

TEST_F(AdapterTest, ClaimsKeepDirectionsAndDsdApart)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    IIsoAudioAdapter *a = Adapter(p);
    struct Step {
        const char *what;
        bool acquire;
        BOOLEAN capture, render, dsd;
        NTSTATUS status;
    } steps[] = {
        {"render", true, FALSE, TRUE, FALSE, STATUS_SUCCESS},
        {"render again", true, FALSE, TRUE, FALSE, STATUS_DEVICE_BUSY},
        {"capture beside it", true, TRUE, FALSE, FALSE, STATUS_SUCCESS},
        {"DSD while PCM is held", true, FALSE, FALSE, TRUE, STATUS_DEVICE_BUSY},
        {"release both", false, TRUE, TRUE, FALSE, STATUS_SUCCESS},
        {"DSD alone", true, FALSE, TRUE, TRUE, STATUS_SUCCESS},
        {"PCM capture while DSD is held", true, TRUE, FALSE, FALSE, STATUS_DEVICE_BUSY},
        {"release DSD", false, FALSE, TRUE, FALSE, STATUS_SUCCESS},
        {"PCM after DSD", true, TRUE, FALSE, FALSE, STATUS_SUCCESS},
    };
    Kernel([&] {
        for (const Step &s : steps) {
            if (s.acquire)
                EXPECT_EQ(a->AcquireDirections(s.capture, s.render, s.dsd), s.status) << s.what;
            else
                a->ReleaseDirections(s.capture, s.render);
        }
        a->ReleaseDirections(TRUE, FALSE);
        a->ReleaseDirections(TRUE, FALSE);  // one too many: traced, nothing else
        EXPECT_EQ(a->AcquireDirections(TRUE, TRUE, FALSE), STATUS_SUCCESS);
    });
}

TEST_F(AdapterTest, StreamFormatsFollowTheRateRules)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    Kernel([&] {
        // A shared clock: both directions run one rate.
        EXPECT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 48000), STATUS_SUCCESS);
        EXPECT_EQ(a->RememberedRate(), 48000u);
        EXPECT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 24, 44100), STATUS_NO_MATCH);
        EXPECT_EQ(a->SetStreamFormat(kIsoCapture, 1, 2, 24, 48000), STATUS_SUCCESS);
        EXPECT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 22050), STATUS_NO_MATCH);
        a->ClearStreamFormat(kIsoRender);
        EXPECT_EQ(a->RememberedRate(), 48000u);
        a->ClearStreamFormat(kIsoCapture);
        EXPECT_EQ(a->RememberedRate(), 0u);
        // A format the device has no alternate for.
        EXPECT_NE(a->SetStreamFormat(kIsoRender, 3, 2, 32, 44100), STATUS_SUCCESS);
        // While an ASIO client owns the device only the fixed rate goes.
        a->SetAsioOwns(TRUE);
        EXPECT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 48000), STATUS_NO_MATCH);
        EXPECT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 44100), STATUS_SUCCESS);
        a->SetAsioOwns(FALSE);
        ULONG ch, lo, hi, rlo, rhi;
        ASSERT_EQ(a->GetFormatCaps(kIsoRender, &ch, &lo, &hi, &rlo, &rhi), STATUS_SUCCESS);
        EXPECT_EQ(ch, 2u);
        EXPECT_EQ(lo, 8u);  // reported as at most 8
        EXPECT_EQ(hi, 32u);
        EXPECT_EQ(rlo, 44100u);  // the fixed rate
        EXPECT_EQ(rhi, 384000u);
        ASSERT_EQ(a->GetRateRange(&rlo, &rhi), STATUS_SUCCESS);
        EXPECT_EQ(rlo, 44100u);
        EXPECT_EQ(rhi, 384000u);
        a->Stop();
        EXPECT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 44100), STATUS_DELETE_PENDING);
        EXPECT_EQ(a->GetFormatCaps(kIsoRender, &ch, &lo, &hi, &rlo, &rhi), STATUS_DELETE_PENDING);
        EXPECT_EQ(a->OpenDirection(kIsoRender), STATUS_DELETE_PENDING);
    });
}

TEST_F(AdapterTest, TheFixedRateChangesTheSubdeviceOnlyForANamedRate)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    Kernel([&] { EXPECT_EQ(Adapter(p)->SetFixedRate(48000), STATUS_SUCCESS); });
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_48000"});
    EXPECT_EQ(DeviceKeyValue(p, u"SampleRate"), 48000u);
    EXPECT_EQ(p.device->SampleRate(false), 48000u);
    EXPECT_EQ(Adapter(p)->FixedRate(), 48000u);
    Kernel([&] {
        EXPECT_EQ(Adapter(p)->SetFixedRate(48000), STATUS_SUCCESS);      // unchanged
        EXPECT_EQ(Adapter(p)->SetFixedRate(12345), STATUS_INVALID_PARAMETER);
    });
    EXPECT_EQ(AudioReferences(p), std::vector<std::u16string>{u"zelwave_48000"});

    // A rate the device runs but the name table lacks is refused before the subdevice goes.
    Plugged &u = Plug(sim::N2Profile::Uac1(true));
    ASSERT_TRUE(Started(u));
    Kernel([&] { EXPECT_EQ(Adapter(u)->SetFixedRate(22050), STATUS_INVALID_PARAMETER); });
    EXPECT_EQ(AudioReferences(u), std::vector<std::u16string>{u"zelwave_44100"});
    EXPECT_EQ(DeviceKeyValue(u, u"SampleRate"), 44100u);

    sim::N2Profile renderOnly = sim::N2Profile::IsoRenderOnly();
    renderOnly.serial = u"N2SIM0003";
    Plugged &r = Plug(renderOnly);
    ASSERT_TRUE(Started(r));
    Kernel([&] { EXPECT_EQ(Adapter(r)->SetFixedRate(48000), STATUS_INVALID_DEVICE_REQUEST); });
}

TEST_F(AdapterTest, TheDsdModeIsRefusedWhileStreamingAndAboveOne)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex(), {});
    ASSERT_TRUE(Started(p));
    ASSERT_FALSE(Adapter(p)->DsdCapable());  // the device refuses the probe
    Kernel([&] {
        EXPECT_EQ(Adapter(p)->SetDsdNative(1), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Adapter(p)->SetDsdNative(0), STATUS_SUCCESS);
    });
    Unplug(p);

    sim::N2Profile dsd = sim::N2Profile::IsoDuplex();
    dsd.dsdNative = true;
    dsd.serial = u"N2SIM0002";
    Plugged &d = Plug(dsd);
    ASSERT_TRUE(Started(d));
    CUSBAudioAdapter *a = Adapter(d);
    ASSERT_TRUE(a->DsdCapable());
    d.device->ClearRecords();
    Kernel([&] {
        EXPECT_EQ(a->SetDsdNative(2), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        EXPECT_EQ(a->SetDsdNative(1), STATUS_DEVICE_BUSY);
        EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
        EXPECT_EQ(a->SetDsdNative(1), STATUS_SUCCESS);
        EXPECT_EQ(a->SetDsdNative(1), STATUS_SUCCESS);  // unchanged: no request
    });
    auto requests = DsdRequests(d);
    ASSERT_EQ(requests.size(), 2u);  // one per streaming interface
    for (const auto &r : requests) EXPECT_EQ(r.setup.wValue, 1);

    // Back at full power the device gets its mode again and both interfaces their zero-bandwidth setting.
    d.device->ClearRecords();
    Kernel([&] {
        POWER_STATE s;
        s.DeviceState = PowerDeviceD3;
        a->PowerChangeState(s);
        EXPECT_EQ(DsdRequests(d).size(), 0u);
        s.DeviceState = PowerDeviceD0;
        a->PowerChangeState(s);
    });
    requests = DsdRequests(d);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto &r : requests) EXPECT_EQ(r.setup.wValue, 1);
    EXPECT_EQ(d.device->AlternateSetting(d.device->RenderInterface()), 0);
    EXPECT_EQ(d.device->AlternateSetting(d.device->CaptureInterface()), 0);
}

TEST_F(AdapterTest, DirectionsOpenTogetherOnADuplexDeviceAndStopClosesThem)
{
    Plugged &p = Plug(sim::N2Profile::IsoDuplex());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    Kernel([&] {
        ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 24, 44100), STATUS_SUCCESS);
        ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        ASSERT_EQ(a->OpenDirection(kIsoCapture), STATUS_SUCCESS);
    });
    EXPECT_EQ(a->OpenCount(kIsoRender), 2);
    EXPECT_EQ(a->OpenCount(kIsoCapture), 2);
    EXPECT_NE(p.device->AlternateSetting(p.device->RenderInterface()), 0);
    EXPECT_NE(p.device->AlternateSetting(p.device->CaptureInterface()), 0);
    EXPECT_EQ(a->CurrentFormat(kIsoRender).Rate, 44100u);
    // Capture took the widest format at the same rate.
    EXPECT_EQ(a->CurrentFormat(kIsoCapture).BitsPerSample, 32u);
    EXPECT_EQ(p.device->SampleRate(false), 44100u);
    Kernel([&] { a->Stop(); });
    EXPECT_EQ(a->OpenCount(kIsoRender), 0);
    EXPECT_EQ(a->OpenCount(kIsoCapture), 0);
    EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0);
    EXPECT_EQ(p.device->AlternateSetting(p.device->CaptureInterface()), 0);
}

TEST_F(AdapterTest, ARenderOnlyDeviceOpensItsOneDirection)
{
    Plugged &p = Plug(sim::N2Profile::IsoRenderOnly());
    ASSERT_TRUE(Started(p));
    CUSBAudioAdapter *a = Adapter(p);
    Kernel([&] {
        ASSERT_EQ(a->SetStreamFormat(kIsoRender, 1, 2, 16, 96000), STATUS_SUCCESS);
        ASSERT_EQ(a->OpenDirection(kIsoRender), STATUS_SUCCESS);
        EXPECT_EQ(a->CurrentFormat(kIsoRender).Rate, 96000u);
        EXPECT_EQ(a->CurrentFormat(kIsoRender).BitsPerSample, 16u);
        EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);
        EXPECT_EQ(a->CloseDirection(kIsoRender), STATUS_SUCCESS);  // already closed
    });
    EXPECT_EQ(p.device->AlternateSetting(p.device->RenderInterface()), 0);
    EXPECT_EQ(p.device->SampleRate(false), 96000u);
}

}  // namespace
}  // namespace isotest
