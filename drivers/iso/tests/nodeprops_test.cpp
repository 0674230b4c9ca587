// Volume and mute of the feature-unit nodes as KS property requests: conversion, rounding to the
// step without overflow, clamping, silence, the channel each request names, basic support.
#include "iso_fixture.h"

using namespace standin;

namespace isotest {
namespace {

constexpr LONG kDb = 65536;  // KS units per dB

class NodePropertyTest : public IsoDriverTest {
protected:
    void SetUp() override
    {
        IsoDriverTest::SetUp();
        plugged = &Plug(sim::N2Profile::IsoDuplex());
        ASSERT_TRUE(Started(*plugged));
        adapter = Adapter(*plugged);
        // The render feature unit's volume and mute nodes.
        PPCFILTER_DESCRIPTOR f = adapter->GetFilterDescriptor();
        ASSERT_NE(f, nullptr);
        const auto *nodes = (const FilterNodeEntry *)f->Nodes;
        for (ULONG i = 0; i < f->NodeCount; i++) {
            CUSBAudioEntity *e = nodes[i].Element.Entity;
            if (!e || e->GetID() != sim::n2::kRenderFeatureUnit) continue;
            if (IsEqualGUID(*nodes[i].Descriptor.Type, KSNODETYPE_VOLUME)) volumeNode = i;
            if (IsEqualGUID(*nodes[i].Descriptor.Type, KSNODETYPE_MUTE)) muteNode = i;
        }
        ASSERT_NE(volumeNode, ULONG(-1));
        ASSERT_NE(muteNode, ULONG(-1));
    }
    NTSTATUS Request(ULONG id, ULONG node, ULONG verb, LONG channel, void *value, ULONG *valueSize)
    {
        PCPROPERTY_ITEM item{&KSPROPSETID_Audio, id, 0x203, nullptr};
        PCPROPERTY_REQUEST r{};
        r.Node = node;
        r.PropertyItem = &item;
        r.Verb = verb;
        r.Instance = &channel;
        r.InstanceSize = sizeof(channel);
        r.Value = value;
        r.ValueSize = *valueSize;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        Kernel([&] { status = adapter->NodePropertyHandler(&r); });
        *valueSize = r.ValueSize;
        return status;
    }
    NTSTATUS SetVolume(LONG channel, LONG value)
    {
        ULONG size = sizeof(value);
        return Request(KSPROPERTY_AUDIO_VOLUMELEVEL, volumeNode, KSPROPERTY_TYPE_SET, channel, &value, &size);
    }
    // The last SET_CUR volume the device received: channel and 16-bit value.
    std::pair<int, int16_t> LastVolumeSent()
    {
        auto sets = Requests(*plugged, 0x21, 1);
        for (auto it = sets.rbegin(); it != sets.rend(); ++it)
            if ((it->setup.wValue >> 8) == 2 && it->data.size() == 2)
                return {it->setup.wValue & 0xFF, int16_t(it->data[0] | it->data[1] << 8)};
        return {-1, 0};
    }
    Plugged *plugged = nullptr;
    CUSBAudioAdapter *adapter = nullptr;
    ULONG volumeNode = ULONG(-1), muteNode = ULONG(-1);
};

TEST_F(NodePropertyTest, VolumeSetsRoundClampAndNeverWrap)
{
    // The device: -100 dB .. 0 dB in steps of 1 dB.
    struct Case {
        const char *name;
        LONG channel;
        LONG value;
        int sentChannel;
        int16_t sent;
    } cases[] = {
        {"on the step", 0, -6 * kDb, 1, -6 * 256},
        {"rounds toward the nearer step", 0, -209715, 1, -3 * 256},  // -3.2 dB
        {"rounds half away from zero", 1, -(5 * kDb + kDb / 2), 2, -6 * 256},
        {"below the minimum", 0, -200 * kDb, 1, -100 * 256},
        {"above the maximum", 1, 12 * kDb, 2, 0},
        {"silence", 0, LONG(0x80000000), 1, int16_t(0x8000)},
        {"just above silence stays near silence", 0, LONG(0x80000001), 1, -100 * 256},
        {"the largest value stays near full", 1, 0x7FFFFFFF, 2, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SetVolume(c.channel, c.value), STATUS_SUCCESS) << c.name;
        auto sent = LastVolumeSent();
        EXPECT_EQ(sent.first, c.sentChannel) << c.name;
        EXPECT_EQ(sent.second, c.sent) << c.name;
    }
}

TEST_F(NodePropertyTest, VolumeGetReadsTheChannelItNames)
{
    ASSERT_EQ(SetVolume(1, -20 * kDb), STATUS_SUCCESS);
    LONG value = 0;
    ULONG size = sizeof(value);
    ASSERT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, volumeNode, KSPROPERTY_TYPE_GET, 1, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(value, -20 * kDb);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(plugged->device->Volume(sim::n2::kRenderFeatureUnit, 2), -20 * 256);
    for (LONG bad : {-1, 2}) {
        size = sizeof(value);
        EXPECT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, volumeNode, KSPROPERTY_TYPE_GET, bad, &value, &size),
                  STATUS_INVALID_PARAMETER)
            << bad;
    }
    size = sizeof(value);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, ULONG(-1), KSPROPERTY_TYPE_GET, 0, &value, &size),
              STATUS_UNSUCCESSFUL);
    size = sizeof(value);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_BASS, volumeNode, KSPROPERTY_TYPE_GET, 0, &value, &size), STATUS_UNSUCCESSFUL);
}

