// A machine with one simulated device plugged in (no driver bound), and helpers that talk to its
// PDO the way a client driver does: URBs in IOCTL_INTERNAL_USB_SUBMIT_URB IRPs.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "machine_test.h"
#include "sim/n2_device.h"
#include "usbdi.h"
#include "usbdlib.h"
#include "usbioctl.h"
#include "wdm.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// v as n little-endian bytes.
inline Bytes Le(uint32_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// One URB in flight on its own IRP.
struct Transfer {
    KEVENT done;
    PIRP irp = nullptr;
    Bytes urbStorage;
    Bytes data;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;  // at completion
    ULONG sequence = 0;          // its place among the completions the fixture has seen
    PURB Urb() { return reinterpret_cast<PURB>(urbStorage.data()); }
};

class UsbHostTest : public standin::MachineTest {
protected:
    void TearDown() override;

    PDEVICE_OBJECT Plug(std::shared_ptr<sim::SimDevice> device, bool composite = false);
    void Unplug();

    // Sends the URB and waits for it.
    NTSTATUS Submit(PURB urb);
    // Sends the URB on a new IRP; the transfer's event is set on completion.
    void Start(Transfer &t);
    NTSTATUS Wait(Transfer &t);
    bool Done(Transfer &t);

    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, Bytes *out,
                           USBD_STATUS *usbd = nullptr);
    NTSTATUS ClassOrVendor(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, Bytes &data,
                           USBD_STATUS *usbd = nullptr);
    // SELECT_CONFIGURATION with every interface at alternate 0, as read from the device.
    NTSTATUS SelectConfiguration();
    // SELECT_INTERFACE; the interface information of the result stays in `lastInterface`.
    NTSTATUS SelectInterface(UCHAR number, UCHAR alternate);
    // The pipe of an endpoint in the last SELECT_INTERFACE or SELECT_CONFIGURATION result.
    USBD_PIPE_INFORMATION Pipe(UCHAR address);

    static void BuildBulk(Transfer &t, USBD_PIPE_HANDLE pipe, ULONG length, bool in);
    static void BuildIsoch(Transfer &t, const USBD_PIPE_INFORMATION &pipe, ULONG packets, ULONG packetBytes,
                           ULONG flags, ULONG startFrame);
    NTSTATUS AbortPipe(USBD_PIPE_HANDLE pipe);
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    void SleepMs(LONGLONG ms);

    std::shared_ptr<sim::SimDevice> device_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string instancePath_;
    Bytes configuration_;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    std::vector<USBD_PIPE_INFORMATION> pipes_;
    Bytes lastInterface_;
    std::vector<PIRP> irps_;  // freed at teardown, after the device is gone
};

}  // namespace simtest
