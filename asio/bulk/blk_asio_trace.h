// Tracing of the bulk mode ASIO driver: one flag; per-buffer messages at level 6.
#pragma once

#define WPP_CONTROL_GUIDS                                                                     \
    WPP_DEFINE_CONTROL_GUID(KESTRAVO_N2_BLK_ASIO, (DD357F1D, 6963, 4ED9, 84B2, 95C0320AE44F), \
                            WPP_DEFINE_BIT(TRACE_BLKASIO))
#include <wpptrace.h>

#define BLK_TRACE_PER_BUFFER 6
