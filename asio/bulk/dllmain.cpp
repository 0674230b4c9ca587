// The module's entry points: the class table, DllMain with the trace provider, and the COM exports.
#include <windows.h>

#include "asio_com_base.h"
#include "blk_asio_driver.h"
#include "blk_asio_trace.h"

const CAsioFactoryTemplate g_AsioTemplates[] = {
    {TEXT("ZelAsioDriver"), &CLSID_BlkZelAsioDriver, CZelAsioDriver::CreateInstance}};
const int g_cAsioTemplates = 1;

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) WPP_INIT_TRACING(TEXT("KESTRAVO_N2_BLK_ASIO"));
    else if (reason == DLL_PROCESS_DETACH) WPP_CLEANUP();
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) { return AsioDllGetClassObject(rclsid, riid, ppv); }

STDAPI DllCanUnloadNow(void) { return AsioDllCanUnloadNow(); }
