#include "sim/install/package_install.h"

#include "standin/registry.h"

namespace sim::install {

NTSTATUS WriteKernelService(std::u16string_view service, std::u16string_view imagePath)
{
    standin::Registry &reg = standin::TheRegistry();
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
    return standin::TheRegistry().CreateKey(kTransferModeKey, false, &key);
}

}  // namespace sim::install
