// The module's entry points: the class table, DllMain with the trace provider, the COM exports and
// the registration under the ASIO key.
#include <windows.h>

#include <stdio.h>

#include "asio_com_base.h"
#include "asio_filter.h"
#include "front_registry.h"
#include "front_trace.h"

// Connects the module to COM and to tracing. The one-entry template table tells the shared factory
// code which CLSID builds an AsioFilter. DllMain starts WPP tracing on attach and stops it on
// detach. The register exports write or remove the COM and ASIO keys, and show the registry code
// in a message box when that fails.
const CAsioFactoryTemplate g_AsioTemplates[] = {{TEXT("AsioFilter"), &CLSID_KestravoN2Asio, AsioFilter::CreateInstance}};
const int g_cAsioTemplates = 1;

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) WPP_INIT_TRACING(TEXT("KESTRAVO_N2_ASIO"));
    else if (reason == DLL_PROCESS_DETACH) WPP_CLEANUP();
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) { return AsioDllGetClassObject(rclsid, riid, ppv); }

STDAPI DllCanUnloadNow(void) { return AsioDllCanUnloadNow(); }

// Turns any registry code into a message box and the same HRESULT of -1, so a caller of the
// register exports learns only that a step failed.
static HRESULT Report(const char *format, LONG code)
{
    char text[64];
    snprintf(text, sizeof(text), format, (int)code);
    MessageBoxA(nullptr, text, "ASIO Filter Driver", MB_OK);
    return (HRESULT)-1;
}

STDAPI DllRegisterServer(void)
{
    LONG code = RegisterFrontDriver(CLSID_KestravoN2Asio);
    return code ? Report("Register Server failed ! (%d)", code) : S_OK;
}

STDAPI DllUnregisterServer(void)
{
    LONG code = UnregisterFrontDriver(CLSID_KestravoN2Asio);
    return code ? Report("Unregister Server failed ! (%d)", code) : S_OK;
}
