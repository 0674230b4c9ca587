// The panel's version: the version block of its resources and the version line of its dialog.
#pragma once

#define PANEL_VERSION_MAJOR 1
#define PANEL_VERSION_MINOR 0
#define PANEL_VERSION_BUILD 0
#define PANEL_VERSION_REVISION 0
#define PANEL_VERSION_STRING "1.0.0.0"
