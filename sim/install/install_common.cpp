/*
 * Writes the registry entries the package's kernel drivers share: a service key holding a driver's
 * image path and load settings, and the machine-wide transfer-mode key with one access entry added
 * to its security. Both functions go through the one registry object and return the first failing
 * status, leaving any earlier writes in place.
 */
#include "sim/install/package_install.h"

#include "standin/registry.h"

namespace sim::install {

NTSTATUS WriteKernelService(std::u16string_view service, std::u16string_view imagePath)
{
    standin::Registry &reg = standin::TheRegistry();
    // kServicesPath already ends in a backslash, so the service name is appended directly as the
    // subkey name.
    std::u16string key = std::u16string(kServicesPath) + std::u16string(service);
    NTSTATUS status = reg.SetString(key, u"ImagePath", imagePath, REG_EXPAND_SZ);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(status = reg.SetDword(key, u"Type", 1))) return status;           // kernel driver
    if (!NT_SUCCESS(status = reg.SetDword(key, u"Start", 3))) return status;          // on demand
    return reg.SetDword(key, u"ErrorControl", 1);
}

NTSTATUS CreateTransferModeKey()
{
    standin::KeyRef key;
    NTSTATUS status = standin::TheRegistry().CreateKey(kTransferModeKey, false, &key);
    if (!NT_SUCCESS(status)) return status;
    // The control panel of any user writes the machine's transfer mode: the installation grants it.
    standin::KeySecurity security = standin::TheRegistry().GetSecurity(key);
    security.aces.push_back({true, KEY_READ | KEY_WRITE, u"S-1-5-32-545", true});
    return standin::TheRegistry().SetSecurity(key, security);
}

}  // namespace sim::install
