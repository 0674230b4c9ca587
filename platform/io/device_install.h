// Device installation's choice of a driver for a device, made by the user-mode side (SetupAPI and the
// co-installers) for the Plug and Play manager.
#pragma once

#include "standin/pnp.h"

namespace standin {

// Chooses among a device's ranked candidates (as CompatibleDrivers lists them): the best rank wins.
// On Windows versions that send DIF_SELECTBESTCOMPATDRV (before Windows 10 1703) the request first
// goes through SetupAPI to the co-installers, in a device-installation process, and they may re-rank.
// Returns the chosen index, or -1 when installation failed (a co-installer refused).
int InstallDevice(const std::u16string &instancePath, const std::vector<DriverCandidate> &candidates);

}  // namespace standin
