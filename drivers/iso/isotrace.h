// Tracing of the isochronous driver: one provider, messages checked by flag only.
#pragma once

// WPP gives each `WPP_DEFINE_BIT` the next bit in the order written. The `ISO_RES` entries keep
// their places so the named flags keep the values noted beside them; inserting or removing an
// entry would shift every later flag.
#define WPP_CONTROL_GUIDS                                                               \
    WPP_DEFINE_CONTROL_GUID(KestravoIso, (C40BA1F6, BA0A, 4421, 8DFD, 0F965948A322),      \
                            WPP_DEFINE_BIT(ISO_ERROR)    /* 0x0001 */                   \
                            WPP_DEFINE_BIT(ISO_WARNING)  /* 0x0002 */                   \
                            WPP_DEFINE_BIT(ISO_CALLS)    /* 0x0004 */                   \
                            WPP_DEFINE_BIT(ISO_RES3)     /* 0x0008 */                   \
                            WPP_DEFINE_BIT(ISO_POWER)    /* 0x0010 */                   \
                            WPP_DEFINE_BIT(ISO_RES5)     /* 0x0020 */                   \
                            WPP_DEFINE_BIT(ISO_RES6)     /* 0x0040 */                   \
                            WPP_DEFINE_BIT(ISO_RES7)     /* 0x0080 */                   \
                            WPP_DEFINE_BIT(ISO_VALUES)   /* 0x0100 */                   \
                            WPP_DEFINE_BIT(ISO_RES9)     /* 0x0200 */                   \
                            WPP_DEFINE_BIT(ISO_PROPERTY) /* 0x0400 */)

#include <wpptrace.h>

// Each macro hands its flag to `DoTraceMessage` as the first argument. A message is recorded only
// when a session has enabled that flag on this provider, and the format string and arguments
// follow unchanged.
#define ISO_TRACE_ERROR(...) DoTraceMessage(ISO_ERROR, __VA_ARGS__)
#define ISO_TRACE_WARN(...) DoTraceMessage(ISO_WARNING, __VA_ARGS__)
#define ISO_TRACE_CALL(...) DoTraceMessage(ISO_CALLS, __VA_ARGS__)
#define ISO_TRACE_POWER(...) DoTraceMessage(ISO_POWER, __VA_ARGS__)
#define ISO_TRACE_VALUE(...) DoTraceMessage(ISO_VALUES, __VA_ARGS__)
#define ISO_TRACE_PROPERTY(...) DoTraceMessage(ISO_PROPERTY, __VA_ARGS__)
