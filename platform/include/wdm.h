// Kernel-mode declarations of the stand-in Windows.
#pragma once

#include "ntdef.h"
#include "km/ob.h"
#include "km/ke.h"
#include "km/ex.h"
#include "km/rtl.h"
#include "km/io_workitem.h"
#include "km/io.h"
#include "km/reg.h"
