// Tracing of the device client and settings store: one flag, messages by level. The provider that
// receives them is the one registered by the module that links this library.
#pragma once

#define WPP_CONTROL_GUIDS                                                                    \
    WPP_DEFINE_CONTROL_GUID(KestravoClientTrace, (4f1c7a52, 8d3e, 4b61, 9a07, 2c5e81d4b3f6), \
                            WPP_DEFINE_BIT(TRACE_CLIENT))
#include <wpptrace.h>
