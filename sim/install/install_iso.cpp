/*
 * Installs the isochronous driver on the simulated machine: its service key, the tuning values
 * asked for, and one driver node per hardware id in the plug-and-play manager. Without a built
 * module path the install fails before writing anything, and uninstall removes the driver nodes,
 * the service key and the tuning key.
 */
#include "sim/device_ids.h"
#include "sim/install/package_install.h"

#include "standin/pnp.h"
#include "standin/registry.h"

namespace sim::install {

namespace {

std::u16string IsoWiden(const char *s)
{
    std::u16string out;
    while (*s) out.push_back(char16_t((unsigned char)*s++));
    return out;
}

std::u16string UsbId(unsigned vendor, unsigned product)
{
    static const char digits[] = "0123456789ABCDEF";
    auto hex4 = [](unsigned v) {
        std::u16string s;
        // Four uppercase hex digits, high nibble first, so 0x1A2B gives "1A2B"; bits above the low
        // 16 are dropped.
        for (int shift = 12; shift >= 0; shift -= 4) s.push_back(char16_t(digits[(v >> shift) & 0xF]));
        return s;
    };
    return u"USB\\VID_" + hex4(vendor) + u"&PID_" + hex4(product);
}

}  // namespace

std::u16string IsoModulePath()
{
#ifdef KESTRAVO_N2_AUDIO_MODULE
    return IsoWiden(KESTRAVO_N2_AUDIO_MODULE);
#else
    return {};
#endif
}

std::u16string IsoServiceKey() { return std::u16string(kServicesPath) + kIsoService; }

NTSTATUS InstallIsoDriver(const IsoOptions &options)
{
    std::u16string image = IsoModulePath();
    if (image.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = WriteKernelService(kIsoService, image);
    if (!NT_SUCCESS(status)) return status;
    // The transfer-mode key is created after the service key, so a failure here leaves the service
    // key written.
    if (options.createTransferModeKey && !NT_SUCCESS(status = CreateTransferModeKey())) return status;

    standin::Registry &reg = standin::TheRegistry();
    static const char16_t *const kParams[4] = {u"param1", u"param2", u"param3", u"param4"};
    for (int i = 0; i < 4; i++) {
        // A zero entry writes nothing, so no tuning value can be set to 0, and with all four zero
        // no tuning value is written.
        if (!options.tuning[i]) continue;
        if (!NT_SUCCESS(status = reg.SetDword(kIsoPerformanceKey, kParams[i], (ULONG)options.tuning[i])))
            return status;
    }

    std::vector<std::u16string> ids = options.hardwareIds;
    // Given ids replace the defaults entirely rather than adding to them.
    if (ids.empty()) {
        ids.push_back(UsbId(DeviceVendorA, DeviceModelB));  // isochronous UAC2 functions
        ids.push_back(UsbId(DeviceVendorA, DeviceModelD));  // render with packet headers
        ids.push_back(UsbId(DeviceVendorB, DeviceModelB));  // the UAC1 function
    }
    for (const auto &id : ids) {
        standin::DriverNode node;
        node.hardwareId = id;
        node.service = kIsoService;
        node.classGuid = kMediaClass;
        node.className = u"MEDIA";
        node.description = kIsoDescription;
        node.manufacturer = kManufacturer;
        node.provider = kManufacturer;
        standin::ThePnpManager().AddDriverNode(node);
    }
    return STATUS_SUCCESS;
}

void UninstallIsoDriver()
{
    standin::ThePnpManager().RemoveDriverNodes(kIsoService);
    standin::TheRegistry().DeleteTree(IsoServiceKey());
    standin::TheRegistry().DeleteTree(kIsoPerformanceKey);
}

}  // namespace sim::install
