// Class requests of USB Audio 2.0 and 1.0 and the package's vendor requests, through URBs.
#include <cstring>

#include "usb_host_fixture.h"

namespace simtest {
namespace {

using namespace sim::n2;

uint32_t Le32(const Bytes &b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24); }
uint16_t Le16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

class Uac2RequestTest : public UsbHostTest {
protected:
    void SetUp() override
    {
        UsbHostTest::SetUp();
        dev_ = sim::N2Device::Create(sim::N2Profile::BulkSuperSpeed());
        Plug(dev_);
    }
    NTSTATUS Get(UCHAR request, UCHAR cs, UCHAR cn, UCHAR entity, USHORT length, Bytes &out, USBD_STATUS *usbd = nullptr)
    {
        out.assign(length, 0);
        return ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, true, request, USHORT(cs << 8 | cn), USHORT(entity << 8),
                             out, usbd);
    }
    NTSTATUS Set(UCHAR cs, UCHAR cn, UCHAR entity, Bytes data, USBD_STATUS *usbd = nullptr)
    {
        return ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 1, USHORT(cs << 8 | cn), USHORT(entity << 8), data,
                             usbd);
    }
    std::shared_ptr<sim::N2Device> dev_;
};

TEST_F(Uac2RequestTest, SampleFrequencyRoundTripsAndRangeHasTheClassLayout)
{
    Bytes out;
    ASSERT_EQ(Set(1, 0, kClockInternalA, Le(192000, 4)), STATUS_SUCCESS);
    ASSERT_EQ(Get(1, 1, 0, kClockInternalA, 4, out), STATUS_SUCCESS);
    EXPECT_EQ(Le32(out, 0), 192000u);
    EXPECT_EQ(dev_->SampleRate(), 192000u);

    // RANGE as a driver reads it: 16 bytes for the count, then the whole list.
    ASSERT_EQ(Get(2, 1, 0, kClockInternalA, 16, out), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 16u);
    USHORT n = Le16(out, 0);
    const auto &p = dev_->Profile();
    ASSERT_EQ(n, p.rates.size() + p.dsdRates.size());
    ASSERT_EQ(Get(2, 1, 0, kClockInternalA, USHORT(2 + 12 * n), out), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 2u + 12u * n);
    uint32_t previous = 0;
    for (USHORT i = 0; i < n; ++i) {
        uint32_t mn = Le32(out, 2 + 12 * i), mx = Le32(out, 6 + 12 * i), res = Le32(out, 10 + 12 * i);
        EXPECT_EQ(mn, mx);
        EXPECT_EQ(res, 0u);
        EXPECT_GT(mn, previous);
        previous = mn;
    }
    EXPECT_EQ(Le32(out, 2), 44100u);
    EXPECT_EQ(previous, p.dsdRates.back());

    // A rate the clock cannot run stalls and leaves the rate alone.
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Set(1, 0, kClockInternalA, Le(50000, 4), &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(dev_->SampleRate(), 192000u);
}

TEST_F(Uac2RequestTest, ClockValiditySelectorConnectorAndFeatureUnit)
{
    Bytes out;
    dev_->SetClockValid(kClockExternalB, false);
    ASSERT_EQ(Get(1, 2, 0, kClockInternalA, 1, out), STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes{1});
    ASSERT_EQ(Get(1, 2, 0, kClockExternalB, 1, out), STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes{0});

    ASSERT_EQ(Get(1, 1, 0, kClockSelector, 1, out), STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes{1});
    ASSERT_EQ(Set(1, 0, kClockSelector, {4}), STATUS_SUCCESS);
    EXPECT_EQ(dev_->SelectedClockInput(), 4);
    EXPECT_EQ(dev_->StreamingClock(), kClockExternalB);
    EXPECT_EQ(Set(1, 0, kClockSelector, {0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Set(1, 0, kClockSelector, {5}), STATUS_UNSUCCESSFUL);

    ASSERT_EQ(Get(1, 2, 0, kRenderOutputTerminal, 6, out), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], dev_->Profile().renderChannels);

    ASSERT_EQ(Set(1, 0, kRenderFeatureUnit, {1}), STATUS_SUCCESS);
    EXPECT_TRUE(dev_->Mute(kRenderFeatureUnit, 0));
    ASSERT_EQ(Get(1, 1, 0, kRenderFeatureUnit, 1, out), STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes{1});
    ASSERT_EQ(Set(2, 1, kRenderFeatureUnit, Le(uint16_t(-10 * 256), 2)), STATUS_SUCCESS);
    EXPECT_EQ(dev_->Volume(kRenderFeatureUnit, 1), -10 * 256);
    ASSERT_EQ(Get(2, 2, 1, kRenderFeatureUnit, 8, out), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(Le16(out, 0), 1);
    EXPECT_EQ(int16_t(Le16(out, 2)), -100 * 256);
    EXPECT_EQ(int16_t(Le16(out, 4)), 0);
    EXPECT_EQ(int16_t(Le16(out, 6)), 256);
    // Mute exists only on the master channel; an unknown entity stalls.
    EXPECT_EQ(Set(1, 1, kRenderFeatureUnit, {1}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Get(1, 1, 0, 0x77, 1, out), STATUS_UNSUCCESSFUL);
}

// The clock entities of the audio-control header: (id, subtype, first byte after the id).
struct ClockEntity {
    uint8_t id, subtype;
    Bytes body;
};
std::vector<ClockEntity> ClockEntities(const Bytes &config)
{
    std::vector<ClockEntity> out;
    bool control = false;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        const uint8_t *d = &config[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) control = d[5] != 0 && d[6] == 1;  // audio control
        if (control && d[1] == 0x24 && (d[2] == 0x0A || d[2] == 0x0B) && d[0] >= 4)
            out.push_back({d[3], d[2], Bytes(d + 4, d + d[0])});
    }
    return out;
}

// Each bulk profile puts clock sources 37 to 40 behind one selector that both terminals use;
// each source keeps its own rate and validity and the selected one drives the streams.
TEST_F(UsbHostTest, BulkProfilesSelectAmongClockSources37To40)
{
    for (const sim::N2Profile &profile : {sim::N2Profile::BulkSuperSpeed(), sim::N2Profile::BulkHighSpeed(),
                                          sim::N2Profile::BulkMidi(), sim::N2Profile::BulkMidi(standin::UsbSpeed::Super)}) {
        SCOPED_TRACE(profile.name);
        auto dev = sim::N2Device::Create(profile);
        Plug(dev);
        std::vector<ClockEntity> clocks = ClockEntities(dev->ConfigurationDescriptor());
        ASSERT_EQ(clocks.size(), 5u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(clocks[i].subtype, 0x0A);
            EXPECT_EQ(clocks[i].id, kSelectorClocks[i]);
            EXPECT_EQ(clocks[i].body[1], 0x07) << "frequency read/write and validity read";
        }
        EXPECT_EQ(clocks[0].body[0] & 3, 3) << "internal programmable";
        EXPECT_EQ(clocks[2].body[0] & 3, 0) << "external";
        ASSERT_EQ(clocks[4].subtype, 0x0B);
        EXPECT_EQ(clocks[4].id, kClockSelector);
        EXPECT_EQ(clocks[4].body, (Bytes{4, 37, 38, 39, 40, 0x03, 0}));

        auto set = [&](UCHAR cs, UCHAR entity, Bytes data) {
            return ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 1, USHORT(cs << 8), USHORT(entity << 8), data);
        };
        auto get = [&](UCHAR cs, UCHAR entity, USHORT length) {
            Bytes out(length, 0);
            EXPECT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, true, 1, USHORT(cs << 8), USHORT(entity << 8), out),
                      STATUS_SUCCESS);
            return out;
        };
        dev->SetClockValid(kClockExternalA, false);
        ASSERT_EQ(set(1, kClockInternalB, Le(96000, 4)), STATUS_SUCCESS);
        ASSERT_EQ(set(1, kClockExternalA, Le(44100, 4)), STATUS_SUCCESS);
        for (uint8_t pin = 1; pin <= 4; ++pin) {
            uint8_t id = kSelectorClocks[pin - 1];
            ASSERT_EQ(set(1, kClockSelector, {pin}), STATUS_SUCCESS);
            EXPECT_EQ(get(1, kClockSelector, 1), Bytes{pin});
            EXPECT_EQ(dev->StreamingClock(), id);
            uint32_t expected = id == kClockInternalB ? 96000 : id == kClockExternalA ? 44100 : 48000;
            EXPECT_EQ(Le32(get(1, id, 4), 0), expected);
            EXPECT_EQ(dev->SampleRate(false), expected);
            EXPECT_EQ(dev->SampleRate(true), expected);
            EXPECT_EQ(get(2, id, 1), Bytes{uint8_t(id == kClockExternalA ? 0 : 1)});
        }
        Unplug();
    }
}

