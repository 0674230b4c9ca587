// An optional face of a simulated USB device (standin/usbsim.h): a device that can end a bulk IN
// transfer with a zero-length packet after the whole packets it sent. The host controller asks it
// right after a BulkIn that gave a whole number of packets (or none) and fewer bytes than asked;
// true ends the transfer there (with no bytes at all when the device gave none).
// System code never includes this.
#pragma once

#include "../wdm.h"

namespace standin {

class UsbZeroLengthPackets {
public:
    virtual bool BulkInEnded(UCHAR endpoint) = 0;

protected:
    ~UsbZeroLengthPackets() = default;
};

}  // namespace standin
