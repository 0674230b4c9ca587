/*
 * Installs and removes the Windows integration pieces on the simulated machine, and chains the
 * whole package's install and uninstall steps. Built module paths come from compile-time macros
 * widened to UTF-16; when a required one is absent, installation fails before the registry is
 * touched. The co-installer entry is merged into the media class's REG_MULTI_SZ list instead of
 * replacing it. Removal takes out only that entry, so co-installers registered by others survive
 * both directions.
 */
#include <algorithm>

#include "sim/install/package_install.h"

#include "standin/pnp.h"
#include "standin/registry.h"
#include "standin/usermode.h"

namespace sim::install {

namespace {

constexpr char16_t kCoDeviceInstallers[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
constexpr char16_t kCpls[] = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls";
constexpr char16_t kCoInstallerEntry[] = u"kestravo_n2_blk_coinst.dll,CoInstallerEntryPoint";

// Widens byte by byte through unsigned char, so bytes above 0x7F become U+0080 to U+00FF instead
// of sign-extended values; multibyte UTF-8 sequences are not decoded.
std::u16string Widen(const char *s)
{
    std::u16string out;
    while (*s) out.push_back(char16_t((unsigned char)*s++));
    return out;
}

// The REG_MULTI_SZ items of a value (none when it is missing or of another type).
std::vector<std::u16string> MultiString(std::u16string_view key, std::u16string_view name)
{
    std::vector<std::u16string> items;
    standin::Registry &reg = standin::TheRegistry();
    standin::KeyRef k;
    standin::RegistryValue v;
    if (!NT_SUCCESS(reg.OpenKey(key, &k)) || !NT_SUCCESS(reg.QueryValue(k, name, &v)) || v.type != REG_MULTI_SZ)
        return items;
    // The raw value bytes are read as UTF-16 units; an odd trailing byte is dropped by the
    // division.
    std::u16string all(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / sizeof(char16_t));
    // The loop stops at the first empty string, the list terminator, so u"a\0b\0\0" yields {a, b};
    // a value missing its final terminators still yields its last item through the npos case.
    for (size_t i = 0; i < all.size() && all[i];) {
        size_t end = all.find(u'\0', i);
        if (end == std::u16string::npos) end = all.size();
        items.push_back(all.substr(i, end - i));
        i = end + 1;
    }
    return items;
}

}  // namespace

std::u16string CoInstallerModulePath()
{
#ifdef KESTRAVO_N2_COINST_MODULE
    return Widen(KESTRAVO_N2_COINST_MODULE);
#else
    return {};
#endif
}

std::u16string AppletModulePath()
{
#ifdef ZELASIO_MODULE
    return Widen(ZELASIO_MODULE);
#else
    return {};
#endif
}

std::u16string PanelModulePath()
{
#ifdef KESTRAVO_N2_PANEL_MODULE
    return Widen(KESTRAVO_N2_PANEL_MODULE);
#else
    return {};
#endif
}

NTSTATUS InstallIntegration(const IntegrationOptions &options)
{
    std::u16string coinst = CoInstallerModulePath(), applet = AppletModulePath();
    // The co-installer and applet must both be built; the control panel module is optional and is
    // mapped only when present.
    if (coinst.empty() || applet.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    standin::MapModule(kCoInstallerPath, StandinNarrow(coinst.c_str()));
    standin::MapModule(kAppletPath, StandinNarrow(applet.c_str()));
    standin::Registry &reg = standin::TheRegistry();
    // The co-installer is a class co-installer of the media class, beside any already registered.
    std::u16string media = standin::GuidToString(kMediaClass);
    std::vector<std::u16string> list = MultiString(kCoDeviceInstallers, media);
    // Appending only when absent keeps a repeated install from listing the entry twice.
    if (std::find(list.begin(), list.end(), kCoInstallerEntry) == list.end()) list.push_back(kCoInstallerEntry);
    NTSTATUS status = reg.SetMultiString(kCoDeviceInstallers, media, list);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(status = reg.SetString(kCpls, u"zelasio", kAppletPath))) return status;
    if (!options.panelPath.empty()) {
        std::u16string panel = PanelModulePath();
        if (!panel.empty()) standin::MapModule(options.panelPath, StandinNarrow(panel.c_str()));
        // REG_SZ with its terminator.
        standin::KeyRef key;
        if (!NT_SUCCESS(status = reg.CreateKey(kSetupKey, false, &key))) return status;
        // The length counts the terminating null that c_str supplies, e.g. a 10-character path
        // gives 22 bytes.
        status = reg.SetValue(key, u"ControlPanel", REG_SZ, options.panelPath.c_str(),
                              (ULONG)((options.panelPath.size() + 1) * sizeof(char16_t)));
        if (!NT_SUCCESS(status)) return status;
    }
    // The transfer-mode key is created here even when the isochronous driver's options asked it to
    // skip that key.
    return CreateTransferModeKey();
}

NTSTATUS InstallPackage(const PackageOptions &options)
{
    NTSTATUS status = InstallBulkDriver(options.bulk);
    if (!NT_SUCCESS(status)) return status;
    if (!NT_SUCCESS(status = InstallIsoDriver(options.iso))) return status;
    if (!NT_SUCCESS(status = InstallIntegration(options.integration))) return status;
    // The chain stops at the first failure, leaving the steps before it installed.
    return InstallAsioDrivers(options.asio);
}

void UninstallPackage(const PackageOptions &options)
{
    // Runs in the reverse order of InstallPackage; no step returns a status, so every step runs
    // whatever the earlier ones did.
    UninstallAsioDrivers(options.asio);
    UninstallIntegration();
    UninstallIsoDriver();
    UninstallBulkDriver();
}

void UninstallIntegration()
{
    standin::Registry &reg = standin::TheRegistry();
    std::u16string media = standin::GuidToString(kMediaClass);
    std::vector<std::u16string> list = MultiString(kCoDeviceInstallers, media);
    list.erase(std::remove(list.begin(), list.end(), kCoInstallerEntry), list.end());
    standin::KeyRef key;
    if (NT_SUCCESS(reg.OpenKey(kCoDeviceInstallers, &key))) {
        // When the list held only this entry, the value itself is deleted rather than left as an
        // empty list.
        if (list.empty()) reg.DeleteValue(key, media);
        else reg.SetMultiString(kCoDeviceInstallers, media, list);
    }
    if (NT_SUCCESS(reg.OpenKey(kCpls, &key))) reg.DeleteValue(key, u"zelasio");
    reg.DeleteTree(kSetupKey);
}

}  // namespace sim::install
