// The test program links the driver's code directly; its class table is the module's.
#include "asio_com_base.h"
#include "zel_asio_driver.h"

const CAsioFactoryTemplate g_AsioTemplates[] = {{TEXT("ZelAsioDriver"), &CLSID_ZelAsioIso, CZelAsioDriver::CreateInstance}};
const int g_cAsioTemplates = 1;
