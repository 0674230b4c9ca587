// Tracing of the front ASIO driver: one flag; the per-buffer relays at verbose level.
#pragma once

#define WPP_CONTROL_GUIDS                                                                      \
    WPP_DEFINE_CONTROL_GUID(KESTRAVO_N2_ASIO, (22830300, 224B, 4713, B652, 505EA3D8BB09),        \
                            WPP_DEFINE_BIT(TRACE_FRONT))
#include <wpptrace.h>
