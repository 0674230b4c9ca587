// What the package's installation does on a simulated machine, shared by tests and the runner:
// driver services with the ImagePath of the built module, driver nodes for the device ids each
// driver serves, and the keys no deliverable creates.
#pragma once

#include <string>
#include <vector>

#include "wdm.h"

namespace sim::install {

inline constexpr char16_t kServicesPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
// The machine-wide transfer-mode key (value "xfermode"), created by the installation.
inline constexpr char16_t kTransferModeKey[] =
    u"\\Registry\\Machine\\SYSTEM\\SOFTWARE\\QMB\\{16F83A1D-521B-4D0D-BD32-B1AB9F78D682}";
// The MEDIA device class.
inline constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// ---- the bulk-mode driver ----
inline constexpr char16_t kBulkService[] = u"KESTRAVO_N2_BLK";
inline constexpr char16_t kBulkDescription[] = u"KESTRAVO N-2 USB Audio (Bulk)";

struct BulkOptions {
    // Hardware ids the driver node serves; empty: the bulk N-2 profiles' id.
    std::vector<std::u16string> hardwareIds;
    // "Margin Formula SS" / "Margin Formula HS" under the service's Parameters key; empty: none.
    std::vector<unsigned char> marginFormulaSS;
    std::vector<unsigned char> marginFormulaHS;
    bool createTransferModeKey = true;
};

// The path of the built bulk driver module.
std::u16string BulkModulePath();
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\KESTRAVO_N2_BLK".
std::u16string BulkServiceKey();
// Writes the service key and its driver nodes. Call on a booted machine.
NTSTATUS InstallBulkDriver(const BulkOptions &options = {});
// Removes the driver nodes and the service key.
void UninstallBulkDriver();

// ---- the isochronous driver ----
inline constexpr char16_t kIsoService[] = u"KESTRAVO_N2";
inline constexpr char16_t kIsoDescription[] = u"KESTRAVO N-2 USB Audio";
// The tuning key the driver reads "param1" to "param4" from (created only when values are given).
inline constexpr char16_t kIsoPerformanceKey[] =
    u"\\Registry\\Machine\\SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Performance";

struct IsoOptions {
    // Hardware ids the driver node serves; empty: the isochronous N-2 profiles' ids and the UAC1 profile's.
    std::vector<std::u16string> hardwareIds;
    // "param1" to "param4" under the tuning key; 0 leaves a value out.
    unsigned long tuning[4] = {0, 0, 0, 0};
    bool createTransferModeKey = true;
};

// The path of the built isochronous driver module.
std::u16string IsoModulePath();
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\KESTRAVO_N2".
std::u16string IsoServiceKey();
// Writes the service key, its driver nodes and the tuning values asked for. Call on a booted machine.
NTSTATUS InstallIsoDriver(const IsoOptions &options = {});
// Removes the driver nodes, the service key and the tuning key.
void UninstallIsoDriver();

// ---- shared steps ----
NTSTATUS WriteKernelService(std::u16string_view service, std::u16string_view imagePath);
NTSTATUS CreateTransferModeKey();

}  // namespace sim::install
