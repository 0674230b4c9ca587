// The model on the simulated KESTRAVO N-2 profiles: start, configuration, filter and ranges,
// clock, rate changes, controls and the package's vendor requests.
#include "fixtures.h"
#include "sim/n2_device.h"

namespace usbatest {
namespace {

struct ProfileCase {
    const char *name;
    std::function<sim::N2Profile()> profile;
    UsbAudioFlavour flavour;
    bool uac2, render, capture, midi;
    BOOLEAN high, super;
};
// Test names show a case by its name (its bytes hold addresses).
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

const ProfileCase kProfiles[] = {
    {"BulkSuperSpeed", [] { return sim::N2Profile::BulkSuperSpeed(); }, UsbAudioFlavour::Bulk, true, true, true,
     false, TRUE, TRUE},
    {"BulkHighSpeed", [] { return sim::N2Profile::BulkHighSpeed(); }, UsbAudioFlavour::Bulk, true, true, true, false,
     TRUE, FALSE},
    {"BulkMidi", [] { return sim::N2Profile::BulkMidi(); }, UsbAudioFlavour::Bulk, true, true, true, true, TRUE,
     FALSE},
    {"BulkSingleClock", [] { return sim::N2Profile::BulkSingleClock(); }, UsbAudioFlavour::Bulk, true, true, true,
     false, TRUE, FALSE},
    {"IsoDuplex", [] { return sim::N2Profile::IsoDuplex(); }, UsbAudioFlavour::Iso, true, true, true, false, TRUE,
     FALSE},
    {"IsoRenderOnly", [] { return sim::N2Profile::IsoRenderOnly(); }, UsbAudioFlavour::Iso, true, true, false, false,
     TRUE, FALSE},
    {"IsoImplicitFeedback", [] { return sim::N2Profile::IsoImplicitFeedback(); }, UsbAudioFlavour::Iso, true, true,
     true, false, TRUE, FALSE},
    {"Uac1", [] { return sim::N2Profile::Uac1(false); }, UsbAudioFlavour::Iso, false, true, true, false, FALSE,
     FALSE},
    {"Uac1Continuous", [] { return sim::N2Profile::Uac1(true); }, UsbAudioFlavour::Iso, false, true, true, false,
     FALSE, FALSE},
};

class ProfileTest : public standin::MachineTest, public ::testing::WithParamInterface<ProfileCase> {
protected:
    void WithProfile(const sim::N2Profile &profile, UsbAudioFlavour flavour,
                     const std::function<void(CUSBAudioCL &, sim::N2Device &)> &body)
    {
        auto dev = sim::N2Device::Create(profile);
        MaybeEchoTraces();
        RunOnThread("model", [&] {
            PDEVICE_OBJECT pdo = PlugBare(dev);
            ASSERT_NE(pdo, nullptr);
            auto *m = new (NonPagedPoolNx, USBA_POOL_TAG) CUSBAudioCL(flavour);
            BOOLEAN midi = FALSE;
            NTSTATUS status = m->Initialize(pdo, 0, &midi);
            EXPECT_EQ(status, STATUS_SUCCESS);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(m->Configure(), STATUS_SUCCESS);
                body(*m, *dev);
            }
            delete m;
            UnplugBare(pdo);
        });
        for (ULONG tag : {USBA_POOL_TAG, DATR_POOL_TAG})
            EXPECT_EQ(standin::PoolStats(tag).allocations, 0) << standin::TagName(tag);
    }
};

TEST_P(ProfileTest, StartsConfiguresAndDescribesItself)
{
    const ProfileCase &c = GetParam();
    sim::N2Profile profile = c.profile();
    WithProfile(profile, c.flavour, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        EXPECT_EQ(m.IsAudioClass20(), c.uac2);
        EXPECT_EQ(m.IsHighSpeed(), c.high);
        if (c.flavour == UsbAudioFlavour::Bulk) { EXPECT_EQ(m.IsSuperSpeed(), c.super); }
        EXPECT_EQ(m.GetStreamingInterface(0) != nullptr, c.render);
        EXPECT_EQ(m.GetStreamingInterface(1) != nullptr, c.capture);
        EXPECT_EQ(dev.Configuration(), 1);
        for (ULONG dir : {0u, 1u}) {
            StreamingInterface *si = m.GetStreamingInterface(dir);
            if (!si) continue;
            EXPECT_EQ(si->AlternateCount, profile.formats.size() + 1);
            EXPECT_EQ(m.GetAlternateSetting(dir), 0u);
            EXPECT_FALSE(si->HasDataPipe);
        }
        if (c.flavour == UsbAudioFlavour::Iso) {
            EXPECT_EQ(m.SharedClock(), c.render && c.capture ? TRUE : FALSE);
        }

        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ULONG streamingPins = 0;
        for (ULONG i = 0; i < f.PinCount; i++) {
            auto &pin = *(const FilterPinEntry *)((const UCHAR *)f.Pins + i * f.PinSize);
            if (pin.Streaming) {
                streamingPins++;
                EXPECT_GT(pin.Descriptor.KsPinDescriptor.DataRangesCount, 0u);
            }
        }
        EXPECT_EQ(streamingPins, ULONG(c.render) + ULONG(c.capture));
        EXPECT_GT(f.ConnectionCount, 0u);
        m.FreeFilter(&f);
    });
}

