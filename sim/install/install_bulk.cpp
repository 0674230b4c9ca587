/*
 * Installs the bulk kernel driver: it writes the service entry for the module path the build
 * provides, stores the margin formulas under the service's Parameters key, can create the transfer
 * mode key, and adds one PnP driver node for each hardware id. A failing step before the nodes
 * returns its status and leaves in place whatever was already written. Uninstall removes the nodes
 * and then deletes the whole service key tree.
 */
#include "sim/device_ids.h"
#include "sim/install/package_install.h"

#include "standin/pnp.h"
#include "standin/registry.h"

namespace sim::install {

namespace {

// Byte-by-byte widening, one char16_t per byte; bytes outside ASCII are not decoded.
std::u16string Widen(const char *s)
{
    std::u16string out;
    while (*s) out.push_back(char16_t((unsigned char)*s++));
    return out;
}

// Four uppercase hex digits of the low 16 bits, highest nibble first: 0x1A2 gives "01A2", and
// higher bits are dropped.
std::u16string Hex4(unsigned v)
{
    static const char digits[] = "0123456789ABCDEF";
    std::u16string s;
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(char16_t(digits[(v >> shift) & 0xF]));
    return s;
}

}  // namespace

// Empty unless the build defines the module macro; InstallBulkDriver then returns
// STATUS_OBJECT_NAME_NOT_FOUND.
std::u16string BulkModulePath()
{
#ifdef KESTRAVO_N2_BLK_MODULE
    return Widen(KESTRAVO_N2_BLK_MODULE);
#else
    return {};
#endif
}

std::u16string BulkServiceKey()
{
    return std::u16string(kServicesPath) + kBulkService;
}

NTSTATUS InstallBulkDriver(const BulkOptions &options)
{
    std::u16string image = BulkModulePath();
    if (image.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = WriteKernelService(kBulkService, image);
    if (!NT_SUCCESS(status)) return status;
    standin::Registry &reg = standin::TheRegistry();
    std::u16string parameters = BulkServiceKey() + u"\\Parameters";
    standin::KeyRef key;
    if (!NT_SUCCESS(status = reg.CreateKey(parameters, false, &key))) return status;
    // An empty vector writes nothing and counts as success, leaving any value already there in
    // place.
    auto binary = [&](const char16_t *name, const std::vector<unsigned char> &value) {
        if (value.empty()) return STATUS_SUCCESS;
        return reg.SetValue(key, name, REG_BINARY, value.data(), (ULONG)value.size());
    };
    if (!NT_SUCCESS(status = binary(u"Margin Formula SS", options.marginFormulaSS))) return status;
    if (!NT_SUCCESS(status = binary(u"Margin Formula HS", options.marginFormulaHS))) return status;
    // The transfer mode key is created only when asked for, after both formulas were written.
    if (options.createTransferModeKey && !NT_SUCCESS(status = CreateTransferModeKey())) return status;

    std::vector<std::u16string> ids = options.hardwareIds;
    // Without explicit ids, one USB id is built from DeviceVendorB and DeviceModelI, four hex
    // digits each.
    if (ids.empty()) ids.push_back(u"USB\\VID_" + Hex4(DeviceVendorB) + u"&PID_" + Hex4(DeviceModelI));
    for (const auto &id : ids) {
        standin::DriverNode node;
        node.hardwareId = id;
        node.service = kBulkService;
        node.classGuid = kMediaClass;
        node.className = u"MEDIA";
        node.description = kBulkDescription;
        node.manufacturer = kManufacturer;
        node.provider = kManufacturer;
        // Every node gets the same service, class and strings; only hardwareId differs.
        standin::ThePnpManager().AddDriverNode(node);
    }
    return STATUS_SUCCESS;
}

void UninstallBulkDriver()
{
    // The driver nodes are removed before the service key tree is deleted.
    standin::ThePnpManager().RemoveDriverNodes(kBulkService);
    standin::TheRegistry().DeleteTree(BulkServiceKey());
}

}  // namespace sim::install
