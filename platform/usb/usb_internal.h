// Shared between the USB host stack's sources: finding the bus behind a device object.
#pragma once
#include <memory>

#include "standin/usbsim.h"
#include "standin/usb_zero_length.h"

namespace standin::usb {

class UsbBus;
// The bus of a PDO made by UsbPlug (the bottom of a device stack), or null.
std::shared_ptr<UsbBus> BusOfPdo(PDEVICE_OBJECT pdo);
UsbSpeed BusSpeed(const UsbBus &bus);

}  // namespace standin::usb
