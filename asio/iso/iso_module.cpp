// The module of the isochronous mode ASIO driver: its one creatable class and the COM entry points.
#include <windows.h>
#include <objbase.h>

#include "asio_com_base.h"
#include "iso_asio_trace.h"
#include "mode_registration.h"
#include "zel_asio_driver.h"

// The same name is passed twice to registration and once to unregistration.
#define ISO_ASIO_REGISTERED_NAME TEXT("KESTRAVO N-2 USB Audio (Isoch)")

// A single template: the one class id with its name and creation function, counted by
// g_cAsioTemplates.
const CAsioFactoryTemplate g_AsioTemplates[] = {{TEXT("ZelAsioDriver"), &CLSID_ZelAsioIso, CZelAsioDriver::CreateInstance}};
const int g_cAsioTemplates = 1;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    // The module handle is kept only on process attach; other reasons change nothing.
    if (reason == DLL_PROCESS_ATTACH) g_asioModule = module;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) { return AsioDllGetClassObject(rclsid, riid, ppv); }

STDAPI DllCanUnloadNow(void) { return AsioDllCanUnloadNow(); }

STDAPI DllRegisterServer(void)
{
    // Tracing is held open around the registration, so that a failure code can be logged.
    AcquireIsoTrace();
    LONG code = RegisterModeDriver(CLSID_ZelAsioIso, ISO_ASIO_MODULE_NAME, ISO_ASIO_REGISTERED_NAME,
                                   ISO_ASIO_REGISTERED_NAME, TEXT("Apartment"));
    if (code) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "registration failed: %d", code);
    ReleaseIsoTrace();
    // Any nonzero registry code becomes -1, and success becomes 0.
    return code ? -1 : 0;
}

STDAPI DllUnregisterServer(void)
{
    AcquireIsoTrace();
    LONG code = UnregisterModeDriver(CLSID_ZelAsioIso, ISO_ASIO_MODULE_NAME, ISO_ASIO_REGISTERED_NAME);
    if (code) DoTraceLevelMessage(TRACE_LEVEL_ERROR, TRACE_ASIO, "unregistration failed: %d", code);
    ReleaseIsoTrace();
    return code ? -1 : 0;
}