TEST_P(ProfileTest, SelectsEveryFormatAtEveryRateAndTheDeviceFollows)
{
    const ProfileCase &c = GetParam();
    sim::N2Profile profile = c.profile();
    WithProfile(profile, c.flavour, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        std::vector<uint32_t> rates = profile.rates;
        if (profile.uac1Continuous) rates = {8000, 22050, 48000};
        for (uint32_t rate : rates) {
            for (size_t i = 0; i < profile.formats.size(); i++) {
                const sim::AltFormat &fmt = profile.formats[i];
                ULONG ch = 0, bits = 0, bytes = 0;
                ULONG channels = c.uac2 ? profile.renderChannels : profile.renderChannels;
                ASSERT_EQ(m.SelectStreamingFormat(0, 1, channels, fmt.bits, rate, 2, &ch, &bits, &bytes),
                          STATUS_SUCCESS)
                    << rate << " Hz " << int(fmt.bits) << " bits";
                EXPECT_EQ(m.GetAlternateSetting(0), i + 1);
                EXPECT_EQ(dev.AlternateSetting(dev.RenderInterface()), i + 1);
                EXPECT_EQ(bits, fmt.subslotBytes * 8u);
                EXPECT_GT(bytes, 0u);
                if (c.uac2) { EXPECT_EQ(dev.SampleRate(), rate); }
                StreamPipeInfo info{};
                EXPECT_EQ(m.GetPipeInfo(0, &info), STATUS_SUCCESS);
            }
        }
        ULONG ch, bits, bytes;
        ASSERT_EQ(m.SelectStreamingFormat(0, 0, 0, 0, 0, 2, &ch, &bits, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(dev.AlternateSetting(dev.RenderInterface()), 0);
        if (c.capture) {
            // Capture ranges carry the channels of the input terminal behind the capture path.
            KSDATARANGE_AUDIO range;
            ULONG count = 1;
            ASSERT_EQ(m.GetDataRanges(1, &range, &count), STATUS_SUCCESS);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(range.MaximumChannels, profile.captureChannels);
            uint32_t rate = rates.back();
            ASSERT_EQ(m.SelectStreamingFormat(1, 1, profile.captureChannels, profile.formats[0].bits, rate, 2, &ch,
                                              &bits, &bytes),
                      STATUS_SUCCESS);
            EXPECT_EQ(dev.AlternateSetting(dev.CaptureInterface()), 1);
            EXPECT_EQ(bits, profile.formats[0].subslotBytes * 8u);
        }
        m.FreeFilter(&f);
    });
}

INSTANTIATE_TEST_SUITE_P(N2, ProfileTest, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<ProfileCase> &i) { return std::string(i.param.name); });

class BulkProfileTest : public ProfileTest {};

TEST_F(BulkProfileTest, RangesPerRateFlaggedByTheCurrentRate)
{
    sim::N2Profile profile = sim::N2Profile::BulkHighSpeed();
    WithProfile(profile, UsbAudioFlavour::Bulk, [&](CUSBAudioCL &m, sim::N2Device &) {
        m.SetCurrentSampleRate(96000);
        StreamingInterface *si = m.GetStreamingInterface(0);
        ASSERT_EQ(m.BuildDataRanges(si), STATUS_SUCCESS);
        size_t rates = profile.rates.size() + profile.dsdRates.size();
        size_t n = 0, flagged = 0;
        for (PLIST_ENTRY e = si->DataRangeList.Flink; e != &si->DataRangeList; e = e->Flink) {
            auto *entry = CONTAINING_RECORD(e, DataRangeEntry, Link);
            n++;
            if (entry->Supported) {
                flagged++;
                EXPECT_EQ(entry->Range.MinimumSampleFrequency, 96000u);
            }
        }
        EXPECT_EQ(n, profile.formats.size() * rates);
        EXPECT_EQ(flagged, profile.formats.size());
    });
}

