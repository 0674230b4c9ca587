// The user-mode umbrella header of the stand-in Windows.
#pragma once

#include "ntdef.h"
#include "winerror.h"
#include "winbase.h"
#include "winreg.h"
#include "winuser.h"
#include "timezoneapi.h"
#include "winnls.h"
#include "winver.h"
#ifndef WIN32_LEAN_AND_MEAN
#include "mmsystem.h"
#include "objbase.h"
#endif
