// The module's entry points: the class table, DllMain with the trace provider, and the COM exports.
#include <windows.h>

#include "asio_com_base.h"
#include "blk_asio_driver.h"
#include "blk_asio_trace.h"
#include "mode_registration.h"

#define BLK_ASIO_MODULE_NAME TEXT("kestravo_n2_asio_blk.dll")
#define BLK_ASIO_REGISTERED_NAME TEXT("KESTRAVO N-2 USB Audio (Bulk)")

const CAsioFactoryTemplate g_AsioTemplates[] = {
    {TEXT("ZelAsioDriver"), &CLSID_BlkZelAsioDriver, CZelAsioDriver::CreateInstance}};
const int g_cAsioTemplates = 1;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_asioModule = module;
        WPP_INIT_TRACING(TEXT("KESTRAVO_N2_BLK_ASIO"));
    } else if (reason == DLL_PROCESS_DETACH) WPP_CLEANUP();
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) { return AsioDllGetClassObject(rclsid, riid, ppv); }

STDAPI DllCanUnloadNow(void) { return AsioDllCanUnloadNow(); }

// The trace provider is registered by DllMain for as long as the module is loaded.
STDAPI DllRegisterServer(void)
{
    LONG code = RegisterModeDriver(CLSID_BlkZelAsioDriver, BLK_ASIO_MODULE_NAME, BLK_ASIO_REGISTERED_NAME,
                                   BLK_ASIO_REGISTERED_NAME, TEXT("Apartment"));
    if (code) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "registration failed: %d", code);
    return code ? -1 : 0;
}

STDAPI DllUnregisterServer(void)
{
    LONG code = UnregisterModeDriver(CLSID_BlkZelAsioDriver, BLK_ASIO_MODULE_NAME, BLK_ASIO_REGISTERED_NAME);
    if (code) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_BLKASIO, "unregistration failed: %d", code);
    return code ? -1 : 0;
}
