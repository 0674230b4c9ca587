// The face of the stand-in USB host controller toward simulated devices: the interface a
// simulated device implements, and the calls that plug it into the machine and pull it out.
// System code never includes this.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../wdm.h"
#include "../usb.h"

namespace standin {

enum class UsbSpeed { Full, High, Super };

struct UsbSetup {
    UCHAR bmRequestType = 0;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    USHORT wLength = 0;
};

// A simulated USB device as the host controller sees it. The controller calls it from its
// schedule (DISPATCH_LEVEL, one call at a time per device) with `now`, the machine time in 100 ns
// units of the (micro)frame that carries the transaction. A device answers with a USBD status:
// USBD_STATUS_STALL_PID stalls the endpoint; any other error fails the transfer with it.
class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    virtual UsbSpeed Speed() const = 0;
    // The descriptors the hub read at enumeration (the client reads its own through URBs).
    virtual std::vector<UCHAR> DeviceDescriptor() const = 0;
    virtual std::vector<UCHAR> ConfigurationDescriptor() const = 0;
    // Serial number string for the instance id; empty when the device has none.
    virtual std::u16string SerialNumber() const { return {}; }

    // Control transfer on endpoint 0. IN: up to setup.wLength bytes into data, `length` set to the
    // bytes returned (fewer is a short reply). OUT: data holds setup.wLength bytes.
    virtual USBD_STATUS Control(const UsbSetup &setup, UCHAR *data, ULONG &length, LONGLONG now) = 0;

    // Bulk or interrupt OUT: the device takes what it can now (`taken`, 0 = NAK).
    virtual USBD_STATUS BulkOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONG &taken, LONGLONG now) = 0;
    // Bulk or interrupt IN: the device gives up to `length` bytes (`given`, 0 = NAK). Giving
    // fewer bytes than asked that are not a whole number of packets ends the transfer (short packet).
    virtual USBD_STATUS BulkIn(UCHAR endpoint, UCHAR *data, ULONG length, ULONG &given, LONGLONG now) = 0;

    // One isochronous packet in bus interval `microframe` (1 ms frames at full speed count as
    // eight microframes, so the number is always in 125 us units).
    virtual USBD_STATUS IsoOut(UCHAR endpoint, const UCHAR *data, ULONG length, ULONGLONG microframe,
                               LONGLONG now) = 0;
    virtual USBD_STATUS IsoIn(UCHAR endpoint, UCHAR *data, ULONG maxLength, ULONG &length, ULONGLONG microframe,
                              LONGLONG now) = 0;

    // SET_CONFIGURATION and SET_INTERFACE as the host controller sends them for
    // SELECT_CONFIGURATION and SELECT_INTERFACE URBs.
    virtual USBD_STATUS SetConfiguration(UCHAR value, LONGLONG now) = 0;
    virtual USBD_STATUS SetInterface(UCHAR interfaceNumber, UCHAR alternateSetting, LONGLONG now) = 0;
    // The host reset a pipe (clears a halted endpoint and the data toggle).
    virtual void ResetEndpoint(UCHAR endpoint) { (void)endpoint; }

    // Extra time (100 ns units) before a finished transfer on that endpoint is completed: a slow
    // device or controller. 0 normally.
    virtual LONGLONG CompletionLag(UCHAR endpoint) const
    {
        (void)endpoint;
        return 0;
    }

    // A lower bound, without side effects: the earliest machine time at or after `from` (the `now` of
    // the next microframe the schedule runs) at which the bulk or interrupt transfer pending on the
    // endpoint, with `pendingBytes` still to move, could finish, or the device could do anything else
    // the host would see. The host controller sleeps until then and runs the microframes in between
    // afterwards, each with its own `now`, so a device that answers too late changes what the host
    // sees. Default: `from`, a look at every microframe.
    virtual LONGLONG BulkForecast(UCHAR endpoint, ULONG pendingBytes, LONGLONG from) const
    {
        (void)endpoint;
        (void)pendingBytes;
        return from;
    }

    // The PDO the bus made for the device, and the moment it was pulled out (its PDO stays
    // until Plug and Play removes it).
    virtual void Attached(PDEVICE_OBJECT pdo) { (void)pdo; }
    virtual void Unplugged() {}
};

struct UsbPlugOptions {
    // Report the device as one function of a composite device (hardware ids with "&MI_00").
    bool composite = false;
    // Instance id; empty: the serial number, else a generated one.
    std::u16string instanceId;
    // The host controller looks at the device in every microframe while transfers are queued,
    // whatever its forecasts say (the schedule the forecasts must not change).
    bool everyMicroframe = false;
    // Least time (100 ns units) between two deliveries of finished transfers, as an xHCI interrupter's
    // moderation interval: transfers that finish within it are completed together, in one pass.
    // 0 (default): at the first microframe boundary from each one's due time. Up to 2500 (250 us)
    // still keeps a chain of 8 x 4 KB transfers of 32 x 768 kHz capture flowing.
    LONGLONG interruptModeration = 0;
};

// Plugs the device into the machine's USB bus: creates its PDO and reports it to Plug and Play,
// which loads the driver registered for its hardware ids. Returns the PDO (also when no driver
// matched: tests then send IRPs to the PDO themselves). Call at PASSIVE_LEVEL on a machine thread.
PDEVICE_OBJECT UsbPlug(std::shared_ptr<UsbDeviceModel> device, const UsbPlugOptions &options = {});
// Pulls the device out: pending transfers complete with STATUS_DEVICE_NOT_CONNECTED /
// USBD_STATUS_DEVICE_GONE, new ones fail the same way, and Plug and Play is told (surprise
// removal, then removal). At PASSIVE_LEVEL this happens before the call returns; from a device
// callback or at DISPATCH_LEVEL the device is gone at once and the rest follows on a work item.
void UsbUnplug(PDEVICE_OBJECT pdo);
// The device is about to change how it answers outside the bus's calls (a test queues data or sets
// a fault): the host controller runs its schedule up to now with the device as it was, and looks
// at it again from the next microframe on. Call without holding a lock the device's calls take;
// does nothing from inside a device call or for a PDO that is not on a bus.
void UsbDeviceChanged(PDEVICE_OBJECT pdo);
// Waits (PASSIVE_LEVEL, machine thread) until every removal that UsbUnplug deferred to a work
// item has finished.
void UsbWaitForRemovals();
// The device behind a PDO of this bus, or null.
std::shared_ptr<UsbDeviceModel> UsbDeviceOf(PDEVICE_OBJECT pdo);
// Current bus frame (1 ms units) of the PDO's bus, as QueryBusTime answers it.
ULONG UsbCurrentFrame(PDEVICE_OBJECT pdo);
// For tests that make two callers of the bus clock meet: the routine runs in each caller's context
// (its thread and IRQL) as a bus interface's QueryBusTime returns, after the frame is read and
// outside every lock of the bus, so it may wait for another caller. Empty: none. Per machine.
void OnQueryBusTime(std::function<void(PDEVICE_OBJECT pdo)> hook);

}  // namespace standin
