// The front ASIO driver's registration as an installation leaves it, for machines whose installation
// step does not register the ASIO drivers: the 32-bit modules under SysWOW64, the mode drivers' COM
// servers and their keys under SOFTWARE\QMB in the 32-bit view, then the front driver's own
// DllRegisterServer, run in an elevated 32-bit process as regsvr32 runs it.
#pragma once

#include <string>

namespace sim {

// The front driver's key under SOFTWARE\ASIO (32-bit view).
inline constexpr char16_t kFrontAsioKeyName[] = u"KESTRAVO N-2 USB Audio";

// True when a 32-bit process finds the front driver under SOFTWARE\ASIO.
bool FrontAsioRegistered();
// Registers it as above unless FrontAsioRegistered(); the host paths of the three built modules.
// False when a step failed (the text says which).
bool RegisterFrontAsio(const std::string &frontModule, const std::string &isoModule, const std::string &bulkModule,
                       std::string *error = nullptr);

}  // namespace sim