// The bulk driver lists the selector's inputs and selects them by id; every bulk profile offers
// 37 to 40 and the device follows each selection; without a selector there is nothing to select.
TEST_F(BulkProfileTest, SelectsClockSources37To40ByIdOnEveryBulkProfile)
{
    for (const sim::N2Profile &profile : {sim::N2Profile::BulkSuperSpeed(), sim::N2Profile::BulkHighSpeed(),
                                          sim::N2Profile::BulkMidi()}) {
        SCOPED_TRACE(profile.name);
        WithProfile(profile, UsbAudioFlavour::Bulk, [&](CUSBAudioCL &m, sim::N2Device &dev) {
            ULONG count = 0;
            const UCHAR *ids = m.GetClockSelectorInputs(&count);
            ASSERT_NE(ids, nullptr);
            ASSERT_EQ(count, 4u);
            for (UCHAR id = 37; id <= 40; ++id) {
                EXPECT_EQ(ids[id - 37], id);
                ASSERT_EQ(m.SelectClockSource(id, TRUE), STATUS_SUCCESS) << int(id);
                EXPECT_EQ(dev.StreamingClock(), id);
                EXPECT_TRUE(m.IsClockStable(0));
            }
            EXPECT_NE(m.SelectClockSource(sim::n2::kClockInternal, TRUE), STATUS_SUCCESS);
            EXPECT_EQ(dev.StreamingClock(), 40);
        });
    }
    WithProfile(sim::N2Profile::BulkSingleClock(), UsbAudioFlavour::Bulk, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        ULONG count = 7;
        EXPECT_EQ(m.GetClockSelectorInputs(&count), nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(m.SelectClockSource(37, TRUE), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(dev.StreamingClock(), sim::n2::kClockInternal);
    });
}

TEST_F(BulkProfileTest, ClockSelectorValidityAndControls)
{
    WithProfile(sim::N2Profile::BulkHighSpeed(), UsbAudioFlavour::Bulk, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        ASSERT_EQ(m.SelectClockSource(sim::n2::kClockExternalA, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(dev.SelectedClockInput(), 3);
        dev.SetClockValid(sim::n2::kClockExternalA, false);
        EXPECT_FALSE(m.IsClockStable(0));
        ASSERT_EQ(m.SelectClockSource(sim::n2::kClockInternalA, FALSE), STATUS_SUCCESS);
        EXPECT_EQ(dev.SelectedClockInput(), 1);
        EXPECT_TRUE(m.IsClockStable(0));
        ULONG count = 0;
        const UCHAR *ids = m.GetClockSelectorInputs(&count);
        ASSERT_EQ(count, 4u);
        for (ULONG i = 0; i < count; ++i) EXPECT_EQ(ids[i], sim::n2::kSelectorClocks[i]);

        m.SetCurrentSampleRate(176400);
        ASSERT_EQ(m.ApplySampleRate(FALSE), STATUS_SUCCESS);
        EXPECT_EQ(dev.SampleRate(), 176400u);

        auto *fu = static_cast<CUSBAudioFeatureUnit *>(m.FindEntity(sim::n2::kRenderFeatureUnit));
        ASSERT_TRUE(fu && fu->IsFeatureUnit());
        if (fu->HasControl(0, FeatureVolume, 2)) {
            ASSERT_EQ(m.SetVolume(fu, 0, -1024), STATUS_SUCCESS);
            EXPECT_EQ(dev.Volume(sim::n2::kRenderFeatureUnit, 0), -1024);
        }
        if (fu->HasControl(0, FeatureMute, 2)) {
            ASSERT_EQ(m.SetMute(fu, 0, 1), STATUS_SUCCESS);
            EXPECT_TRUE(dev.Mute(sim::n2::kRenderFeatureUnit, 0));
        }

        ASSERT_EQ(m.SetDsdNativeMode(1), STATUS_SUCCESS);
        EXPECT_TRUE(dev.DsdNative(dev.RenderInterface()));
        EXPECT_TRUE(dev.DsdNative(dev.CaptureInterface()));
        ASSERT_EQ(m.SetDsdNativeMode(0), STATUS_SUCCESS);
        EXPECT_FALSE(dev.DsdNative(dev.RenderInterface()));
        ASSERT_EQ(m.SetTransferMode(2), STATUS_SUCCESS);
        EXPECT_EQ(dev.TransferMode(), 2);
        EXPECT_FALSE(NT_SUCCESS(m.SetTransferMode(9)));
    });
}

}  // namespace
}  // namespace usbatest

