// The adapter's KS answers: node volume and mute (basic support by buffer size, GET and SET),
// pin modes, default formats and intersections, as a table of requests.
#include "bulk_fixture.h"

using namespace standin;

namespace blktest {
namespace {

class KsQueryTest : public BulkDriverTest {
protected:
    void SetUp() override
    {
        BulkDriverTest::SetUp();
        p_ = &Plug(sim::N2Profile::BulkSuperSpeed());
        ASSERT_TRUE(Started(*p_));
        adapter_ = Ask<IUsbAudioAdapter>(*p_, IID_IUsbAudioAdapter).get();
        adapter_->AddRef();  // kept for the test, released in TearDown
        // The feature-unit nodes are those that answer volume basic support.
        for (ULONG n = 0; n < 32; ++n) {
            ULONG flags = 0;
            if (NT_SUCCESS(Node(n, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0, &flags, 4)))
                featureNodes_.push_back(n);
        }
        ASSERT_FALSE(featureNodes_.empty());
    }
    void TearDown() override
    {
        if (adapter_) adapter_->Release();
        adapter_ = nullptr;
        BulkDriverTest::TearDown();
    }
    NTSTATUS Node(ULONG node, ULONG id, ULONG verb, LONG channel, void *value, ULONG valueSize,
                  ULONG instanceSize = sizeof(LONG), ULONG *returned = nullptr)
    {
        PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, id, verb, nullptr};
        PCPROPERTY_REQUEST r = {};
        r.Node = node;
        r.PropertyItem = &item;
        r.Verb = verb;
        r.InstanceSize = instanceSize;
        r.Instance = &channel;
        r.ValueSize = valueSize;
        r.Value = value;
        NTSTATUS status = adapter_->HandleNodeProperty(&r);
        if (returned) *returned = r.ValueSize;
        return status;
    }
    NTSTATUS SetVolume(LONG channel, LONG value)
    {
        return Node(featureNodes_[0], KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, channel, &value, 4);
    }
    LONG GetVolume(LONG channel)
    {
        LONG v = 0x12345;
        EXPECT_EQ(Node(featureNodes_[0], KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, channel, &v, 4),
                  STATUS_SUCCESS);
        return v;
    }
    size_t FeatureRequests() { return Requests(*p_, -1, -1).size(); }

    Plugged *p_ = nullptr;
    IUsbAudioAdapter *adapter_ = nullptr;
    std::vector<ULONG> featureNodes_;
};

TEST_F(KsQueryTest, VolumeSetsComeBackAsSetOnTheDevicesGrid)
{
    // The device: -100 dB .. 0 dB in 1 dB steps (16.16: -0x640000 .. 0, step 0x10000).
    struct Case {
        LONG set;
        LONG got;
    } cases[] = {
        {-0x10000, -0x10000},             // on the grid: unchanged both ways
        {-0x18000, -0x20000},             // half a step: away from zero
        {-0x14000, -0x10000},             // nearer the upper step
        {(LONG)0x80000000, -0x640000},    // silence: the minimum
        {0x7FFFFFF0, 0},                  // rounds without overflow, then the maximum
        {(LONG)0x80000001, -0x640000},    // rounds without overflow, then the minimum
        {-0x7000000, -0x640000},          // below the range
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SetVolume(0, c.set), STATUS_SUCCESS) << std::hex << c.set;
        EXPECT_EQ(GetVolume(0), c.got) << std::hex << c.set;
    }
}

