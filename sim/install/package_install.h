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

// ---- Windows integration: the device co-installer and the Control Panel applet ----
// Manufacturer and provider of the package's driver nodes (the INF's).
inline constexpr char16_t kManufacturer[] = u"QMB,Inc.";
inline constexpr char16_t kCoInstallerPath[] = u"C:\\Windows\\System32\\kestravo_n2_blk_coinst.dll";
inline constexpr char16_t kAppletPath[] = u"C:\\Windows\\System32\\zelasio.cpl";
// The setup key with the value "ControlPanel", the control panel program's path.
inline constexpr char16_t kSetupKey[] = u"\\Registry\\Machine\\SOFTWARE\\QMB\\KESTRAVO N-2 USB Audio Setup";
inline constexpr char16_t kPanelPath[] = u"C:\\Program Files\\QMB\\KESTRAVO N-2 USB Audio\\kestravo_n2_asiocpl.exe";

struct IntegrationOptions {
    std::u16string panelPath = kPanelPath;  // the "ControlPanel" value; empty: not written
};

// The paths of the built co-installer, applet and control panel modules (empty when not built).
std::u16string CoInstallerModulePath();
std::u16string AppletModulePath();
std::u16string PanelModulePath();
// Maps the co-installer and the applet to their Windows paths and the built control panel program
// to the "ControlPanel" path, registers the co-installer as a class co-installer of the media class
// and the applet with the Control Panel, writes "ControlPanel" (REG_SZ with its terminator) and
// creates the transfer-mode key.
NTSTATUS InstallIntegration(const IntegrationOptions &options = {});
// Removes the registrations and the setup key.
void UninstallIntegration();

// ---- the ASIO drivers: each registers itself through its DllRegisterServer, as regsvr32 runs it ----
inline constexpr char16_t kIsoAsioFile[] = u"kestravo_n2_asio_iso.dll";
inline constexpr char16_t kBulkAsioFile[] = u"kestravo_n2_asio_blk.dll";
inline constexpr char16_t kFrontAsioFile[] = u"kestravo_n2_asio.dll";

struct AsioOptions {
    // The drivers are 32-bit: the 32-bit regsvr32 registers them in the 32-bit registry view and
    // their files live in SysWOW64. false: 64-bit, System32 and the 64-bit view.
    bool wow64 = true;
};

// The built modules (empty when not built; the front driver is registered only when built).
std::u16string IsoAsioModulePath();
std::u16string BulkAsioModulePath();
std::u16string FrontAsioModulePath();
// Where the installation puts a driver file: C:\Windows\SysWOW64\<file> or C:\Windows\System32\<file>.
std::u16string AsioWindowsPath(std::u16string_view file, bool wow64);
// Loads the module (by its Windows path) into a new elevated process of that bitness, calls
// DllRegisterServer (or DllUnregisterServer) and ends the process: the export's answer, or the
// Win32 error of loading the module or finding the export as an HRESULT.
HRESULT RunRegisterServer(const std::u16string &windowsPath, bool wow64, bool unregister);
// Maps each built ASIO driver to its Windows path and registers the isochronous, the bulk and then
// the front driver. STATUS_UNSUCCESSFUL when a registration answers a failure.
NTSTATUS InstallAsioDrivers(const AsioOptions &options = {});
// Unregisters them in the reverse order (as regsvr32 /u).
void UninstallAsioDrivers(const AsioOptions &options = {});

// ---- the whole package in one step ----
struct PackageOptions {
    BulkOptions bulk;
    IsoOptions iso;
    IntegrationOptions integration;
    AsioOptions asio;
};
// Every piece of the package the tree builds, in the order the installation runs them: the kernel
// drivers' services and driver nodes, then the co-installer, the applet and the setup values, then
// the ASIO drivers' registrations.
NTSTATUS InstallPackage(const PackageOptions &options = {});
// Undoes InstallPackage in the reverse order.
void UninstallPackage(const PackageOptions &options = {});

// ---- shared steps ----
NTSTATUS WriteKernelService(std::u16string_view service, std::u16string_view imagePath);
NTSTATUS CreateTransferModeKey();

}  // namespace sim::install
