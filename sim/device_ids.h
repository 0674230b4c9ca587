// USB vendor and product ids of the devices the package knows by label. The values are this
// build's configuration; code compares against the labels only.
#pragma once
#include <cstdint>

inline constexpr uint16_t DeviceVendorA = 0xF1A0;
inline constexpr uint16_t DeviceVendorB = 0xF1B0;
inline constexpr uint16_t DeviceVendorC = 0xF1C0;

inline constexpr uint16_t DeviceModelA = 0x2A01;
inline constexpr uint16_t DeviceModelB = 0x2A02;
inline constexpr uint16_t DeviceModelC = 0x2A03;
inline constexpr uint16_t DeviceModelD = 0x2A04;
inline constexpr uint16_t DeviceModelE = 0x2A05;
inline constexpr uint16_t DeviceModelF = 0x2A06;
inline constexpr uint16_t DeviceModelG = 0x2A07;
inline constexpr uint16_t DeviceModelH = 0x2A08;
inline constexpr uint16_t DeviceModelI = 0x2A09;
inline constexpr uint16_t DeviceModelJ = 0x2A0A;
