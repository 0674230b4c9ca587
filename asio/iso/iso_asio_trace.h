// Tracing of the isochronous mode ASIO driver: one flag, messages by level.
#pragma once

#define WPP_CONTROL_GUIDS                                                                  \
    WPP_DEFINE_CONTROL_GUID(KESTRAVO_N2_ASIO, (2fc52218, 0d93, 47ff, 8224, c27319079f7f), \
                            WPP_DEFINE_BIT(TRACE_ASIO))
#include <wpptrace.h>
