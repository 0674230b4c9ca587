/*
 * Registers and unregisters the ASIO driver modules whose host paths the build provides, each by
 * mapping the host file to a Windows system path and calling its DllRegisterServer or
 * DllUnregisterServer inside a regsvr32 process made with standin::CreateUserProcess. kModules
 * fixes the order: install walks it forward and uninstall backward, and a module whose path
 * function returns empty is skipped both ways. Each call gets a process of its own, which is ended
 * once its thread has been joined.
 */
#include "sim/install/package_install.h"

#include "standin/machine.h"
#include "standin/usermode.h"
#include "windows.h"

namespace sim::install {

namespace {

// Widens byte by byte, one char16_t per unsigned char, so only single-byte text such as ASCII
// comes through intact.
std::u16string AsioWiden(const char *s)
{
    std::u16string out;
    while (*s) out.push_back(char16_t((unsigned char)*s++));
    return out;
}

// A module's file name in the Windows directory, paired with the function that gives its host
// path.
struct AsioModule {
    const char16_t *file;
    std::u16string (*path)();
};

// The order the installation registers them in.
const AsioModule kModules[] = {
    {kIsoAsioFile, IsoAsioModulePath},
    {kBulkAsioFile, BulkAsioModulePath},
    {kFrontAsioFile, FrontAsioModulePath},
};

}  // namespace

// Empty unless the build defines the module's path macro; an empty path leaves the module out of
// install and uninstall.
std::u16string IsoAsioModulePath()
{
#ifdef KESTRAVO_N2_ASIO_ISO_MODULE
    return AsioWiden(KESTRAVO_N2_ASIO_ISO_MODULE);
#else
    return {};
#endif
}

std::u16string BulkAsioModulePath()
{
#ifdef KESTRAVO_N2_ASIO_BLK_MODULE
    return AsioWiden(KESTRAVO_N2_ASIO_BLK_MODULE);
#else
    return {};
#endif
}

std::u16string FrontAsioModulePath()
{
#ifdef KESTRAVO_N2_ASIO_MODULE
    return AsioWiden(KESTRAVO_N2_ASIO_MODULE);
#else
    return {};
#endif
}

std::u16string AsioWindowsPath(std::u16string_view file, bool wow64)
{
    // wow64 picks SysWOW64 over System32, for regsvr32.exe as for the modules.
    return std::u16string(wow64 ? u"C:\\Windows\\SysWOW64\\" : u"C:\\Windows\\System32\\") + std::u16string(file);
}

HRESULT RunRegisterServer(const std::u16string &windowsPath, bool wow64, bool unregister)
{
    standin::ProcessOptions o;
    o.imagePath = AsioWindowsPath(u"regsvr32.exe", wow64);
    o.wow64 = wow64;
    // The process is created with admin set.
    o.admin = true;
    standin::Process *process = standin::CreateUserProcess(o);
    // E_UNEXPECTED remains only if the thread never sets result.
    HRESULT result = E_UNEXPECTED;
    // The work runs on its own thread inside the process, and JoinThread waits for it, so the
    // references the lambda captures stay valid.
    standin::JoinThread(standin::StartThread("regsvr32", [&] {
        standin::ProcessScope scope(process);
        HMODULE module = LoadLibraryW(windowsPath.c_str());
        if (!module) {
            result = HRESULT_FROM_WIN32(GetLastError());
            return;
        }
        typedef HRESULT(STDAPICALLTYPE * ServerFn)(void);
        auto fn = (ServerFn)GetProcAddress(module, unregister ? "DllUnregisterServer" : "DllRegisterServer");
        // A module without the export gives ERROR_PROC_NOT_FOUND as an HRESULT; the module is
        // freed either way.
        result = fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        FreeLibrary(module);
    }));
    // Ended after the join, whatever the result.
    standin::EndUserProcess(process);
    return result;
}

NTSTATUS InstallAsioDrivers(const AsioOptions &options)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (const AsioModule &m : kModules) {
        std::u16string host = m.path();
        if (host.empty()) continue;
        std::u16string windowsPath = AsioWindowsPath(m.file, options.wow64);
        // The system path must be mapped to the host file before RunRegisterServer loads it with
        // LoadLibraryW.
        standin::MapModule(windowsPath, StandinNarrow(host.c_str()));
        // A failed registration marks the result but does not stop the remaining modules.
        if (FAILED(RunRegisterServer(windowsPath, options.wow64, false))) status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

void UninstallAsioDrivers(const AsioOptions &options)
{
    // i-- > 0 walks from the last index down to 0 without wrapping: with three modules i runs 2,
    // 1, 0.
    for (size_t i = sizeof(kModules) / sizeof(kModules[0]); i-- > 0;) {
        if (kModules[i].path().empty()) continue;
        // The result of unregistering is ignored.
        RunRegisterServer(AsioWindowsPath(kModules[i].file, options.wow64), options.wow64, true);
    }
}

}  // namespace sim::install
