// The module of the isochronous mode ASIO driver: its one creatable class and the COM entry points.
#include <windows.h>
#include <objbase.h>

#include "asio_com_base.h"
#include "zel_asio_driver.h"

const CAsioFactoryTemplate g_AsioTemplates[] = {{TEXT("ZelAsioDriver"), &CLSID_ZelAsioIso, CZelAsioDriver::CreateInstance}};
const int g_cAsioTemplates = 1;

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv) { return AsioDllGetClassObject(rclsid, riid, ppv); }

STDAPI DllCanUnloadNow(void) { return AsioDllCanUnloadNow(); }