TEST_F(KsQueryTest, BadChannelsAndShortInstancesSendNothing)
{
    struct Case {
        ULONG id;
        ULONG verb;
        LONG channel;
        ULONG instance;
        ULONG valueSize;
        bool ok;
    } cases[] = {
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 2, 4, 4, false},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, -1, 4, 4, false},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 2, 4, false},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 4, 2, false},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 2, 4, 4, false},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, 4, 2, false},
        {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 2, 4, 4, false},
        {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, -2, 4, 4, false},
        {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, 2, 4, false},
        {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, 4, 2, false},
        {KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, -1, 4, 4, true},
    };
    for (const auto &c : cases) {
        p_->device->ClearRecords();
        ULONG value = 0;
        NTSTATUS status = Node(featureNodes_[0], c.id, c.verb, c.channel, &value, c.valueSize, c.instance);
        const auto where = ::testing::Message() << c.id << " verb " << c.verb << " channel " << c.channel
                                                << " instance " << c.instance << " value " << c.valueSize;
        EXPECT_EQ(NT_SUCCESS(status), c.ok) << where;
        EXPECT_EQ(FeatureRequests() > 0, c.ok) << where;
    }
}

TEST_F(KsQueryTest, MuteAlwaysAddressesTheMasterChannel)
{
    ULONG on = 1;
    ASSERT_EQ(Node(featureNodes_[0], KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 1, &on, 4), STATUS_SUCCESS);
    EXPECT_TRUE(p_->device->Mute(sim::n2::kRenderFeatureUnit, 0) || p_->device->Mute(sim::n2::kCaptureFeatureUnit, 0));
    ULONG got = 0;
    ASSERT_EQ(Node(featureNodes_[0], KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, &got, 4), STATUS_SUCCESS);
    EXPECT_EQ(got, 1u);
}

TEST_F(KsQueryTest, BasicSupportLayoutFollowsTheBufferSize)
{
    struct Case {
        ULONG id;
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 4, STATUS_SUCCESS, 4},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 39, STATUS_SUCCESS, 4},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 40, STATUS_SUCCESS, 40},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 87, STATUS_SUCCESS, 40},
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 88, STATUS_SUCCESS, 88},
        {KSPROPERTY_AUDIO_MUTE, 88, STATUS_SUCCESS, 88},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> value(c.size, 0xCC);
        ULONG returned = 0xFFFF;
        EXPECT_EQ(Node(featureNodes_[0], c.id, KSPROPERTY_TYPE_BASICSUPPORT, 0, value.data(), c.size, 4, &returned),
                  c.status)
            << c.id << " " << c.size;
        EXPECT_EQ(returned, c.returned) << c.id << " " << c.size;
        if (c.returned == 4) {
            EXPECT_EQ(*(ULONG *)value.data(), 0x203u);
        }
        if (c.returned == 88) {
            auto *d = (KSPROPERTY_DESCRIPTION *)value.data();
            EXPECT_EQ(d->DescriptionSize, 88u);
            EXPECT_EQ(d->PropTypeSet.Id, ULONG(c.id == KSPROPERTY_AUDIO_MUTE ? VT_BOOL : VT_I4));
            auto *h = (KSPROPERTY_MEMBERSHEADER *)(d + 1);
            EXPECT_EQ(h->MembersCount, 2u);
            auto *s = (KSPROPERTY_STEPPING_LONG *)(h + 1);
            if (c.id == KSPROPERTY_AUDIO_VOLUMELEVEL) {
                EXPECT_EQ(s[1].Bounds.SignedMinimum, -0x640000);
                EXPECT_EQ(s[1].Bounds.SignedMaximum, 0);
                EXPECT_EQ(s[1].SteppingDelta, 0x10000u);
            } else {
                EXPECT_EQ(s[1].Bounds.SignedMaximum, 1);
            }
        }
    }
    ULONG flags = 0;
    EXPECT_EQ(Node(ULONG(-1), KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0, &flags, 4),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Node(featureNodes_[0], 5, KSPROPERTY_TYPE_GET, 0, &flags, 4), STATUS_UNSUCCESSFUL);
}

