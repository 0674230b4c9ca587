// USB ids the panel treats specially. Build configuration: the values of the labels DeviceVendorA,
// DeviceModelA and DeviceModelB for this build.
#pragma once

#define DEVICE_VENDOR_A 0xF1A0
#define DEVICE_MODEL_A 0x2A01
#define DEVICE_MODEL_B 0x2A02
