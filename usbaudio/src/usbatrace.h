// Tracing of the device model. The drivers that link it register their own provider; the model's
// messages go out through whichever provider the module registered, on these flag bits.
#pragma once

#define WPP_CONTROL_GUIDS                                                          \
    WPP_DEFINE_CONTROL_GUID(UsbAudioModel, (6F1C2B7A, 3D54, 4E0B, 9A1E, 5C0D7E2B4A10), \
                            WPP_DEFINE_BIT(USBA_ERROR)    /* 0x001 */              \
                            WPP_DEFINE_BIT(USBA_WARNING)  /* 0x002 */              \
                            WPP_DEFINE_BIT(USBA_CALLS)    /* 0x004 */              \
                            WPP_DEFINE_BIT(USBA_STATE)    /* 0x008 */              \
                            WPP_DEFINE_BIT(USBA_POWER)    /* 0x010 */              \
                            WPP_DEFINE_BIT(USBA_RES5)     /* 0x020 */              \
                            WPP_DEFINE_BIT(USBA_RES6)     /* 0x040 */              \
                            WPP_DEFINE_BIT(USBA_RES7)     /* 0x080 */              \
                            WPP_DEFINE_BIT(USBA_VALUES)   /* 0x100 */)

#include <wpptrace.h>

#define USBA_TRACE_ERROR(...) DoTraceLevelMessage(TRACE_LEVEL_ERROR, USBA_ERROR, __VA_ARGS__)
#define USBA_TRACE_WARN(...) DoTraceLevelMessage(TRACE_LEVEL_WARNING, USBA_WARNING, __VA_ARGS__)
#define USBA_TRACE_INFO(...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, USBA_CALLS, __VA_ARGS__)
#define USBA_TRACE_VERBOSE(...) DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, USBA_VALUES, __VA_ARGS__)