TEST_F(KsQueryTest, PinModesDefaultFormatsAndIntersections)
{
    ULONG streaming = ULONG(-1), bridge = ULONG(-1);
    for (ULONG pin = 0; pin < 8; ++pin) {
        ULONG count = 5;
        NTSTATUS status = adapter_->GetPinModes(pin, nullptr, &count);
        if (status == STATUS_SUCCESS && streaming == ULONG(-1)) streaming = pin;
        if (status == STATUS_NOT_SUPPORTED && bridge == ULONG(-1)) bridge = pin;
    }
    ASSERT_NE(streaming, ULONG(-1));
    ASSERT_NE(bridge, ULONG(-1));
    ULONG count = 0;
    GUID mode{};
    EXPECT_EQ(adapter_->GetPinModes(streaming, &mode, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(adapter_->GetPinModes(streaming, &mode, &count), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW));
    EXPECT_EQ(adapter_->GetPinModes(99, nullptr, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count, 0u);

    ULONG channels = 0, bits = 0, rate = 0;
    EXPECT_EQ(adapter_->GetPinDefaultFormat(streaming, &channels, &bits, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    EXPECT_LE(channels, 2u);
    EXPECT_EQ(bits, 32u);
    EXPECT_EQ(adapter_->GetPinDefaultFormat(streaming, nullptr, &bits, &rate), STATUS_INVALID_PARAMETER);

    ULONG ch = 2, minBits = 16, maxBits = 16, minRate = 44100, maxRate = 192000;
    EXPECT_EQ(adapter_->IntersectPinFormat(streaming, &ch, &minBits, &maxBits, &minRate, &maxRate), STATUS_NO_MATCH);
    minRate = 44100, maxRate = 44100;
    EXPECT_EQ(adapter_->IntersectPinFormat(streaming, &ch, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 44100u);
    minRate = 48000, maxRate = 48000;
    EXPECT_EQ(adapter_->IntersectPinFormat(streaming, &ch, &minBits, &maxBits, &minRate, &maxRate), STATUS_NO_MATCH);
}

TEST_F(KsQueryTest, PipeInfoSelectsTheRenderFormatOnlyWhileRenderIsStopped)
{
    // As a Windows stream does it: its format, the pipe, later the start.
    ASSERT_EQ(adapter_->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
    StreamPipeInfo info = {};
    ASSERT_EQ(adapter_->OpenPipeInfo(kRender, &info), STATUS_SUCCESS);
    EXPECT_NE(info.PipeHandle, nullptr);
    EXPECT_NE(info.LowerDeviceObject, nullptr);
    EXPECT_NE(p_->device->AlternateSetting(p_->device->RenderInterface()), 0);  // render was selected
    ASSERT_EQ(adapter_->StartStreaming(), STATUS_SUCCESS);
    const UCHAR running = p_->device->AlternateSetting(p_->device->RenderInterface());
    const size_t selections = p_->device->DecodeRender().size();  // one per render alternate taken
    // Another stream on the running device asks for 16 bits and its pipe.
    ASSERT_EQ(adapter_->SetStreamFormat(kRender, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_SUCCESS);
    info = {};
    EXPECT_EQ(adapter_->OpenPipeInfo(kRender, &info), STATUS_SUCCESS);
    EXPECT_NE(info.PipeHandle, nullptr);
    EXPECT_EQ(p_->device->AlternateSetting(p_->device->RenderInterface()), running);
    EXPECT_EQ(p_->device->DecodeRender().size(), selections) << "the running render stream was selected again";
    EXPECT_EQ(adapter_->StopStreaming(), STATUS_SUCCESS);
}

TEST_F(KsQueryTest, DataRangesCountAndCopyUpToTheCapacity)
{
    ULONG count = 0;
    ASSERT_EQ(adapter_->GetDataRanges(kRender, nullptr, &count), STATUS_SUCCESS);
    ASSERT_GT(count, 1u);
    std::vector<KSDATARANGE_AUDIO> ranges(count);
    ULONG capacity = 1;
    EXPECT_EQ(adapter_->GetDataRanges(kRender, ranges.data(), &capacity), STATUS_SUCCESS);
    EXPECT_EQ(capacity, 1u);
    capacity = count;
    EXPECT_EQ(adapter_->GetDataRanges(kRender, ranges.data(), &capacity), STATUS_SUCCESS);
    EXPECT_EQ(capacity, count);
    EXPECT_EQ(ranges[0].DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
}

}  // namespace
}  // namespace blktest
