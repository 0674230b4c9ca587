// Every profile enumerates through URBs the way a client driver reads it, and selecting the
// configuration and the alternate settings yields the pipes the descriptors imply.
#include <functional>

#include "standin/pnp.h"
#include "usb_host_fixture.h"

namespace simtest {
namespace {

struct ProfileCase {
    const char *name;
    std::function<sim::N2Profile()> make;
    UCHAR dataType;  // USB_ENDPOINT_TYPE_* of the streaming endpoints
};
// Test names show a case by its name (its bytes hold addresses).
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

const ProfileCase kProfiles[] = {
    {"BulkSuperSpeed", [] { return sim::N2Profile::BulkSuperSpeed(); }, USB_ENDPOINT_TYPE_BULK},
    {"BulkHighSpeed", [] { return sim::N2Profile::BulkHighSpeed(); }, USB_ENDPOINT_TYPE_BULK},
    {"BulkMidi", [] { return sim::N2Profile::BulkMidi(); }, USB_ENDPOINT_TYPE_BULK},
    {"IsoDuplex", [] { return sim::N2Profile::IsoDuplex(); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"IsoDuplexFullSpeed", [] { return sim::N2Profile::IsoDuplex(standin::UsbSpeed::Full); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"IsoRenderOnly", [] { return sim::N2Profile::IsoRenderOnly(); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"IsoImplicitFeedback", [] { return sim::N2Profile::IsoImplicitFeedback(); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"IsoPacketHeader", [] { return sim::N2Profile::IsoPacketHeader(); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"Uac1", [] { return sim::N2Profile::Uac1(false); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
    {"Uac1Continuous", [] { return sim::N2Profile::Uac1(true); }, USB_ENDPOINT_TYPE_ISOCHRONOUS},
};

class EnumerationTest : public UsbHostTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(EnumerationTest, EnumeratesAndSelectsLikeADriver)
{
    sim::N2Profile profile = GetParam().make();
    auto dev = sim::N2Device::Create(profile);
    ASSERT_NE(Plug(dev), nullptr);

    // Device descriptor, configuration in two reads, string 0 in two reads, the serial number.
    Bytes dd, head, config, lang4, langs, serial;
    ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &dd), STATUS_SUCCESS);
    ASSERT_EQ(dd.size(), 18u);
    auto *d = reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(dd.data());
    EXPECT_EQ(d->idVendor, profile.vendorId);
    EXPECT_EQ(d->idProduct, profile.productId);
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &head), STATUS_SUCCESS);
    ASSERT_EQ(head.size(), 9u);
    USHORT total = USHORT(head[2] | head[3] << 8);
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &config), STATUS_SUCCESS);
    ASSERT_EQ(config.size(), total);
    ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 4, &lang4), STATUS_SUCCESS);
    ASSERT_EQ(lang4.size(), 4u);
    ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, lang4[0], &langs), STATUS_SUCCESS);
    USHORT language = USHORT(langs[2] | langs[3] << 8);
    EXPECT_EQ(language, 0x0409);
    ASSERT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, d->iSerialNumber, language, 255, &serial), STATUS_SUCCESS);
    std::u16string text;
    for (size_t i = 2; i + 1 < serial.size(); i += 2) text.push_back(char16_t(serial[i] | serial[i + 1] << 8));
    EXPECT_EQ(text, profile.serial);

    // The device saw exactly these reads, with these lengths.
    auto log = dev->Requests();
    ASSERT_EQ(log.size(), 6u);
    const USHORT lengths[] = {18, 9, total, 4, lang4[0], 255};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].setup.bmRequestType, 0x80);
        EXPECT_EQ(log[i].setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
        EXPECT_EQ(log[i].setup.wLength, lengths[i]) << i;
    }

    // Select the configuration: every endpoint-less alternate 0 gives no pipes.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_EQ(dev->Configuration(), 1);
    EXPECT_TRUE(pipes_.size() == (profile.midi ? 2u : 0u));

    // Alternate 1 of each streaming interface opens the pipes its endpoint descriptors declare.
    for (UCHAR iface : {dev->RenderInterface(), dev->CaptureInterface()}) {
        if (iface == 0xFF) continue;
        ASSERT_EQ(SelectInterface(iface, 1), STATUS_SUCCESS);
        EXPECT_EQ(dev->AlternateSetting(iface), 1);
        auto &info = reinterpret_cast<PURB>(lastInterface_.data())->UrbSelectInterface.Interface;
        EXPECT_EQ(info.Class, profile.streamingClass);
        EXPECT_EQ(info.SubClass, 2);
        for (const auto &ep : dev->ActiveEndpoints()) {
            if (ep.interfaceNumber != iface) continue;
            USBD_PIPE_INFORMATION p = Pipe(ep.address);
            EXPECT_NE(p.PipeHandle, nullptr);
            EXPECT_EQ(p.Interval, ep.interval);
            UCHAR type = ep.attributes & USB_ENDPOINT_TYPE_MASK;
            EXPECT_EQ(ULONG(p.PipeType), ULONG(type == USB_ENDPOINT_TYPE_BULK ? UsbdPipeTypeBulk : UsbdPipeTypeIsochronous));
            if (ep.address == sim::n2::kRenderEndpoint || ep.address == sim::n2::kCaptureEndpoint) {
                EXPECT_EQ(type, GetParam().dataType);
            }
            ULONG expected = ep.maxPacket & 0x7FF;
            if (profile.speed == standin::UsbSpeed::High && type == USB_ENDPOINT_TYPE_ISOCHRONOUS)
                expected *= ((ep.maxPacket >> 11) & 3) + 1;
            if (profile.speed != standin::UsbSpeed::Super) {
                EXPECT_EQ(p.MaximumPacketSize, expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, EnumerationTest, ::testing::ValuesIn(kProfiles),
                         [](const auto &info) { return std::string(info.param.name); });

class StandardRequestTest : public UsbHostTest {};

TEST_F(StandardRequestTest, ShortRepliesSucceedAndUnknownStringsStall)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::BulkHighSpeed());
    Plug(dev);
    Bytes out;
    // A longer read than the descriptor is a short reply: success with the real length.
    ASSERT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.size(), 18u);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, 255, &out, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 3, 0x0407, 255, &out, &usbd), STATUS_UNSUCCESSFUL);
    // A truncating device: the reply is cut, the request still succeeds.
    dev->ShortReply({0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, -1}, 20);
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 200, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.size(), 20u);
}

TEST_F(StandardRequestTest, CompositeDeviceGetsFunctionHardwareIds)
{
    auto dev = sim::N2Device::Create(sim::N2Profile::IsoDuplex());
    PDEVICE_OBJECT pdo = Plug(dev, true);
    ASSERT_NE(pdo, nullptr);
    standin::DeviceNodeInfo info;
    ASSERT_TRUE(standin::ThePnpManager().DeviceOf(pdo, &info));
    ASSERT_FALSE(info.hardwareIds.empty());
    EXPECT_EQ(info.hardwareIds.back(), u"USB\\VID_F1A0&PID_2A02&MI_00");
    EXPECT_EQ(info.compatibleIds.front(), u"USB\\Class_01&SubClass_01&Prot_20");
}

}  // namespace
}  // namespace simtest