namespace usbatest {
namespace {

struct Completion {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    ULONG bytes = 0xFFFFFFFF;
    ULONG frames = 0xFFFFFFFF;
    ULONG startFrame = 0;
    int calls = 0;
    Completion() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    void Wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
};

VOID OnBulkDone(NTSTATUS status, ULONG bytes, PVOID context, ULONG frames)
{
    auto *c = static_cast<Completion *>(context);
    c->status = status;
    c->bytes = bytes;
    c->frames = frames;
    c->calls++;
    KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
}

VOID OnIsoDone(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames)
{
    auto *c = static_cast<Completion *>(context);
    c->startFrame = startFrame;
    OnBulkDone(status, bytes, context, frames);
}

class TransferTest : public ProfileTest {};

TEST_F(TransferTest, BulkPipesCarryDataAndReportFailuresOnce)
{
    WithProfile(sim::N2Profile::BulkHighSpeed(), UsbAudioFlavour::Bulk, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        dev.SetRecordEndpointBytes(true);
        PCFILTER_DESCRIPTOR f;
        ASSERT_EQ(m.BuildFilter(&f), STATUS_SUCCESS);
        ULONG ch, bits, bytes;
        ASSERT_EQ(m.SelectStreamingFormat(0, 1, 2, 24, 48000, 4, &ch, &bits, &bytes), STATUS_SUCCESS);
        ASSERT_EQ(m.SelectStreamingFormat(1, 1, 2, 24, 48000, 4, &ch, &bits, &bytes), STATUS_SUCCESS);
        std::vector<UCHAR> out(1536);
        for (size_t i = 0; i < out.size(); i++) out[i] = UCHAR(i * 7);
        Completion sent;
        ASSERT_EQ(m.SendBulkData(out.data(), nullptr, ULONG(out.size()), OnBulkDone, &sent), STATUS_SUCCESS);
        sent.Wait();
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(sent.bytes, out.size());
        EXPECT_EQ(sent.frames, 0u);
        EXPECT_EQ(dev.Received(sim::n2::kRenderEndpoint), sim::Bytes(out.begin(), out.end()));

        dev.FailTransfers(sim::n2::kCaptureEndpoint, USBD_STATUS_DEV_NOT_RESPONDING, 1);
        std::vector<UCHAR> in(512);
        Completion failed;
        ASSERT_EQ(m.RecvBulkData(in.data(), ULONG(in.size()), OnBulkDone, &failed), STATUS_SUCCESS);
        failed.Wait();
        m.WaitForOutstandingIo();
        EXPECT_FALSE(NT_SUCCESS(failed.status));
        EXPECT_EQ(failed.bytes, 0u);
        EXPECT_EQ(failed.frames, 0u);
        EXPECT_EQ(failed.calls, 1);
        EXPECT_EQ(m.OutstandingIo(), 0u);
        m.FreeFilter(&f);
    });
}

// Short isochronous IN packets leave gaps in the buffer; the completion closes them.
TEST_F(TransferTest, IsochronousInPacketsAreDeliveredContiguous)
{
    WithProfile(sim::N2Profile::IsoDuplex(), UsbAudioFlavour::Iso, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        dev.SetRecordEndpointBytes(true);
        ULONG ch, bits, bytes;
        ASSERT_EQ(m.SelectStreamingFormat(1, 1, 2, 24, 48000, 8, &ch, &bits, &bytes), STATUS_SUCCESS);
        StreamingInterface *si = m.GetStreamingInterface(1);
        ASSERT_TRUE(si->HasDataPipe);
        const ULONG packets = 16, max = si->DataPipe.MaximumPacketSize;
        ULONG size = sizeof(struct _URB_ISOCH_TRANSFER) + (packets - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        auto *urb = (PURB)ExAllocatePoolWithTag(NonPagedPoolNx, size, USBA_POOL_TAG);
        ASSERT_NE(urb, nullptr);
        RtlZeroMemory(urb, size);
        std::vector<UCHAR> buffer(packets * max, 0xCD);
        auto &iso = urb->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(size);
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = si->DataPipe.PipeHandle;
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
        iso.TransferBuffer = buffer.data();
        iso.TransferBufferLength = ULONG(buffer.size());
        iso.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; i++) iso.IsoPacket[i].Offset = i * max;
        TransferContext *tc = m.AllocateTransferContext();
        ASSERT_NE(tc, nullptr);
        Completion done;
        tc->IsoCallback = OnIsoDone;
        tc->Context = &done;
        tc->Pipe = si->DataPipe;
        ASSERT_EQ(m.SubmitUrb(urb, tc), STATUS_SUCCESS);
        done.Wait();
        ASSERT_EQ(done.status, STATUS_SUCCESS);
        ULONG total = 0;
        for (ULONG i = 0; i < packets; i++) total += iso.IsoPacket[i].Length;
        EXPECT_EQ(done.bytes, total);
        EXPECT_LT(total, packets * max);  // the packets were short, so there were gaps
        EXPECT_EQ(done.frames, m.PacketsToFrames(packets, &si->DataPipe));
        sim::Bytes given = dev.Sent(sim::n2::kCaptureEndpoint);
        ASSERT_EQ(given.size(), total);
        EXPECT_TRUE(std::equal(given.begin(), given.end(), buffer.begin()));
        ExFreePoolWithTag(urb, USBA_POOL_TAG);
    });
}