TEST_F(NodePropertyTest, MuteAlwaysAddressesTheMasterChannel)
{
    ULONG on = 1, size = sizeof(on);
    ASSERT_EQ(Request(KSPROPERTY_AUDIO_MUTE, muteNode, KSPROPERTY_TYPE_SET, 1, &on, &size), STATUS_SUCCESS);
    EXPECT_TRUE(plugged->device->Mute(sim::n2::kRenderFeatureUnit, 0));
    ULONG value = 0;
    size = sizeof(value);
    ASSERT_EQ(Request(KSPROPERTY_AUDIO_MUTE, muteNode, KSPROPERTY_TYPE_GET, -1, &value, &size), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    size = sizeof(value);
    EXPECT_EQ(Request(KSPROPERTY_AUDIO_MUTE, muteNode, KSPROPERTY_TYPE_GET, 2, &value, &size),
              STATUS_INVALID_PARAMETER);
}

TEST_F(NodePropertyTest, BasicSupportAnswersAsFarAsTheBufferReaches)
{
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    } cases[] = {{2, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4}, {40, STATUS_SUCCESS, 40},
                 {87, STATUS_SUCCESS, 40}, {88, STATUS_SUCCESS, 88}};
    for (const Case &c : cases) {
        std::vector<UCHAR> buffer(128, 0xEE);
        ULONG size = c.size;
        EXPECT_EQ(Request(KSPROPERTY_AUDIO_VOLUMELEVEL, volumeNode, KSPROPERTY_TYPE_BASICSUPPORT, 0, buffer.data(),
                          &size),
                  c.status)
            << c.size;
        EXPECT_EQ(size, c.written) << c.size;
        if (c.size >= 40) {
            auto *d = (const KSPROPERTY_DESCRIPTION *)buffer.data();
            EXPECT_EQ(d->AccessFlags, 0x203u);
            EXPECT_EQ(d->DescriptionSize, 88u);  // two logical channels
            EXPECT_EQ(d->PropTypeSet.Id, 3u);
        }
        if (c.size >= 88) {
            auto *m = (const KSPROPERTY_MEMBERSHEADER *)(buffer.data() + 40);
            EXPECT_EQ(m->MembersCount, 2u);
            EXPECT_EQ(m->Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
            auto *s = (const KSPROPERTY_STEPPING_LONG *)(m + 1);
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(s[i].SteppingDelta, ULONG(kDb));
                EXPECT_EQ(s[i].Bounds.SignedMinimum, -100 * kDb);
                EXPECT_EQ(s[i].Bounds.SignedMaximum, 0);
            }
        }
    }
    std::vector<UCHAR> buffer(128, 0);
    ULONG size = 88;
    ASSERT_EQ(Request(KSPROPERTY_AUDIO_MUTE, muteNode, KSPROPERTY_TYPE_BASICSUPPORT, 0, buffer.data(), &size),
              STATUS_SUCCESS);
    EXPECT_EQ(((const KSPROPERTY_DESCRIPTION *)buffer.data())->PropTypeSet.Id, 11u);
    auto *s = (const KSPROPERTY_STEPPING_LONG *)(buffer.data() + 56);
    EXPECT_EQ(s[1].SteppingDelta, 1u);
    EXPECT_EQ(s[1].Bounds.SignedMaximum, 1);
}

TEST_F(NodePropertyTest, BasicSupportWithAFailingChannelRangeEndsTheListAtItWithTheWholeSize)
{
    // The device refuses the volume range of its second logical channel (unit channel 2).
    plugged->device->StallRequest({0xA1, -1, 0x0202, -1});
    std::vector<UCHAR> buffer(128, 0xEE);
    ULONG size = ULONG(buffer.size());
    NTSTATUS status =
        Request(KSPROPERTY_AUDIO_VOLUMELEVEL, volumeNode, KSPROPERTY_TYPE_BASICSUPPORT, 0, buffer.data(), &size);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    EXPECT_EQ(size, 88u) << "the value size is the whole description's";
    auto *m = (const KSPROPERTY_MEMBERSHEADER *)(buffer.data() + 40);
    EXPECT_EQ(m->MembersCount, 2u);
    auto *s = (const KSPROPERTY_STEPPING_LONG *)(m + 1);
    EXPECT_EQ(s[0].SteppingDelta, ULONG(kDb)) << "the channel before the failing one is listed";
    EXPECT_EQ(s[0].Bounds.SignedMinimum, -100 * kDb);
}

}  // namespace
}  // namespace isotest
