// USB ids of the models the driver treats differently. The values are this build's configuration;
// the code compares against the labels only.
#pragma once

#include "usbaudio.h"

constexpr USHORT kDeviceVendorA = 0xF1A0;
constexpr USHORT kDeviceModelD = 0x2A04;
constexpr USHORT kDeviceModelH = 0x2A08;
constexpr USHORT kDeviceModelJ = 0x2A0A;

// Audio functions on vendor-class (0xFF) interfaces.
constexpr UsbDeviceId kVendorClassModels[] = {{kDeviceVendorA, kDeviceModelD}, {kDeviceVendorA, kDeviceModelH}};
// Configurations that must be requested with every interface, not only the audio ones.
constexpr UsbDeviceId kAllInterfaceModels[] = {
    {kDeviceVendorA, kDeviceModelD}, {kDeviceVendorA, kDeviceModelH}, {kDeviceVendorA, kDeviceModelJ}};
