// Names and texts by which the control panel is found and finds the ASIO drivers.
#pragma once

#include <windows.h>

#define PANEL_TITLE TEXT("KESTRAVO N-2 USB Audio Control Panel")
#define PANEL_TITLE_CHARS 36
#define PANEL_INSTANCE_MUTEX_NAME TEXT("Global\\{3EE94DBE-2A02-4137-B151-1F736AEB8F65}")
#define ASIO_ACTIVE_MUTEX_NAME TEXT("Global\\{F3CDDA47-4D16-4625-A5DC-CA0AB173000B}")
#define ASIO_ACTIVE_EVENT_NAME TEXT("Global\\{D8D093ED-CB37-4A21-999A-00D20EFEEB91}")