struct IsoCapture {
    Completion completion;
    std::vector<UCHAR> copy;
    PUCHAR buffer = nullptr;
};

VOID OnOwnedIsoDone(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG frames)
{
    auto *c = static_cast<IsoCapture *>(context);
    if (NT_SUCCESS(status)) c->copy.assign(c->buffer, c->buffer + bytes);  // the buffer goes after this call
    OnIsoDone(status, bytes, startFrame, &c->completion, frames);
}

// The isochronous flavour's own submission path: URB from the model's lookaside, buffer owned by
// the transfer; both go back when the transfer completes.
TEST_F(TransferTest, IsochronousUrbsAndBuffersGoBackWhenTheTransferCompletes)
{
    WithProfile(sim::N2Profile::IsoDuplex(), UsbAudioFlavour::Iso, [&](CUSBAudioCL &m, sim::N2Device &dev) {
        dev.SetRecordEndpointBytes(true);
        ULONG ch, bits, bytes;
        ASSERT_EQ(m.SelectStreamingFormat(1, 1, 2, 24, 48000, 8, &ch, &bits, &bytes), STATUS_SUCCESS);
        StreamingInterface *si = m.GetStreamingInterface(1);
        const ULONG packets = 8, max = si->DataPipe.MaximumPacketSize;
        ASSERT_EQ(m.InitializeIsoUrbLookaside(packets), STATUS_SUCCESS);
        EXPECT_EQ(m.InitializeIsoUrbLookaside(packets), STATUS_INVALID_PARAMETER);
        int64_t steady = -1;
        for (int round = 0; round < 4; round++) {
            PURB urb = m.AllocateIsoUrb();
            ASSERT_NE(urb, nullptr);
            IsoCapture capture;
            capture.buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, packets * max, USBA_POOL_TAG);
            ASSERT_NE(capture.buffer, nullptr);
            auto &iso = urb->UrbIsochronousTransfer;
            iso.Hdr.Length = USHORT(sizeof(struct _URB_ISOCH_TRANSFER) + (packets - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
            iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            iso.PipeHandle = si->DataPipe.PipeHandle;
            iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
            iso.TransferBuffer = capture.buffer;
            iso.TransferBufferLength = packets * max;
            iso.NumberOfPackets = packets;
            for (ULONG i = 0; i < packets; i++) iso.IsoPacket[i].Offset = i * max;
            TransferContext *tc = m.AllocateTransferContext();
            tc->IsoCallback = OnOwnedIsoDone;
            tc->Context = &capture;
            tc->Pipe = si->DataPipe;
            tc->OwnedBuffer = capture.buffer;
            tc->UrbFromIsoLookaside = TRUE;
            ASSERT_EQ(m.SubmitUrb(urb, tc), STATUS_SUCCESS);
            capture.completion.Wait();
            m.WaitForOutstandingIo();  // the completion routine still returns its IRP and context
            EXPECT_EQ(capture.completion.status, STATUS_SUCCESS);
            EXPECT_EQ(capture.copy.size(), capture.completion.bytes);
            EXPECT_GT(capture.completion.bytes, 0u);
            // After the first round only cached lookaside entries remain, and they are reused.
            if (steady < 0) steady = standin::PoolStats(USBA_POOL_TAG).allocations;
            EXPECT_EQ(standin::PoolStats(USBA_POOL_TAG).allocations, steady);
        }
        EXPECT_EQ(dev.Sent(sim::n2::kCaptureEndpoint).size() > 0, true);
    });
}

}  // namespace
}  // namespace usbatest
