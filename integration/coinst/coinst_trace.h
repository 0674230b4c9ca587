// Tracing of the co-installer: one flag; the walk at information level, failures at error level.
#pragma once

#define WPP_CONTROL_GUIDS                                                                           \
    WPP_DEFINE_CONTROL_GUID(KESTRAVO_N2_COINST_BLK, (32A34D30, 846B, 451B, AF39, D8268B04D9C3), \
                            WPP_DEFINE_BIT(TRACE_COINST))
#include <wpptrace.h>