// The variant without a selector and the isochronous profiles keep one clock source.
TEST_F(UsbHostTest, ProfilesWithoutSelectorHaveOneClockSource)
{
    for (const sim::N2Profile &profile : {sim::N2Profile::BulkSingleClock(), sim::N2Profile::IsoDuplex()}) {
        SCOPED_TRACE(profile.name);
        auto dev = sim::N2Device::Create(profile);
        std::vector<ClockEntity> clocks = ClockEntities(dev->ConfigurationDescriptor());
        ASSERT_EQ(clocks.size(), 1u);
        EXPECT_EQ(clocks[0].id, kClockInternal);
        EXPECT_EQ(dev->StreamingClock(), kClockInternal);
    }
}

TEST_F(Uac2RequestTest, VendorRequestsSwitchDsdAndTransferMode)
{
    Bytes none;
    struct Case {
        USHORT function;
        UCHAR request;
        USHORT value;
        USHORT index;
        NTSTATUS expected;
    } cases[] = {
        {URB_FUNCTION_VENDOR_INTERFACE, kVendorRequestDsdMode, 1, dev_->RenderInterface(), STATUS_SUCCESS},
        {URB_FUNCTION_VENDOR_INTERFACE, kVendorRequestDsdMode, 1, dev_->CaptureInterface(), STATUS_SUCCESS},
        {URB_FUNCTION_VENDOR_INTERFACE, kVendorRequestDsdMode, 1, kControlInterface, STATUS_UNSUCCESSFUL},
        {URB_FUNCTION_VENDOR_INTERFACE, kVendorRequestDsdMode, 2, dev_->RenderInterface(), STATUS_UNSUCCESSFUL},
        {URB_FUNCTION_VENDOR_DEVICE, kVendorRequestTransferMode, 3, 0, STATUS_SUCCESS},
        {URB_FUNCTION_VENDOR_DEVICE, kVendorRequestTransferMode, 5, 0, STATUS_UNSUCCESSFUL},
        {URB_FUNCTION_VENDOR_DEVICE, kVendorRequestDsdMode, 1, 0, STATUS_UNSUCCESSFUL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ClassOrVendor(c.function, false, c.request, c.value, c.index, none), c.expected)
            << c.function << " " << int(c.request) << " " << c.value;
    EXPECT_TRUE(dev_->DsdNative(dev_->RenderInterface()));
    EXPECT_TRUE(dev_->DsdNative(dev_->CaptureInterface()));
    EXPECT_EQ(dev_->TransferMode(), 3);
    // Recorded as sent: vendor, interface, host to device, no data.
    auto log = dev_->Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().setup.bmRequestType, 0x41);
    EXPECT_EQ(log.front().setup.wLength, 0);
    EXPECT_EQ(log[4].setup.bmRequestType, 0x40);
}

