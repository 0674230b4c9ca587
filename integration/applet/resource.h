// Resource ids of the Control Panel applet.
#pragma once

#define IDI_APPLET 101
#define IDS_APPLET_NAME 102
#define IDS_APPLET_INFO 103
