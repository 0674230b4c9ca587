// Whether the front ASIO driver is where hosts look for it: under SOFTWARE\ASIO in the 32-bit view,
// as the installation's regsvr32 step leaves it.
#pragma once

namespace sim {

// The front driver's key under SOFTWARE\ASIO (32-bit view).
inline constexpr char16_t kFrontAsioKeyName[] = u"KESTRAVO N-2 USB Audio";

// True when a 32-bit process finds the front driver under SOFTWARE\ASIO.
bool FrontAsioRegistered();

}  // namespace sim