class Uac1RequestTest : public UsbHostTest {};

TEST_F(Uac1RequestTest, FeatureUnitAndEndpointSamplingFrequency)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::Uac1(false));
    Plug(dev);
    Bytes out(2);
    struct Case {
        UCHAR request;
        int16_t expected;
    } volume[] = {{0x82, -100 * 256}, {0x83, 0}, {0x84, 256}};
    for (const auto &c : volume) {
        out.assign(2, 0);
        ASSERT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, true, c.request, 0x0200, kRenderFeatureUnit << 8, out),
                  STATUS_SUCCESS);
        EXPECT_EQ(int16_t(Le16(out, 0)), c.expected) << int(c.request);
    }
    Bytes v = Le(uint16_t(-3 * 256), 2);
    ASSERT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0201, kRenderFeatureUnit << 8, v), STATUS_SUCCESS);
    out.assign(2, 0);
    ASSERT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0201, kRenderFeatureUnit << 8, out), STATUS_SUCCESS);
    EXPECT_EQ(int16_t(Le16(out, 0)), -3 * 256);

    Bytes rate = Le(44100, 3);
    ASSERT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, kRenderEndpoint, rate), STATUS_SUCCESS);
    out.assign(3, 0);
    ASSERT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, true, 0x81, 0x0100, kCaptureEndpoint, out), STATUS_SUCCESS);
    EXPECT_EQ(out, Le(44100, 3));
    EXPECT_EQ(dev->SampleRate(), 44100u);
    Bytes bad = Le(96000, 3);  // not in the discrete list
    EXPECT_EQ(ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, kRenderEndpoint, bad), STATUS_UNSUCCESSFUL);
    auto log = dev->Requests();
    EXPECT_EQ(log.back().setup.bmRequestType, 0x22);
}

}  // namespace
}  // namespace simtest
