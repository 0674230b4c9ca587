// The USBD library and the USBDI bus interface, as the drivers use them.
#include <cstring>

#include "standin/usbsim.h"
#include "usb_host_fixture.h"
#include "usbbusif.h"

namespace simtest {
namespace {

class UsbdTest : public UsbHostTest {
protected:
    // IRP_MN_QUERY_INTERFACE for the USBDI interface, as a client sends it down its stack.
    NTSTATUS QueryBusInterface(USHORT version, USHORT size, void *out)
    {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo_, nullptr, 0, nullptr, &event, &iosb);
        if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
        s->MinorFunction = IRP_MN_QUERY_INTERFACE;
        s->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
        s->Parameters.QueryInterface.Size = size;
        s->Parameters.QueryInterface.Version = version;
        s->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(out);
        NTSTATUS status = IoCallDriver(pdo_, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }
};

TEST_F(UsbdTest, BusInterfaceAnswersTimeSpeedAndBusInformation)
{
    Plug(sim::N2Device::Create(sim::N2Profile::IsoDuplex()));
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    ASSERT_EQ(QueryBusInterface(USB_BUSIF_USBDI_VERSION_1, sizeof(bi), &bi), STATUS_SUCCESS);
    EXPECT_EQ(bi.Size, 72);
    EXPECT_EQ(bi.Version, USB_BUSIF_USBDI_VERSION_1);
    ASSERT_NE(bi.QueryBusTime, nullptr);
    EXPECT_TRUE(bi.IsDeviceHighSpeed(bi.BusContext));

    // Bus time counts 1 ms frames of the machine clock.
    ULONG f1 = 0, f2 = 0;
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f1), STATUS_SUCCESS);
    ULONGLONG t1 = KeQueryInterruptTime();
    SleepMs(25);
    ASSERT_EQ(bi.QueryBusTime(bi.BusContext, &f2), STATUS_SUCCESS);
    ULONGLONG t2 = KeQueryInterruptTime();
    EXPECT_GE(f2 - f1, 25u);
    EXPECT_EQ(f2 - f1, ULONG(t2 / 10000 - t1 / 10000));

    USBD_VERSION_INFORMATION v{};
    ULONG caps = 1;
    bi.GetUSBDIVersion(bi.BusContext, &v, &caps);
    EXPECT_EQ(v.USBDI_Version, ULONG(USBDI_VERSION));
    EXPECT_EQ(caps, 0u);

    USB_BUS_INFORMATION_LEVEL_0 l0{};
    ULONG length = 4, actual = 0;
    EXPECT_EQ(bi.QueryBusInformation(bi.BusContext, 0, &l0, &length, &actual), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, sizeof(l0));
    ASSERT_EQ(bi.QueryBusInformation(bi.BusContext, 0, &l0, &length, &actual), STATUS_SUCCESS);
    EXPECT_EQ(l0.TotalBandwidth, 480000u);
    bi.InterfaceDereference(bi.BusContext);

    // An interface too small for its version is refused.
    EXPECT_EQ(QueryBusInterface(USB_BUSIF_USBDI_VERSION_1, 64, &bi), STATUS_NOT_SUPPORTED);
}

TEST_F(UsbdTest, DeviceCapabilitiesOfAUsbDevice)
{
    Plug(sim::N2Device::Create(sim::N2Profile::BulkSuperSpeed()));
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, pdo_, nullptr, 0, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    s->Parameters.DeviceCapabilities.Capabilities = &caps;
    NTSTATUS status = IoCallDriver(pdo_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_FALSE(caps.SurpriseRemovalOK);
    EXPECT_TRUE(caps.UniqueID);  // the serial number names the instance
}

struct SpeedCase {
    const char *name;
    standin::UsbSpeed speed;
    NTSTATUS highSpeed;
    NTSTATUS superSpeed;
};
// Test names show a case by its name (its bytes hold addresses).
void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.name; }

