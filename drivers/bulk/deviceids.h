// USB ids of the models the driver treats differently. The values are this build's configuration;
// the code compares against the labels only.
#pragma once

#include <wdm.h>

constexpr USHORT kDeviceVendorA = 0xF1A0;
constexpr USHORT kDeviceVendorB = 0xF1B0;
constexpr USHORT kDeviceVendorC = 0xF1C0;
constexpr USHORT kDeviceModelA = 0x2A01;
constexpr USHORT kDeviceModelC = 0x2A03;
constexpr USHORT kDeviceModelE = 0x2A05;
constexpr USHORT kDeviceModelF = 0x2A06;
constexpr USHORT kDeviceModelG = 0x2A07;