class CapabilityTest : public UsbdTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(CapabilityTest, ConnectionSpeedCapabilities)
{
    sim::N2Profile p = sim::N2Profile::BulkHighSpeed();
    p.speed = GetParam().speed;
    Plug(sim::N2Device::Create(p));
    // The client's own device object is the PDO here; the handle only needs a stack to query.
    USBD_HANDLE h = nullptr;
    ASSERT_EQ(USBD_CreateHandle(pdo_, pdo_, USBD_CLIENT_CONTRACT_VERSION_602, 'ABSU', &h), STATUS_SUCCESS);
    EXPECT_EQ(standin::PoolStats('ABSU').allocations, 1);
    ULONG result = 0;
    EXPECT_EQ(USBD_QueryUsbCapability(h, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0, nullptr, &result),
              GetParam().highSpeed);
    EXPECT_EQ(USBD_QueryUsbCapability(h, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0, nullptr, &result),
              GetParam().superSpeed);
    EXPECT_EQ(USBD_QueryUsbCapability(h, &GUID_NULL, 0, nullptr, &result), STATUS_NOT_SUPPORTED);
    USBD_CloseHandle(h);
    EXPECT_EQ(standin::PoolStats('ABSU').allocations, 0);

    EXPECT_EQ(USBD_CreateHandle(pdo_, pdo_, 0x600, 'ABSU', &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Speeds, CapabilityTest,
                         ::testing::Values(SpeedCase{"Full", standin::UsbSpeed::Full, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
                                           SpeedCase{"High", standin::UsbSpeed::High, STATUS_SUCCESS, STATUS_NOT_SUPPORTED},
                                           SpeedCase{"Super", standin::UsbSpeed::Super, STATUS_SUCCESS, STATUS_SUCCESS}),
                         [](const auto &info) { return std::string(info.param.name); });

class UsbdLibraryTest : public standin::MachineTest {};

TEST_F(UsbdLibraryTest, ConfigurationRequestLaysOutEachInterface)
{
    sim::N2Profile p = sim::N2Profile::IsoDuplex();
    Bytes config = sim::BuildConfigurationDescriptor(p);
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // Alternate 1 of the render interface has two endpoints (data and feedback).
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
        {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 1, -1, -1, -1), nullptr},
        {nullptr, nullptr},
    };
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    ASSERT_NE(list[1].InterfaceDescriptor, nullptr);
    EXPECT_EQ(list[1].InterfaceDescriptor->bNumEndpoints, 2);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 24 + (24 + 2 * 24));
    EXPECT_EQ(list[0].Interface->Length, 24);
    EXPECT_EQ(list[1].Interface->Length, 24 + 2 * 24);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface), reinterpret_cast<PUCHAR>(list[0].Interface) + 24);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    ExFreePool(urb);

    // A descriptor from outside the configuration, or an empty list, gives no request.
    USB_INTERFACE_DESCRIPTOR stray{9, 4, 0, 0, 0, 1, 1, 0, 0};
    USBD_INTERFACE_LIST_ENTRY bad[] = {{&stray, nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, bad), nullptr);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, bad + 1), nullptr);
}

TEST_F(UsbdLibraryTest, ParsersFindByCriteriaAndStopAtDefects)
{
    sim::N2Profile p = sim::N2Profile::BulkMidi();
    Bytes config = sim::BuildConfigurationDescriptor(p);
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    auto *midi = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, 0, 1, 3, 0);
    ASSERT_NE(midi, nullptr);
    EXPECT_EQ(midi->bInterfaceNumber, 3);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, 2, -1, -1), nullptr);
    auto *cs = USBD_ParseDescriptors(cd, cd->wTotalLength, midi, 0x24);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(cs)[2], 1);  // MS_HEADER

    // A zero bLength half-way stops the walk instead of looping or running off the end.
    Bytes broken = config;
    size_t at = reinterpret_cast<PUCHAR>(midi) - config.data();
    broken[at] = 0;
    auto *bcd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(broken.data());
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(bcd, bcd, 3, 0, -1, -1, -1), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(bcd, bcd->wTotalLength, bcd, USB_ENDPOINT_DESCRIPTOR_TYPE + 0x70), nullptr);
    // A descriptor that claims to run past the buffer is not returned.
    broken[at] = 200;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(bcd, bcd, 3, 0, -1, -1, -1), nullptr);
}

}  // namespace
}  // namespace simtest
